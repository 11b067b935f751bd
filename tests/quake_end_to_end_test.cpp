// Quake demo splitting, run through the real binary in a scratch directory.
#include <gtest/gtest.h>

#include <cctype>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "quake_expect.h"
#include "quake/quake_split.h"
#include "sample_demo.h"
#include "scratch.h"

namespace {

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

using namespace quake_fixture;

TEST(QuakeSplit, LevelsGoToFilesNamedAfterTheirMaps) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> levels;  // title, model
        std::vector<std::string> files;
    } cases[] = {
        {"one level", {{"the Police", "maps/e1m3.bsp"}}, {"e1m3.dem"}},
        {"two levels", {{"A", "maps/e1m1.bsp"}, {"B", "maps/e1m2.bsp"}}, {"e1m1.dem", "e1m2.dem"}},
        {"same map three times", {{"A", "maps/dm3.bsp"}, {"B", "maps/dm3.bsp"}, {"C", "MAPS/dm3.bsp"}},
         {"dm3.dem", "dm3_1.dem", "dm3_2.dem"}},
        // On Windows a '\\' or a drive letter would reach another directory
        // as surely as a '/' does: all of them stay here on both platforms.
        {"hostile map names stay in the directory",
         {{"A", "maps/a/b\\c:d.bsp"}, {"B", "maps//etc/passwd"}, {"C", "maps/C:x"}, {"D", "maps/../../x.bsp"},
          {"E", "maps/D:\\quake\\x.bsp"}},
         {"a_b_c_d.dem", "_etc_passwd.dem", "C_x.dem", "unnamed.dem", "D__quake_x.dem"}},
        // A Windows device name would make the level file a device there.
        {"device names get a safe name",
         {{"A", "maps/con.bsp"}, {"B", "maps/NUL"}, {"C", "maps/com1.bsp"}, {"D", "maps/Lpt9.bsp"},
          {"E", "maps/aux .bsp"}, {"F", "maps/com10.bsp"}, {"G", "maps/prn.bsp"}},
         {"con_.dem", "NUL_.dem", "com1_.dem", "Lpt9_.dem", "aux _.dem", "com10.dem", "prn_.dem"}},
        {"characters Windows forbids become '_'",
         {{"A", "maps/what?.bsp"}, {"B", "maps/a*b<c>|\"d.bsp"}}, {"what_.dem", "a_b_c___d.dem"}},
        {"an empty title", {{"", "maps/start.bsp"}}, {"start.dem"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ByteBuilder demo;
        demo.chars("-1\n");
        for (const auto& [title, model] : c.levels) level(demo, title, model, 3);
        std::vector<int64_t> starts = level_starts(demo.bytes);
        ASSERT_EQ(starts.size(), c.levels.size());
        std::vector<Level> levels;
        for (size_t i = 0; i < starts.size(); ++i) levels.push_back({starts[i], c.levels[i].first, c.files[i]});
        expect_quake_split_run(demo.bytes, levels);
    }
}

TEST(QuakeSplit, LevelsOfEveryBannerAndProtocol) {
    struct Banner {
        const char* label;
        Bytes opening;
    } banners[] = {
        {"version print", version_print()},
        {"FitzQuake banner", fitzquake_print()},
        {"another engine's banner", server_print()},
        {"a mod's prints", mod_prints()},
        {"no banner", {}},
        {"a stuff text before the server info", ByteBuilder().append(stuff_text()).append(fitzquake_print()).bytes},
        {"no-ops and a stuff text before the version print",
         ByteBuilder().u8(1).append(stuff_text()).append(version_print()).bytes},
        {"a stuff text between the version print and the server info",
         ByteBuilder().append(version_print()).append(stuff_text()).bytes},
        // The names are read from the level's first 100000 bytes, wherever
        // in its first block the server info lies.
        {"a print of 65000 characters before the server info", ByteBuilder().u8(8).text(std::string(65000, 'x')).bytes},
    };
    for (const Banner& banner : banners) {
        for (int protocol : {15, 666, 999}) {
            SCOPED_TRACE(std::string(banner.label) + ", protocol " + std::to_string(protocol));
            ByteBuilder demo;
            demo.chars("-1\n");
            std::vector<Level> levels;
            levels.push_back({opened_level(demo, banner.opening, "First", "maps/e1m1.bsp", protocol, 3), "First", "e1m1.dem"});
            levels.push_back({opened_level(demo, banner.opening, "", "maps/start.bsp", protocol, 2), "", "start.dem"});
            levels.push_back({opened_level(demo, banner.opening, "Again", "MAPS/e1m1.bsp", protocol, 1), "Again", "e1m1_1.dem"});
            expect_quake_split_run(demo.bytes, levels);
        }
    }
}

TEST(QuakeSplit, ADamagedChainKeepsWhatTheScanFinds) {
    struct Damage {
        const char* label;
        Bytes bytes;
    } damages[] = {
        {"a negative length", ByteBuilder().le32(-1).bytes},
        {"a length above 65536", ByteBuilder().le32(65537).repeat(0, 12).bytes},
        {"a block cut short, then a new recording", ByteBuilder().le32(500).repeat(0, 12).u8(7).le32(0).bytes},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.label);
        ByteBuilder demo;
        demo.chars("-1\n");
        int64_t first = opened_level(demo, fitzquake_print(), "First", "maps/a.bsp", 666, 2);
        int64_t second = opened_level(demo, version_print(), "Second", "maps/b.bsp", 15, 2);
        demo.append(damage.bytes);
        // Behind the damage the walk finds nothing: this level stays in the
        // second level's file. The scan still finds the version print.
        opened_level(demo, fitzquake_print(), "Lost", "maps/c.bsp", 666, 2);
        int64_t fourth = opened_level(demo, version_print(), "Fourth", "maps/d.bsp", 999, 2);
        expect_quake_split_run(demo.bytes, {{first, "First", "a.dem"}, {second, "Second", "b.dem"}, {fourth, "Fourth", "d.dem"}});
    }
}

