// The writer behind the splitters: once a write fails, nothing more goes to
// that file until the failure has been collected, so a failed level is a
// prefix of what it should have been, never pieces with a gap between them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/types.h>

#include "common/write_behind.h"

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

}  // namespace
