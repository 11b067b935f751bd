// The splitters called in the test's own process, for what a run of the
// binary cannot show: a read that fails part way through the input (an I/O
// error, not its end), where both splitters say where, keep the levels
// completed before it and drop the one being read (the input is a stream
// that hands out a demo's first bytes and then fails); and file systems
// that can move a file only by copying it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include "common/exit_status.h"
#include "common/file_system.h"
#include "common/split_settings.h"
#include "quake/quake_split.h"
#include "quake2/block_loop.h"
#include "quake2_builder.h"
#include "quake_expect.h"
#include "scratch.h"

namespace {

struct FailingSource {
    Bytes bytes;
    size_t fail_at = 0;  // reads fail once this many bytes were handed out
    size_t position = 0;
};

ssize_t read_until_failure(void* cookie, char* buffer, size_t size) {
    FailingSource& source = *static_cast<FailingSource*>(cookie);
    if (source.position >= source.fail_at) return -1;
    size_t count = source.fail_at - source.position;
    if (count > size) count = size;
    std::memcpy(buffer, source.bytes.data() + source.position, count);
    source.position += count;
    return static_cast<ssize_t>(count);
}

int seek_to_start_only(void* cookie, off64_t* offset, int whence) {
    FailingSource& source = *static_cast<FailingSource*>(cookie);
    if (whence != SEEK_SET || *offset != 0) return -1;
    source.position = 0;
    return 0;
}

FILE* open_failing(FailingSource& source) {
    cookie_io_functions_t functions = {};
    functions.read = read_until_failure;
    functions.seek = seek_to_start_only;
    return fopencookie(&source, "rb", functions);
}

// Runs `split` in a scratch directory of its own; what it printed and left.
struct InProcessRun {
    int status = -1;
    std::string out;
    std::map<std::string, Bytes> files;
};

template <typename Split>
InProcessRun run_in_scratch(Split split) {
    ScratchDir dir;
    char previous[4096];
    InProcessRun run;
    if (getcwd(previous, sizeof previous) == nullptr || chdir(dir.path.c_str()) != 0) {
        ADD_FAILURE() << "cannot enter " << dir.path;
        return run;
    }
    testing::internal::CaptureStdout();
    run.status = split();
    std::fflush(stdout);
    run.out = testing::internal::GetCapturedStdout();
    run.files = files_in(dir.path);
    if (chdir(previous) != 0) ADD_FAILURE() << "cannot go back";
    return run;
}

TEST(ReadError, QuakeKeepsTheLevelsBeforeIt) {
    ByteBuilder demo;
    demo.chars("-1\n");
    quake_fixture::level(demo, "One", "maps/e1m1.bsp", 3);
    quake_fixture::level(demo, "Two", "maps/e1m2.bsp", 3);
    quake_fixture::level(demo, "Three", "maps/e1m3.bsp", 3);
    std::vector<int64_t> starts = level_starts(demo.bytes);
    ASSERT_EQ(starts.size(), 3u);
    // The failure comes in the third level's last block: its start is
    // certain by then, and so is the end of the second.
    FailingSource source{demo.bytes, demo.size() - 5};
    Expected complete = expect_split(demo.bytes, {{starts[0], "One", "e1m1.dem"}, {starts[1], "Two", "e1m2.dem"},
                                                  {starts[2], "Three", "e1m3.dem"}});
    InProcessRun run = run_in_scratch([&] {
        FILE* input = open_failing(source);
        DemoStream plain = plain_demo_stream(input, "in");
        SplitSettings settings;
        QuakeWrittenNames written;
        int status = split_quake_demo(plain, "in.dem", settings, written);
        std::fclose(input);
        return status;
    });
    EXPECT_EQ(run.status, EXIT_STATUS_CANNOT_OPEN);
    std::string lines = "Locating levels...\n" + hex_line(starts[0]) + hex_line(starts[1]) + hex_line(starts[2]);
    std::string e1m1_report = "level demo size = " + std::to_string(starts[1] - starts[0] + 3) + "\nOne\nWriting demo to: e1m1.dem\n";
    std::string e1m2_report = "level demo size = " + std::to_string(starts[2] - starts[1] + 3) + "\nTwo\nWriting demo to: e1m2.dem\n";
    EXPECT_EQ(run.out, lines + "Writing files...\n" + e1m1_report + e1m2_report + "Error reading file: in.dem at offset " +
                           std::to_string(source.fail_at) + ".\n");
    EXPECT_EQ(run.files.size(), 2u);
    EXPECT_TRUE(run.files["e1m1.dem"] == complete.files["e1m1.dem"]);
    EXPECT_TRUE(run.files["e1m2.dem"] == complete.files["e1m2.dem"]);
}

TEST(ReadError, Quake2KeepsTheLevelsBeforeIt) {
    ByteBuilder first;
    q2::block(first, q2::concat({q2::server_data("One", 34, 0), q2::map_config("one.bsp")}));
    for (int i = 1; i <= 3; ++i) q2::block(first, q2::game_frame(i));
    ByteBuilder demo = first;
    q2::block(demo, q2::concat({q2::server_data("Two", 34, 0), q2::map_config("two.bsp")}));
    for (int i = 4; i <= 6; ++i) q2::block(demo, q2::game_frame(i));
    size_t second_start = first.size();
    struct Case {
        const char* label;
        size_t fail_at;
    } cases[] = {
        {"inside a block", demo.size() - 10},
        {"inside a length field", second_start + 2},
    };
    // What a run over the first level alone writes for it.
    InProcessRun reference = run_in_scratch([&] {
        FILE* input = std::tmpfile();
        std::fwrite(first.bytes.data(), 1, first.size(), input);
        std::rewind(input);
        DemoStream plain = plain_demo_stream(input, "in");
        SplitSettings settings;
        int status = split_quake2_demo(plain, "in.dm2", settings);
        std::fclose(input);
        return status;
    });
    ASSERT_EQ(reference.status, 0);
    ASSERT_EQ(reference.files.count("one.dm2"), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FailingSource source{demo.bytes, c.fail_at};
        InProcessRun run = run_in_scratch([&] {
            FILE* input = open_failing(source);
            DemoStream plain = plain_demo_stream(input, "in");
            SplitSettings settings;
            int status = split_quake2_demo(plain, "in.dm2", settings);
            std::fclose(input);
            return status;
        });
        EXPECT_EQ(run.status, EXIT_STATUS_CANNOT_OPEN);
        std::string failure = "Error reading file: in.dm2 at offset " + std::to_string(c.fail_at) + ".\n";
        ASSERT_GE(run.out.size(), failure.size());
        EXPECT_EQ(run.out.substr(run.out.size() - failure.size()), failure);
        bool second_level_began = c.fail_at > second_start + 4;
        EXPECT_EQ(run.files.size(), second_level_began ? 1u : 0u);
        // The first level is complete only once the second one's server data
        // was read; a failure before that leaves it unfinished.
        if (second_level_began) {
            EXPECT_TRUE(run.files["one.dm2"] == reference.files["one.dm2"]);
        } else {
            EXPECT_EQ(run.files.count("one.dm2"), 0u);
        }
    }
}

// Where neither a no-replace rename nor a hard link is to be had, every
// level is moved by copy: the same files, never replacing what is there.
TEST(CopyMoves, EveryLevelIsNamedAsByRename) {
    ByteBuilder quake;
    quake.chars("-1\n");
    quake_fixture::level(quake, "One", "maps/e1m1.bsp", 3);
    quake_fixture::level(quake, "Two", "maps/e1m2.bsp", 3);
    ByteBuilder quake2;
    for (const char* map : {"one", "two", "one"}) {
        q2::block(quake2, q2::concat({q2::server_data(map, 34, 0), q2::map_config(std::string(map) + ".bsp")}));
        for (int i = 1; i <= 3; ++i) q2::block(quake2, q2::game_frame(i));
    }
    for (bool dem : {true, false}) {
        SCOPED_TRACE(dem ? "dem" : "dm2");
        const Bytes& demo = dem ? quake.bytes : quake2.bytes;
        auto split = [&] {
            FILE* input = std::tmpfile();
            std::fwrite(demo.data(), 1, demo.size(), input);
            std::rewind(input);
            DemoStream plain = plain_demo_stream(input, "in");
            SplitSettings settings;
            QuakeWrittenNames written;
            int status = dem ? split_quake_demo(plain, "in", settings, written) : split_quake2_demo(plain, "in", settings);
            std::fclose(input);
            return status;
        };
        InProcessRun by_rename = run_in_scratch(split);
        use_copy_moves_only(true);
        InProcessRun by_copy = run_in_scratch(split);
        use_copy_moves_only(false);
        EXPECT_EQ(by_copy.status, 0);
        EXPECT_EQ(by_copy.out, by_rename.out);
        EXPECT_EQ(by_copy.files, by_rename.files);
        EXPECT_EQ(by_copy.files.size(), dem ? 2u : 3u);
    }
}

}  // namespace
