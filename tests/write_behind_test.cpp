// The writer behind the splitters: once a write fails, nothing more goes to
// that file until the failure has been collected, so a failed level is a
// prefix of what it should have been, never pieces with a gap between them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "byte_builder.h"
#include "common/spin_wait.h"
#include "common/write_behind.h"
#include "scratch.h"

namespace {

struct Sink {
    std::string written;
    int calls = 0;
    int failing_call = 0;  // the call that fails, counting from 1
};

ssize_t write_to_sink(void* cookie, const char* bytes, size_t size) {
    Sink& sink = *static_cast<Sink*>(cookie);
    if (++sink.calls == sink.failing_call) return 0;  // a cookie write says "error" with 0
    sink.written.append(bytes, size);
    return static_cast<ssize_t>(size);
}

TEST(WriteBehind, AFailedPieceEndsTheFileThere) {
    Sink sink;
    sink.failing_call = 2;
    cookie_io_functions_t functions = {};
    functions.write = write_to_sink;
    FILE* file = fopencookie(&sink, "wb", functions);
    ASSERT_NE(file, nullptr);
    std::setvbuf(file, nullptr, _IONBF, 0);
    WriteBehind writer;
    start_write_behind(writer);
    const uint8_t a[] = {'A', 'A', 'A', 'A'};
    const uint8_t b[] = {'B', 'B', 'B', 'B', 'B', 'B', 'B', 'B'};
    const uint8_t c[] = {'C', 'C', 'C', 'C'};
    write_behind(writer, file, a, sizeof a);
    write_behind(writer, file, b, sizeof b);
    write_behind(writer, file, c, sizeof c);
    wait_for_writes(writer);
    EXPECT_TRUE(writes_failed(writer));
    EXPECT_FALSE(finish_writes(writer));
    EXPECT_EQ(sink.written, "AAAA");
    // Collected, the failure is over: the next file's pieces are written.
    write_behind(writer, file, c, sizeof c);
    EXPECT_TRUE(finish_writes(writer));
    EXPECT_EQ(sink.written, "AAAACCCC");
    stop_write_behind(writer);
    std::fclose(file);
}

// Ranges of an input, copied by the kernel, and bytes between them arrive
// in the order handed over, whether the writer runs behind or inline and
// whether the output is a file the kernel copies into or a stream it cannot
// (then the ranges are read and written); a range that the input no longer
// holds whole fails the file there.
TEST(WriteBehind, RangesAndBytesArriveInOrderWhateverWritesThem) {
    if (!RANGE_COPIES) GTEST_SKIP() << "no ranges on this platform";
    ScratchDir dir;
    Bytes input;
    for (int i = 0; i < 300000; ++i) input.push_back(static_cast<uint8_t>(i * 7 + i / 251));
    write_file(dir.file("input"), input);

    struct Piece {
        int64_t offset;  // -1 for bytes
        size_t size;
    };
    const uint8_t marks[] = {'x', 'y', 'z'};
    struct Case {
        const char* label;
        std::vector<Piece> pieces;
        bool whole;  // every piece is there to be written
    };
    const std::vector<Case> cases = {
        {"one range", {{0, 300000}}, true},
        {"ranges that follow on join", {{10, 1000}, {1010, 70000}, {71010, 5}, {71015, 200000}}, true},
        {"ranges apart, out of order", {{200000, 5000}, {3, 4}, {100000, 65536}}, true},
        {"bytes between ranges", {{-1, 3}, {0, 4096}, {-1, 2}, {4096, 100}, {-1, 1}, {299999, 1}}, true},
        {"a range past the input's end", {{-1, 3}, {299000, 2000}, {-1, 3}}, false},
    };
    for (bool behind : {true, false}) {
        for (bool to_stream : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << c.label << (behind ? ", behind" : ", inline")
                                                << (to_stream ? ", to a stream" : ", to a file"));
                FILE* source = std::fopen(dir.file("input").c_str(), "rb");
                ASSERT_NE(source, nullptr);
                Sink sink;
                FILE* out;
                if (to_stream) {
                    cookie_io_functions_t functions = {};
                    functions.write = write_to_sink;
                    out = fopencookie(&sink, "wb", functions);
                } else {
                    out = std::fopen(dir.file("output").c_str(), "wb");
                }
                ASSERT_NE(out, nullptr);
                std::setvbuf(out, nullptr, _IONBF, 0);
                WriteBehind writer;
                if (behind) start_write_behind(writer);
                Bytes expected;
                bool whole = true;
                int mark = 0;
                for (const Piece& piece : c.pieces) {
                    if (piece.offset < 0) {
                        const uint8_t* bytes = &marks[mark++ % 3];
                        // Bytes of one value each, from storage that stays put.
                        write_behind(writer, out, bytes, 1);
                        if (whole) expected.push_back(*bytes);
                        continue;
                    }
                    copy_behind(writer, out, source, piece.offset, piece.size);
                    size_t held = input.size() - static_cast<size_t>(piece.offset);
                    if (!whole) continue;
                    size_t take = piece.size < held ? piece.size : held;
                    expected.insert(expected.end(), input.begin() + piece.offset, input.begin() + piece.offset + take);
                    whole = take == piece.size;
                }
                EXPECT_EQ(finish_writes(writer), c.whole);
                stop_write_behind(writer);
                std::fclose(out);
                std::fclose(source);
                Bytes written = to_stream ? as_bytes(sink.written) : read_file(dir.file("output"));
                if (c.whole) {
                    EXPECT_EQ(first_difference(written, expected), "");
                } else {
                    // What the input held of the failed range may or may not
                    // be there; nothing after it is.
                    ASSERT_LE(written.size(), expected.size());
                    EXPECT_EQ(first_difference(written, Bytes(expected.begin(), expected.begin() + written.size())), "");
                    EXPECT_GE(written.size(), 3u);
                }
            }
        }
    }
}