// Appends blocks of zero message bytes, which open no level and hold no
// signature, until the demo is `target` bytes long; the last one is as long
// as the blocks allow, so the next block begins exactly there.
void pad_to(ByteBuilder& demo, int64_t target) {
    const int64_t header = QUAKE_BLOCK_HEADER_SIZE;
    while (target - static_cast<int64_t>(demo.size()) > 0) {
        int64_t left = target - static_cast<int64_t>(demo.size());
        int64_t messages = left - header > 60000 ? 60000 : left - header;
        if (left - header > 60000 && left - header - 60000 < header) messages = 50000;
        block(demo, Bytes(static_cast<size_t>(messages), 0));
    }
}

TEST(QuakeSplit, LevelsAroundTheReadChunksComeOutWhole) {
    // The input is read a chunk at a time and copied as it is read; a level
    // start is only known a while after its first bytes are read (the
    // signature's 10 bytes for the scan, the whole block for the walk). Put
    // level starts of every kind on every side of the chunk ends, some
    // behind blocks of 60000 bytes that lie across them.
    const int64_t chunk = static_cast<int64_t>(QUAKE_READ_CHUNK_SIZE);
    // A mod's opening of 30000 bytes: the walk knows the level only once
    // the whole block is read.
    Bytes long_opening = ByteBuilder().append(fitzquake_print()).u8(8).text(std::string(30000, 'x')).bytes;
    Bytes late = ByteBuilder().append(stuff_text()).append(version_print()).bytes;
    int64_t header = QUAKE_BLOCK_HEADER_SIZE;
    for (int64_t shift : {-60000, -20000, -27, -26, -17, -16, -9, -5, -1, 0, 1, 9, 16, 30000}) {
        SCOPED_TRACE(shift);
        ByteBuilder demo;
        demo.chars("-1\n");
        std::vector<Level> levels;
        levels.push_back({opened_level(demo, version_print(), "One", "maps/e1m1.bsp", 15, 2), "One", "e1m1.dem"});
        pad_to(demo, chunk + shift);
        levels.push_back({opened_level(demo, long_opening, "Two", "maps/e1m2.bsp", 666, 0), "Two", "e1m2.dem"});
        pad_to(demo, 2 * chunk + shift);
        levels.push_back({opened_level(demo, version_print(), "Three", "maps/e1m3.bsp", 15, 1), "Three", "e1m3.dem"});
        pad_to(demo, 3 * chunk + shift);
        // A version print late in its block, found by the walk's block alone.
        levels.push_back({opened_level(demo, late, "Four", "maps/e1m4.bsp", 15, 1), "Four", "e1m4.dem"});
        // Behind damage only the scan finds levels: its signature lies
        // across a chunk end, from 1 to 9 of its bytes before it.
        demo.le32(-1);
        int64_t signature_at = 4 * chunk - 1 - (shift < 0 ? -shift : shift) % 9;
        pad_to(demo, signature_at - header);
        levels.push_back({opened_level(demo, version_print(), "Five", "maps/e1m5.bsp", 15, 1), "Five", "e1m5.dem"});
        pad_to(demo, 5 * chunk + 100);
        expect_quake_split_run(demo.bytes, levels);
    }
}

