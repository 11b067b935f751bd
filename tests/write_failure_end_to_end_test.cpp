// Level files that cannot be written whole: the run is given a file size
// limit that one level outgrows, so that its writes fail part way. The
// failure must come out in the exit status (and, for Quake 2, a line), the
// other levels must be whole, and the failed level must not pass for whole.
#include <gtest/gtest.h>

#include <string>

#include "byte_builder.h"
#include "quake2_builder.h"
#include "scratch.h"

namespace {

constexpr long long LIMIT = 256 * 1024;

bool is_prefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A Quake 2 level of `frames` game frames, each in a block of its own.
void quake2_level(ByteBuilder& demo, const std::string& map, int frames) {
    q2::block(demo, q2::concat({q2::server_data(map), q2::map_config(map + ".bsp")}));
    for (int i = 0; i < frames; ++i) {
        // Frames of varied lengths, so that no stall is cut.
        Bytes padding(static_cast<size_t>(i % 7), 6);
        q2::block(demo, q2::concat({q2::game_frame(1000 + i), padding}));
    }
}

TEST(WriteFailure, Quake2LevelThatCannotBeWrittenIsReported) {
    if (testing_windows_build()) GTEST_SKIP() << "file size limits are set the POSIX way";
    ByteBuilder demo;
    quake2_level(demo, "small1", 50);
    quake2_level(demo, "big", 20000);  // about 800 KiB
    quake2_level(demo, "small2", 50);

    ScratchDir whole;
    write_file(whole.file("demo.dm2"), demo.bytes);
    RunResult reference = run_dorvanel_in(whole.path, {"demo.dm2"});
    ASSERT_EQ(reference.status, 0) << reference.out;
    std::map<std::string, Bytes> full = files_in(whole.path);
    ASSERT_GT(full["big.dm2"].size(), static_cast<size_t>(LIMIT));
    ASSERT_LT(full["small1.dm2"].size(), static_cast<size_t>(LIMIT));

    ScratchDir limited;
    write_file(limited.file("demo.dm2"), demo.bytes);
    RunResult r = run_dorvanel_in(limited.path, {"demo.dm2"}, LIMIT);
    EXPECT_EQ(r.status, 2);
    const std::string line = "Error writing file: demo.tmp; the level is incomplete.\n";
    size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "only the big level failed";
    // Apart from that line, the run printed what the full one did.
    EXPECT_EQ(r.out.substr(0, at) + r.out.substr(at + line.size()), reference.out);

    std::map<std::string, Bytes> files = files_in(limited.path);
    EXPECT_EQ(files.count("demo.tmp"), 0u);
    EXPECT_EQ(files["small1.dm2"], full["small1.dm2"]);
    EXPECT_EQ(files["small2.dm2"], full["small2.dm2"]);
    EXPECT_LT(files["big.dm2"].size(), full["big.dm2"].size());
    EXPECT_TRUE(is_prefix(files["big.dm2"], full["big.dm2"]));
}

TEST(WriteFailure, QuakeLevelThatCannotBeWrittenStaysInDemoTmp) {
    if (testing_windows_build()) GTEST_SKIP() << "file size limits are set the POSIX way";
    ByteBuilder demo;
    demo.chars("-1\n");
    quake_fixture::level(demo, "Small", "maps/small.bsp", 20);
    int64_t big_start = static_cast<int64_t>(demo.size());
    quake_fixture::level(demo, "Big", "maps/big.bsp", 0);
    for (int i = 0; i < 40; ++i) quake_fixture::block(demo, ByteBuilder().u8(1).repeat(0x33, 20000).bytes);
    ASSERT_GT(demo.size() - static_cast<size_t>(big_start), static_cast<size_t>(LIMIT));

    ScratchDir whole;
    write_file(whole.file("demo.dem"), demo.bytes);
    RunResult reference = run_dorvanel_in(whole.path, {"demo.dem"});
    ASSERT_EQ(reference.status, 0) << reference.out;
    std::map<std::string, Bytes> full = files_in(whole.path);

    ScratchDir limited;
    write_file(limited.file("demo.dem"), demo.bytes);
    RunResult r = run_dorvanel_in(limited.path, {"demo.dem"}, LIMIT);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, reference.out);
    std::map<std::string, Bytes> files = files_in(limited.path);
    EXPECT_EQ(files["small.dem"], full["small.dem"]);
    EXPECT_EQ(files.count("big.dem"), 0u) << "a level cut short is not named";
    ASSERT_EQ(files.count("demo.tmp"), 1u);
    EXPECT_EQ(files["demo.tmp"].size(), static_cast<size_t>(LIMIT));
    EXPECT_TRUE(is_prefix(files["demo.tmp"], full["big.dem"]));
}

}  // namespace
