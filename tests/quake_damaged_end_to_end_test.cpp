// Damaged and hostile Quake demos, run through the real binary in a scratch
// directory: cut at every byte, broken length fields, texts without their
// zero byte, hundreds of levels, and map names that try to leave the
// directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "quake_expect.h"
#include "scratch.h"

namespace {

using namespace quake_fixture;
namespace fs = std::filesystem;

// Where the texts of one level built with quake_fixture::level end.
struct LevelLayout {
    int64_t start;
    std::string title;
    std::string map;
    size_t title_zero;  // offset of the title's zero byte
    size_t map_dot;     // offset of the '.' that ends the map name
};

TEST(QuakeDamaged, CutAtEveryByteKeepsEveryWholeSignatureAndNamesOnlyWhatIsThere) {
    ByteBuilder whole;
    whole.chars("-1\n");
    level(whole, "First", "maps/e1m1.bsp", 2);
    level(whole, "Second", "maps/e1m2.bsp", 2);
    std::vector<int64_t> starts = level_starts(whole.bytes);
    std::vector<int64_t> blocks = block_offsets(whole.bytes);
    std::string text = as_text(whole.bytes);
    std::vector<LevelLayout> layout = {
        {starts[0], "First", "e1m1", text.find("First") + 5, text.find("e1m1.bsp") + 4},
        {starts[1], "Second", "e1m2", text.find("Second") + 6, text.find("e1m2.bsp") + 4},
    };

    // Under Wine each run costs a tenth of a second or more: there every
    // fourth cut, and every cut next to a signature, title or map name end.
    auto worth_running = [&](size_t keep) {
        if (!testing_windows_build() || keep % 4 == 0) return true;
        for (const LevelLayout& l : layout) {
            for (size_t edge : {static_cast<size_t>(l.start) + 26, l.title_zero + 1, l.map_dot + 1}) {
                if (keep + 1 >= edge && keep <= edge + 1) return true;
            }
        }
        return false;
    };

    for (size_t keep = 0; keep <= whole.size(); ++keep) {
        if (!worth_running(keep)) continue;
        SCOPED_TRACE("cut to " + std::to_string(keep) + " bytes");
        Bytes demo(whole.bytes.begin(), whole.bytes.begin() + static_cast<long>(keep));
        // A level is found once its ten signature bytes are all there. Its
        // title and map name count only when their ends lie within the level's
        // own bytes; a missing title takes the map name with it.
        std::vector<Level> levels;
        for (size_t i = 0; i < layout.size(); ++i) {
            const LevelLayout& l = layout[i];
            if (static_cast<size_t>(l.start) + 26 > keep) break;
            size_t end = i + 1 < layout.size() && static_cast<size_t>(layout[i + 1].start) + 26 <= keep
                             ? static_cast<size_t>(layout[i + 1].start)
                             : keep;
            bool has_title = l.title_zero < end;
            bool has_map = has_title && l.map_dot < end;
            levels.push_back({l.start, has_title ? l.title : "", (has_map ? l.map : "unnamed") + ".dem"});
        }

        // The chain is cut inside the last block that begins before the cut.
        int64_t last_block = 0;
        for (int64_t offset : blocks) {
            if (offset <= static_cast<int64_t>(keep)) last_block = offset;
        }
        expect_quake_split_run(demo, levels, "cut.dem",
                               said_of_cut_chain(levels, last_block, static_cast<int64_t>(keep)));
        if (HasFailure()) break;
    }
}

// The splitter finds levels by their signature and copies bytes; it never
// trusts a block's length field. Broken ones are copied as they are.
TEST(QuakeDamaged, BrokenBlockLengthsAreCopiedAsTheyAre) {
    // The chain breaks where a length no engine writes is read: at the
    // first block, or (a length of 0 taking only the block's header) at
    // the bytes after that header; a block that runs past its level's end
    // is damaged too.
    struct Case {
        const char* label;
        int64_t length;
        int64_t broken_after;  // bytes from the first level's start to where the chain breaks
    } cases[] = {
        {"zero", 0, 16},
        {"minus one", -1, 0},
        {"huge", 0x7FFFFFFF, 0},
        {"just over the copy buffer", 100001, 0},
        {"longer than the rest of the file", 5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ByteBuilder demo;
        demo.chars("-1\n");
        level(demo, "A", "maps/e1m1.bsp", 1);
        demo.le32(c.length).repeat(0, 12).append(play_messages(2));
        level(demo, "B", "maps/e1m2.bsp", 1);
        // The first level's first block claims the broken length too.
        size_t first = static_cast<size_t>(level_starts(demo.bytes)[0]);
        for (size_t k = 0; k < 4; ++k) demo.bytes[first + k] = static_cast<uint8_t>(c.length >> (8 * k));
        std::vector<int64_t> starts = level_starts(demo.bytes);

        std::string said = "Level 1: the block at offset " + std::to_string(starts[0] + c.broken_after) +
                           " is damaged; its clock ends before it.\n";
        expect_quake_split_run(demo.bytes, {{starts[0], "A", "e1m1.dem"}, {starts[1], "B", "e1m2.dem"}}, "in.dem",
                               said);
    }
}

TEST(QuakeDamaged, TextsWithoutTheirZeroByteGiveAnEmptyName) {
    // The title runs on into the next level: the names come from the
    // level's own bytes only, so the first level has no title.
    ByteBuilder into_next;
    into_next.chars("-1\n");
    block(into_next, ByteBuilder().append(version_print()).u8(11).le32(15).u8(1).u8(0).chars("Unended").bytes);
    level(into_next, "Next", "maps/e1m2.bsp", 1);

    // A title longer than the 100000-byte chunk that names are read from.
    ByteBuilder long_title;
    long_title.chars("-1\n");
    block(long_title, ByteBuilder().append(version_print()).u8(11).le32(15).u8(1).u8(0)
                          .repeat('t', 100000).u8(0).text("maps/e1m1.bsp").u8(0).bytes);

    // The map name runs to the end of the file without '.' or zero byte.
    ByteBuilder unended_map;
    unended_map.chars("-1\n");
    block(unended_map, ByteBuilder().append(version_print()).u8(11).le32(15).u8(1).u8(0).text("Title")
                           .chars("maps/e1m1").bytes);

    struct Case {
        const char* label;
        Bytes demo;
        std::vector<std::pair<std::string, std::string>> levels;  // title, file
        std::string said = "";
    } cases[] = {
        {"title running into the next level", into_next.bytes, {{"", "unnamed.dem"}, {"Next", "e1m2.dem"}}},
        // Its block is longer than any engine writes.
        {"title longer than the first chunk", long_title.bytes, {{"", "unnamed.dem"}},
         "Level 1: the block at offset 3 is damaged; its clock ends before it.\n"},
        {"map name running to the end", unended_map.bytes, {{"Title", "unnamed.dem"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<int64_t> starts = level_starts(c.demo);
        ASSERT_EQ(starts.size(), c.levels.size());
        std::vector<Level> levels;
        for (size_t i = 0; i < starts.size(); ++i) levels.push_back({starts[i], c.levels[i].first, c.levels[i].second});
        expect_quake_split_run(c.demo, levels, "in.dem", c.said);
    }
}

TEST(QuakeDamaged, TwoHundredLevelsOnRepeatedMapsAreAllWrittenAndNumbered) {
    const std::vector<std::string> maps = {"e1m1", "dm3", "start", "e1m1_1", "end"};
    ByteBuilder demo;
    demo.chars("-1\n");
    std::vector<std::string> titles, files;
    for (int i = 0; i < 200; ++i) {
        // "e1m1_1" is a map of its own whose plain name is also the name the
        // second e1m1 level would take: whichever comes first has it.
        const std::string& map = maps[static_cast<size_t>(i * 7 % 5)];
        titles.push_back("Level " + std::to_string(i));
        level(demo, titles.back(), "maps/" + map + ".bsp", i % 3);
        files.push_back(map);
    }
    std::vector<int64_t> starts = level_starts(demo.bytes);
    ASSERT_EQ(starts.size(), 200u);
    std::vector<std::string> names = numbered_level_names(files, "many.dem");
    ASSERT_NE(std::find(names.begin(), names.end(), "e1m1_1_1.dem"), names.end())
        << "the fixture no longer makes e1m1 and e1m1_1 collide";
    std::vector<Level> levels;
    for (size_t i = 0; i < 200; ++i) levels.push_back({starts[i], titles[i], names[i]});
    expect_quake_split_run(demo.bytes, levels, "many.dem");
}

TEST(QuakeDamaged, ThousandsOfLevelsOnOneMapAllGetTheirNumbers) {
    // Naming once tried, for each level, every number used before it against
    // every name written before: quadratic in the levels. Under Wine every
    // look at a missing name reads the whole directory, so fewer there.
    const int count = testing_windows_build() ? 1000 : 5000;
    ByteBuilder demo;
    demo.chars("-1\n");
    for (int i = 0; i < count; ++i) block(demo, level_start_messages("", "maps/dm3.bsp"));
    ScratchDir dir;
    write_file(dir.file("many.dem"), demo.bytes);
    RunResult r = run_dorvanel_in(dir.path, {"many.dem"});
    EXPECT_EQ(r.status, 0);
    std::map<std::string, Bytes> files = files_in(dir.path);
    EXPECT_EQ(files.size(), static_cast<size_t>(count) + 1);
    EXPECT_TRUE(files.count("dm3.dem"));
    EXPECT_TRUE(files.count("dm3_" + std::to_string(count - 1) + ".dem"));
}

TEST(QuakeDamaged, HostileMapNamesNeverLeaveTheDirectory) {
    const std::string q300(300, 'q');
    struct Case {
        const char* label;
        std::string model;
        std::string file;
    } cases[] = {
        // The map name ends at its first '.', so names of dots are empty.
        {"..", "maps/..", "unnamed.dem"},
        {"../../x", "maps/../../x", "unnamed.dem"},
        {"-rf", "maps/-rf.bsp", "_rf.dem"},
        {"--help", "maps/--help", "_-help.dem"},
        {"C:x", "maps/C:x", "C_x.dem"},
        {"absolute path after maps/", "maps//etc/passwd", "_etc_passwd.dem"},
        {"absolute path in place of maps/", "/home/user/x.bsp", "_user_x.dem"},
        {"backslashes and a colon", "maps/x\\y:z.bsp", "x_y_z.dem"},
        {"300 characters", "maps/" + q300 + ".bsp", std::string(251, 'q') + ".dem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ByteBuilder demo;
        demo.chars("-1\n");
        level(demo, "A", c.model, 1);
        level(demo, "B", c.model, 1);
        std::vector<int64_t> starts = level_starts(demo.bytes);
        // A second level on the same map gets the numbered name, cut to fit.
        std::string second = c.file.substr(0, c.file.size() - 4);
        if (second.size() + 6 > 255) second.resize(255 - 6);
        second += "_1.dem";

        // The run happens in work/ inside the scratch directory, so that a
        // file that escapes it is seen.
        ScratchDir outer;
        fs::create_directory(outer.file("work"));
        write_file(outer.file("work/in.dem"), demo.bytes);
        RunResult r = run_dorvanel_in(outer.file("work"), {"in.dem"});
        Expected e = expect_split(demo.bytes, {{starts[0], "A", c.file}, {starts[1], "B", second}});
        e.files["in.dem"] = demo.bytes;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, e.out);
        int entries_beside = 0;
        for (const auto& entry : fs::directory_iterator(outer.path)) entries_beside += entry.path().filename() != "work";
        EXPECT_EQ(entries_beside, 0);
        int entries_inside = 0;
        for (const auto& entry : fs::directory_iterator(outer.file("work"))) {
            EXPECT_TRUE(entry.is_regular_file()) << entry.path();
            ++entries_inside;
        }
        EXPECT_EQ(entries_inside, 3);
        for (const auto& [name, bytes] : e.files) {
            ASSERT_TRUE(file_present(outer.file("work/" + name))) << name;
            EXPECT_TRUE(read_file(outer.file("work/" + name)) == bytes) << name;
        }
    }
}

}  // namespace