TEST(QuakeSplit, TheSampleDemoIsWhatTheBuilderMakes) {
    Bytes sample = read_file(std::string(DORVANEL_SAMPLES_DIR) + "/two_levels.dem");
    EXPECT_TRUE(sample == two_level_sample_demo()) << "regenerate samples/two_levels.dem with make_sample";
    ScratchDir dir;
    write_file(dir.file("two_levels.dem"), sample);
    std::vector<int64_t> starts = level_starts(sample);
    ASSERT_EQ(starts.size(), 2u);
    Expected e = expect_split(sample, {{starts[0], "The Slipgate Complex", "e1m1.dem"},
                                       {starts[1], "Castle of the Damned", "e1m2.dem"}});
    e.files["two_levels.dem"] = sample;
    expect_run_matches(dir, {"-t", "-s3", "two_levels.dem"}, e);
}

TEST(QuakeSplit, InputNamedAfterItsOwnMapIsNeverReplaced) {
    ByteBuilder demo;
    demo.chars("-1\n");
    level(demo, "A", "maps/e1m1.bsp", 2);
    level(demo, "B", "maps/e1m1.bsp", 2);
    std::vector<int64_t> starts = level_starts(demo.bytes);
    ScratchDir dir;
    write_file(dir.file("e1m1.dem"), demo.bytes);
    // An earlier run's files: e1m1_1.dem is replaced, and so is a stale demo.tmp.
    write_file(dir.file("e1m1_1.dem"), as_bytes("old"));
    write_file(dir.file("demo.tmp"), as_bytes("stale"));
    Expected e = expect_split(demo.bytes, {{starts[0], "A", "e1m1_1.dem"}, {starts[1], "B", "e1m1_2.dem"}});
    e.files["e1m1.dem"] = demo.bytes;
    expect_run_matches(dir, {"e1m1.dem"}, e);
}

// Windows file names ignore case: there "dm3.dem" is the "DM3.dem" written
// before it, or the input "E1M1.DEM", and it replaces an earlier run's
// "DM3.dem" in one step, which keeps that file's spelling. Elsewhere they
// are different names.
TEST(QuakeSplit, NamesDifferingInCaseAreOneNameOnWindows) {
    struct Case {
        const char* label;
        std::string input;
        std::vector<std::string> earlier_files;  // left by an earlier run
        std::vector<std::string> models;
        std::vector<std::string> files;          // the level files, in order
        std::vector<std::string> windows_files;  // the same on Windows
        std::vector<std::string> left_over;      // earlier files still there
        std::vector<std::string> windows_left_over;
    } cases[] = {
        {"two levels", "in.dem", {}, {"maps/DM3.bsp", "maps/dm3.bsp"},
         {"DM3.dem", "dm3.dem"}, {"DM3.dem", "dm3_1.dem"}, {}, {}},
        {"the input", "E1M1.DEM", {}, {"maps/e1m1.bsp"}, {"e1m1.dem"}, {"e1m1_1.dem"}, {}, {}},
        {"an earlier run's file", "in.dem", {"DM3.dem"}, {"maps/dm3.bsp"},
         {"dm3.dem"}, {"dm3.dem"}, {"DM3.dem"}, {}},
    };
    bool windows = testing_windows_build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ByteBuilder demo;
        demo.chars("-1\n");
        for (const std::string& model : c.models) level(demo, "T", model, 2);
        std::vector<int64_t> starts = level_starts(demo.bytes);
        const std::vector<std::string>& files = windows ? c.windows_files : c.files;
        std::vector<Level> levels;
        for (size_t i = 0; i < starts.size(); ++i) levels.push_back({starts[i], "T", files[i]});

        ScratchDir dir;
        write_file(dir.file(c.input), demo.bytes);
        for (const std::string& name : c.earlier_files) write_file(dir.file(name), as_bytes("old"));
        Expected e = expect_split(demo.bytes, levels);
        e.files[c.input] = demo.bytes;
        for (const std::string& name : windows ? c.windows_left_over : c.left_over) e.files[name] = as_bytes("old");
        if (windows) {
            for (const std::string& name : c.earlier_files) {
                std::string folded = name;
                for (char& ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (e.files.count(folded) != 0 && folded != name) {
                    e.files[name] = e.files[folded];
                    e.files.erase(folded);
                }
            }
        }
        expect_run_matches(dir, {c.input}, e);
    }
}

