// Level files that cannot be written whole: the run is given a file size
// limit that one level outgrows, so that its writes fail part way. The
// failure must come out in the exit status and a line, the other levels
// must be whole, and the failed level must not pass for whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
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

// A Quake level of about 800 KiB when `big`, a few blocks otherwise.
void quake_level(ByteBuilder& demo, const std::string& map, bool big) {
    quake_fixture::level(demo, "Title " + map, "maps/" + map + ".bsp", big ? 0 : 20);
    if (big) {
        for (int i = 0; i < 40; ++i) quake_fixture::block(demo, ByteBuilder().u8(1).repeat(0x33, 20000).bytes);
    }
}

std::string without_line(const std::string& out, const std::string& line, bool& found_once) {
    size_t at = out.find(line);
    found_once = at != std::string::npos && out.find(line, at + 1) == std::string::npos;
    return at == std::string::npos ? out : out.substr(0, at) + out.substr(at + line.size());
}

// A level whose writing fails part way or whose name is taken by a folder,
// first, in the middle or last: the line names the file that keeps its
// bytes, every other level is whole, and nothing later of the run reuses,
// truncates or removes what is kept.
TEST(WriteFailure, AFailedLevelIsKeptAndSaid) {
    enum Failure { WRITE_FAILS, NAME_IS_A_FOLDER };
    for (const char* extension : {"dem", "dm2"}) {
        bool quake = std::string(extension) == "dem";
        for (Failure failure : {WRITE_FAILS, NAME_IS_A_FOLDER}) {
            if (failure == WRITE_FAILS && testing_windows_build()) continue;  // file size limits are POSIX
            for (int failing = 0; failing < 3; ++failing) {
                SCOPED_TRACE(std::string(extension) + (failure == WRITE_FAILS ? ", write fails" : ", folder") +
                             ", level " + std::to_string(failing));
                const std::string maps[3] = {"one", "two", "three"};
                ByteBuilder demo;
                if (quake) demo.chars("-1\n");
                for (int i = 0; i < 3; ++i) {
                    bool big = failure == WRITE_FAILS && i == failing;
                    if (quake) {
                        quake_level(demo, maps[i], big);
                    } else {
                        quake2_level(demo, maps[i], big ? 20000 : 50);
                    }
                }
                std::string input = std::string("in.") + extension;
                std::string failed_name = maps[failing] + "." + extension;
                ScratchDir whole;
                write_file(whole.file(input), demo.bytes);
                RunResult reference = run_dorvanel_in(whole.path, {input});
                ASSERT_EQ(reference.status, 0) << reference.out;
                std::map<std::string, Bytes> full = files_in(whole.path);

                ScratchDir dir;
                write_file(dir.file(input), demo.bytes);
                if (failure == NAME_IS_A_FOLDER) std::filesystem::create_directories(dir.file(failed_name + "/keep"));
                RunResult r = run_dorvanel_in(dir.path, {input}, failure == WRITE_FAILS ? LIMIT : -1);
                std::map<std::string, Bytes> files = files_in(dir.path);
                for (int i = 0; i < 3; ++i) {
                    std::string name = maps[i] + "." + extension;
                    if (i != failing) {
                        EXPECT_EQ(first_difference(files[name], full[name]), "") << name;
                    }
                }
                bool said = false;
                if (failure == NAME_IS_A_FOLDER) {
                    // A folder is never replaced: the level takes the next
                    // number, as Quake 2 does for any name taken.
                    std::string numbered = maps[failing] + "_1." + extension;
                    EXPECT_EQ(r.status, 0);
                    std::string expected_out = reference.out;
                    std::string line = "Writing demo to: " + failed_name + "\n";
                    expected_out.replace(expected_out.find(line), line.size(), "Writing demo to: " + numbered + "\n");
                    EXPECT_EQ(r.out, expected_out);
                    EXPECT_EQ(first_difference(files[numbered], full[failed_name]), "");
                    EXPECT_EQ(files.size(), 4u);
                    continue;
                }
                EXPECT_EQ(r.status, 2);
                {
                    std::string line = "Error writing file: " + failed_name +
                                       " holds the level only up to the write that failed.\n";
                    EXPECT_EQ(without_line(r.out, line, said), reference.out);
                    EXPECT_TRUE(said) << r.out;
                    EXPECT_LT(files[failed_name].size(), full[failed_name].size());
                    EXPECT_TRUE(is_prefix(files[failed_name], full[failed_name]));
                    EXPECT_EQ(files.size(), 4u);
                }
            }
        }
    }
}

// Once a level's writing failed, the rules make nothing more of it: with a
// slow motion of two billion repeats a frame, the run ends soon after the
// failure instead of repeating frames into the failed file.
TEST(WriteFailure, AFailedLevelCostsNothingMore) {
    if (testing_windows_build()) GTEST_SKIP() << "file size limits are set the POSIX way";
    ByteBuilder demo;
    quake2_level(demo, "slow", 20);
    ScratchDir dir;
    write_file(dir.file("in.dm2"), demo.bytes);
    RunResult r = run_dorvanel_in(dir.path, {"-s2147483647", "in.dm2"}, LIMIT);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("Error writing file: slow.dm2 holds the level only up to the write that failed.\n"),
              std::string::npos)
        << r.out;
    std::map<std::string, Bytes> files = files_in(dir.path);
    EXPECT_LE(files["slow.dm2"].size(), static_cast<size_t>(LIMIT));
    EXPECT_EQ(files.size(), 2u);
}

}  // namespace