// The wait that the writer and the Quake 2 helpers share: a waiter polls
// for a while, then sleeps. What it waits for may come while it polls, after
// it has gone to sleep, or after a change that is not yet what it waits for
// (the counter raised for something else); it must return every time, and
// only once the thing it waits for is there.
TEST(PollingWait, TheWaiterReturnsOnceReadyWhetherPollingOrAsleep) {
    using std::chrono::microseconds;
    struct Case {
        const char* label;
        bool spin;
        microseconds other_change;  // a raise of the counter alone, before the ready one; 0 for none
        microseconds ready_after;
    } cases[] = {
        {"ready at once, polling", true, microseconds(0), microseconds(0)},
        {"ready while polling", true, microseconds(0), microseconds(50)},
        {"ready once asleep", true, microseconds(0), SPIN_WAIT_LIMIT * 10},
        {"another change first, then ready while polling", true, microseconds(20), microseconds(80)},
        {"another change first, then ready once asleep", true, microseconds(20), SPIN_WAIT_LIMIT * 10},
        {"without polling", false, microseconds(20), microseconds(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::mutex lock;
        std::condition_variable changed;
        std::atomic<uint64_t> turns{0};
        bool ready = false;
        bool seen_ready = false;
        std::thread waiter([&] {
            std::unique_lock<std::mutex> hold(lock);
            wait_polling_first(changed, hold, turns, c.spin, [&] { return ready; });
            seen_ready = ready;
        });
        if (c.other_change.count() > 0) {
            std::this_thread::sleep_for(c.other_change);
            std::lock_guard<std::mutex> hold(lock);
            turns.fetch_add(1, std::memory_order_release);
        }
        std::this_thread::sleep_for(c.ready_after);
        {
            std::lock_guard<std::mutex> hold(lock);
            ready = true;
            turns.fetch_add(1, std::memory_order_release);
            changed.notify_all();
        }
        waiter.join();
        EXPECT_TRUE(seen_ready);
    }
}

}  // namespace