TEST(QuakeSplit, InputReachedThroughALinkIsRecognised) {
    ByteBuilder demo;
    demo.chars("-1\n");
    level(demo, "A", "maps/e1m1.bsp", 2);
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    write_file(dir.file("e1m1.dem"), demo.bytes);
    // The same file under another spelling of its path.
    Expected e = expect_split(demo.bytes, {{level_starts(demo.bytes)[0], "A", "e1m1_1.dem"}});
    e.files["e1m1.dem"] = demo.bytes;
    expect_run_matches(dir, {"sub/../e1m1.dem"}, e);
}

TEST(QuakeSplit, MoreThanNinetyNineLevelsAreAllWritten) {
    ByteBuilder demo;
    demo.chars("-1\n");
    std::vector<std::string> files;
    for (int i = 0; i < 150; ++i) {
        level(demo, "Level " + std::to_string(i), "maps/m" + std::to_string(i) + ".bsp", 1);
        files.push_back("m" + std::to_string(i) + ".dem");
    }
    std::vector<int64_t> starts = level_starts(demo.bytes);
    std::vector<Level> levels;
    for (int i = 0; i < 150; ++i) levels.push_back({starts[i], "Level " + std::to_string(i), files[i]});
    expect_quake_split_run(demo.bytes, levels, "many.dem");
}

TEST(QuakeSplit, TruncatedInputsKeepWhatIsThere) {
    ByteBuilder whole;
    whole.chars("-1\n");
    level(whole, "First", "maps/e1m1.bsp", 2);
    level(whole, "Second", "maps/e1m2.bsp", 2);
    std::vector<int64_t> starts = level_starts(whole.bytes);
    size_t second_title = as_text(whole.bytes).find("Second");

    struct Case {
        const char* label;
        size_t keep;
        std::vector<Level> levels;
    } cases[] = {
        {"cut inside the second level's play", whole.size() - 5,
         {{starts[0], "First", "e1m1.dem"}, {starts[1], "Second", "e1m2.dem"}}},
        {"cut inside the second level's title", second_title + 3,
         {{starts[0], "First", "e1m1.dem"}, {starts[1], "", "unnamed.dem"}}},
        {"cut right after the second signature", static_cast<size_t>(starts[1]) + 26,
         {{starts[0], "First", "e1m1.dem"}, {starts[1], "", "unnamed.dem"}}},
        {"cut inside the second signature", static_cast<size_t>(starts[1]) + 22,
         {{starts[0], "First", "e1m1.dem"}}},
        {"header line only", 3, {}},
        {"empty", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes demo(whole.bytes.begin(), whole.bytes.begin() + static_cast<long>(c.keep));
        expect_quake_split_run(demo, c.levels, "cut.dem");
    }
}

TEST(QuakeSplit, APathLongerThan255CharactersIsTakenInFull) {
    ByteBuilder demo;
    demo.chars("-1\n");
    level(demo, "A", "maps/e1m1.bsp", 1);
    ScratchDir dir;
    std::string relative;
    for (int i = 0; i < 5; ++i) {
        relative += std::string(60, static_cast<char>('a' + i)) + "/";
        std::filesystem::create_directory(dir.file(relative));
    }
    relative += "in.dem";
    ASSERT_GT(relative.size(), 255u);
    write_file(dir.file(relative), demo.bytes);
    Expected e = expect_split(demo.bytes, {{level_starts(demo.bytes)[0], "A", "e1m1.dem"}});
    expect_run_matches(dir, {relative}, e);
}

TEST(QuakeSplit, AFileThatCannotBeWrittenOrNamedGivesStatusTwo) {
    ByteBuilder demo;
    demo.chars("-1\n");
    level(demo, "A", "maps/e1m1.bsp", 1);
    level(demo, "B", "maps/e1m2.bsp", 1);
    std::vector<int64_t> starts = level_starts(demo.bytes);
    Expected both = expect_split(demo.bytes, {{starts[0], "A", "e1m1.dem"}, {starts[1], "B", "e1m2.dem"}});

    {
        // No file can be made in /proc, not even by root.
        SCOPED_TRACE("the temporary file cannot be created");
        ScratchDir dir;
        write_file(dir.file("in.dem"), demo.bytes);
        RunResult r = run_dorvanel_in(dir.path, {"-o", "/proc", "in.dem"});
        EXPECT_EQ(r.status, 2);
        std::string open_error = "Error opening file: /proc/demo.tmp for writing.\n";
        EXPECT_EQ(r.out, BANNER + "Locating levels...\n" + hex_line(starts[0]) + hex_line(starts[1]) +
                             "Writing files...\n" + open_error + open_error);
        EXPECT_EQ(files_in(dir.path).size(), 1u);
    }
    for (const char* taken : {"e1m1.dem", "e1m2.dem"}) {
        // A folder is never replaced: the level takes the next number.
        SCOPED_TRACE(std::string("a folder named ") + taken);
        ScratchDir dir;
        write_file(dir.file("in.dem"), demo.bytes);
        std::filesystem::create_directories(dir.file(std::string(taken) + "/keep"));
        std::string numbered = std::string(taken).substr(0, 4) + "_1.dem";
        Expected e = expect_split(demo.bytes, {{starts[0], "A", taken[3] == '1' ? numbered : "e1m1.dem"},
                                               {starts[1], "B", taken[3] == '2' ? numbered : "e1m2.dem"}});
        RunResult r = run_dorvanel_in(dir.path, {"in.dem"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, e.out);
        for (const auto& [name, bytes] : e.files) EXPECT_TRUE(read_file(dir.file(name)) == bytes) << name;
        EXPECT_TRUE(std::filesystem::is_directory(dir.file(std::string(taken) + "/keep")));
    }
}

// A version print inside a block the walk read, anywhere but at the start of
// its messages, is part of that block: it starts no level in the middle of
// it. Past a damaged chain, the scan still finds levels anywhere.
TEST(QuakeSplit, AStrayVersionPrintInsideABlockStartsNoLevel) {
    const Bytes time = ByteBuilder().u8(7).le32(1000).bytes;
    struct Case {
        const char* label;
        std::vector<Bytes> blocks;  // after the header line
    } cases[] = {
        {"after the server info of a level's first block",
         {joined({fitzquake_print(), server_info("First", {"maps/e1m1.bsp", "progs/player.mdl"}, 666),
                          version_print()}),
          play_messages(1)}},
        {"after other messages of an ordinary block",
         {level_start_messages("First", "maps/e1m1.bsp"), joined({time, version_print()}), play_messages(2)}},
        {"after a time message in the first of several blocks",
         {level_start_messages("First", "maps/e1m1.bsp"), play_messages(1),
          joined({time, ByteBuilder().u8(1).bytes, version_print(), time}), play_messages(3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ByteBuilder demo;
        demo.chars("-1\n");
        for (const Bytes& messages : c.blocks) block(demo, messages);
        expect_quake_split_run(demo.bytes, {{3, "First", "e1m1.dem"}});
    }
}

// The lines of the writing, held back until the level table is complete,
// come out whole and in order however much they add up to.
TEST(QuakeSplit, ManyLongTitlesComeOutInOrder) {
    ByteBuilder demo;
    demo.chars("-1\n");
    std::vector<std::string> titles;
    for (int i = 0; i < 40; ++i) {
        titles.push_back(std::string(9000, static_cast<char>('A' + i % 26)) + std::to_string(i));
        level(demo, titles.back(), "maps/m" + std::to_string(i) + ".bsp", 1);
    }
    std::vector<int64_t> starts = level_starts(demo.bytes);
    ASSERT_EQ(starts.size(), titles.size());
    std::vector<Level> levels;
    for (size_t i = 0; i < starts.size(); ++i) levels.push_back({starts[i], titles[i], "m" + std::to_string(i) + ".dem"});
    expect_quake_split_run(demo.bytes, levels);
}

}  // namespace
