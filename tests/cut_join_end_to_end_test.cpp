// --levels and --join: the list read, the levels left out, the joined demo,
// run through the real binary in scratch directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "byte_builder.h"
#include "common/level_selection.h"
#include "quake2_builder.h"
#include "quake_expect.h"
#include "quake_messages_builder.h"
#include "scratch.h"

namespace {

// Each row pairs a list with numbers it must select and numbers just outside it. The open range 3-
// is probed at 1000000 to show that it has no upper end. The refused rows cover an empty list,
// zero, a range that runs backwards, empty items, a missing first number, a second dash, a letter
// and a space. The last row has 19 digits and would still fit an int64_t, so it is refused
// although it doesn't overflow that type.
TEST(LevelList, ReadsNumbersAndRanges) {
    struct Case {
        const char* text;
        bool ok;
        // Samples and not the full set: a row names enough numbers to pin both ends of each range.
        // Refused rows leave both vectors empty, so nothing is asked of the selection after a
        // failed parse.
        std::vector<int64_t> selected;
        std::vector<int64_t> left_out;
    } cases[] = {
        {"2", true, {2}, {1, 3}},
        {"1,3", true, {1, 3}, {2, 4}},
        {"2-4", true, {2, 3, 4}, {1, 5}},
        {"3-", true, {3, 4, 1000000}, {1, 2}},
        {"5,1-2,7-", true, {1, 2, 5, 7, 8}, {3, 4, 6}},
        {"4-4", true, {4}, {3, 5}},
        {"", false, {}, {}},
        {"0", false, {}, {}},
        {"2-1", false, {}, {}},
        {"1,", false, {}, {}},
        {",1", false, {}, {}},
        {"1,,2", false, {}, {}},
        {"-3", false, {}, {}},
        {"1-2-3", false, {}, {}},
        {"a", false, {}, {}},
        {"1 2", false, {}, {}},
        {"1234567890123456789", false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh selection for each row, so that ranges read from one list can't answer for the
        // next.
        LevelSelection selection;
        ASSERT_EQ(parse_level_list(c.text, selection), c.ok);
        for (int64_t n : c.selected) EXPECT_TRUE(level_selected(&selection, n)) << n;
        for (int64_t n : c.left_out) EXPECT_FALSE(level_selected(&selection, n)) << n;
    }
    std::string many;
    // The loop runs to LEVEL_LIST_MAX inclusive, so the list has one number more than the limit:
    // 1,2,3 and so on up to LEVEL_LIST_MAX + 1. It is well formed throughout, which leaves its
    // length as the reason to refuse it.
    for (size_t i = 0; i <= LEVEL_LIST_MAX; ++i) many += (i > 0 ? "," : "") + std::to_string(i + 1);
    LevelSelection selection;
    EXPECT_FALSE(parse_level_list(many.c_str(), selection));
    // A null selection stands for a run without --levels, where every level counts as selected.
    EXPECT_TRUE(level_selected(nullptr, 12345));
}

// An input with a count of 3 has levels 1 to 3, so a listed number is missing when it is above the
// largest count noted. For 2-6 with inputs of 4 and 1 levels, 2 to 4 were found and 5-6 is left;
// the smaller count coming later must not undo the larger one. What is left is said in rising
// order with neighbours merged, so 6,4,5 gives 4-6, and an open range swallows the rest: 3-,5,2-4
// gives 2-.
TEST(LevelList, NamesTheNumbersNoInputHad) {
    struct Case {
        const char* text;
        std::vector<int64_t> inputs;  // the levels each input held
        // Empty when each listed number was in at least one input. An open range counts as found
        // once its first number is, so 3- is satisfied by an input of three levels.
        std::string missing;
    } cases[] = {
        {"2", {1, 3}, ""},
        {"5", {1, 3}, "5"},
        {"1,3,5", {2}, "3, 5"},
        {"2-6", {4, 1}, "5-6"},
        {"2-5", {4}, "5"},
        {"3-", {2}, "3-"},
        {"3-", {3}, ""},
        {"1", {}, "1"},
        // A number the list repeats is said once.
        {"1-3,2", {1}, "2-3"},
        {"2,2,2", {1}, "2"},
        {"6,4,5", {1}, "4-6"},
        {"3-,5,2-4", {1}, "2-"},
        {"9,7-", {3}, "7-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LevelSelection selection;
        ASSERT_TRUE(parse_level_list(c.text, selection));
        // Each count has to be noted before missing_levels is asked, since the answer is about all
        // the inputs together. With no input noted, as in the row for 1, the whole list is
        // missing.
        for (int64_t count : c.inputs) note_input_levels(&selection, count);
        EXPECT_EQ(missing_levels(selection), c.missing);
    }
}

using namespace quake_fixture;

// A Quake demo of levels on these maps, and where each starts.
struct QuakeDemo {
    Bytes bytes;
    // Byte offsets into bytes, in level order. The first lies after the opening "-1\n" line, so a
    // level cut out by these offsets needs that line put back in front to be a demo of its own.
    std::vector<int64_t> starts;
};

// Each level: the version print and server info, then two blocks whose
// clocks run 1 and 2 seconds after the level's number of minutes.
QuakeDemo quake_demo(const std::vector<std::string>& maps) {
    const qmsg::Dialect protocol15{"15", 15, 0, 2, 1};
    ByteBuilder demo;
    // The text line that opens a Quake demo, once per file and before the first block. Its 3 bytes
    // are why a level file is 3 bytes larger than the level it holds.
    demo.chars("-1\n");
    for (size_t i = 0; i < maps.size(); ++i) {
        // The titles count from 1, and expect_split_of relies on this exact wording for the title
        // line a split prints. Changing it here means changing it there and in the JSON test.
        std::string title = "Level " + std::to_string(i + 1);
        block(demo, qmsg::concat({version_print(), qmsg::server_info(protocol15, title, {"maps/" + maps[i] + ".bsp"}, {})}));
        for (int second = 1; second <= 2; ++second) {
            // The second level gets clocks 60 * 2 + 1 = 121 and 60 * 2 + 2 = 122, so a level can
            // be told by its times, and each one lasts exactly 1 second. The JSON and info tests
            // depend on these numbers.
            block(demo, qmsg::time(static_cast<float>(60 * (i + 1) + second)));
        }
    }
    return {demo.bytes, level_starts(demo.bytes)};
}

// What a split prints for the levels of `demo` it writes, the others being
// found but not written, and the files it writes.
Expected expect_split_of(const QuakeDemo& demo, const std::vector<size_t>& written,
                         const std::vector<std::string>& names) {
    Expected e;
    e.out = BANNER + "Locating levels...\n";
    // All starts are printed, those of unlisted levels too, because the search for levels runs
    // over the whole demo and the list only decides what is written.
    for (int64_t start : demo.starts) e.out += hex_line(start);
    e.out += "Writing files...\n";
    // Here k is the place in written and in names, which run in parallel, while i is the level's
    // index in the demo from 0. With written {0, 2}, the second round has k = 1 and i = 2, takes
    // names[1] and prints "Level 3".
    for (size_t k = 0; k < written.size(); ++k) {
        size_t i = written[k];
        // A level ends where the next one in the demo starts, whether or not that next one is
        // listed; the last level runs to the end of the bytes.
        int64_t end = i + 1 < demo.starts.size() ? demo.starts[i + 1] : static_cast<int64_t>(demo.bytes.size());
        Bytes file = as_bytes("-1\n");
        file.insert(file.end(), demo.bytes.begin() + demo.starts[i], demo.bytes.begin() + end);
        // The size printed is that of the file, with the opening line's 3 bytes included.
        e.out += "level demo size = " + std::to_string(file.size()) + "\n";
        e.out += "Level " + std::to_string(i + 1) + "\n";
        e.out += "Writing demo to: " + names[k] + "\n";
        e.files[names[k]] = file;
    }
    return e;
}

// The last row mixes a level that exists with numbers that don't: level 4 is still written, and
// the line about 6 and 9- comes after the usual output without making the run fail.
TEST(CutAndJoin, LevelsWritesOnlyTheListedLevels) {
    QuakeDemo demo = quake_demo({"e1m1", "e1m2", "e1m3", "e1m4"});
    struct Case {
        const char* list;
        std::vector<size_t> written;  // from 0
        std::vector<std::string> names;
        std::string tail;
    } cases[] = {
        {"2", {1}, {"e1m2.dem"}, ""},
        {"1,3", {0, 2}, {"e1m1.dem", "e1m3.dem"}, ""},
        {"2-3", {1, 2}, {"e1m2.dem", "e1m3.dem"}, ""},
        {"3-", {2, 3}, {"e1m3.dem", "e1m4.dem"}, ""},
        {"4,6,9-", {3}, {"e1m4.dem"}, "No input has level 6, 9-.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        ScratchDir dir;
        write_file(dir.file("in.dem"), demo.bytes);
        Expected e = expect_split_of(demo, c.written, c.names);
        e.out += c.tail;
        // The input lies in the same directory as the output, so it belongs to the expected files,
        // with its bytes unchanged.
        e.files["in.dem"] = demo.bytes;
        expect_run_matches(dir, {"--levels", c.list, "in.dem"}, e);
    }
}

TEST(CutAndJoin, LevelsAreCountedInEachInput) {
    // Level 2 of each input, named as a run of both would name them; an
    // input with one level has no level 2 and writes nothing.
    QuakeDemo first = quake_demo({"dm3", "dm4"});
    // This input has a dm4 level too, but as its level 1, which isn't listed. A level left out
    // must not use up a name, so the third input's level becomes dm4_1.dem and not dm4_2.dem.
    QuakeDemo second = quake_demo({"dm4"});
    QuakeDemo third = quake_demo({"dm5", "dm4", "dm6"});
    // The output has to be the same text in the same order with one job and with three, so inputs
    // worked on side by side must still report in the order they were given.
    for (const char* jobs : {"-j1", "-j3"}) {
        SCOPED_TRACE(jobs);
        ScratchDir dir;
        write_file(dir.file("a.dem"), first.bytes);
        write_file(dir.file("b.dem"), second.bytes);
        write_file(dir.file("c.dem"), third.bytes);
        RunResult r = run_dorvanel_in(dir.path, {jobs, "--levels", "2", "a.dem", "b.dem", "c.dem"});
        EXPECT_EQ(r.status, 0);
        Expected a = expect_split_of(first, {1}, {"dm4.dem"});
        Expected c = expect_split_of(third, {1}, {"dm4_1.dem"});
        std::string b_out = "Locating levels...\n" + hex_line(second.starts[0]) + "Writing files...\n";
        // expect_split_of starts its text with the banner, which a run prints just once, so it is
        // cut off before the pieces are put after their "Input n of 3" lines. The second input
        // still reports its start and "Writing files...", with nothing below.
        EXPECT_EQ(r.out, BANNER + "Input 1 of 3: a.dem\n" + a.out.substr(BANNER.size()) + "Input 2 of 3: b.dem\n" +
                             b_out + "Input 3 of 3: c.dem\n" + c.out.substr(BANNER.size()) +
                             "Summary: 3 inputs, 2 level files written.\n");
        std::map<std::string, Bytes> files = files_in(dir.path);
        // Three inputs and two level files. A file for the second input, or for a level that isn't
        // listed, would show here.
        EXPECT_EQ(files.size(), 5u);
        EXPECT_TRUE(files["dm4.dem"] == a.files["dm4.dem"]);
        EXPECT_TRUE(files["dm4_1.dem"] == c.files["dm4_1.dem"]);
    }
}

TEST(CutAndJoin, InfoModeListsTheLevelsThatWouldBeWritten) {
    QuakeDemo demo = quake_demo({"e1m1", "e1m2", "e1m3"});
    ScratchDir dir;
    write_file(dir.file("in.dem"), demo.bytes);
    RunResult all = run_dorvanel_in(dir.path, {"-i", "in.dem"});
    // The range 3-4 reaches one past the demo's three levels, so this run shows both the filtering
    // and the line about a missing number.
    RunResult some = run_dorvanel_in(dir.path, {"-i", "--levels", "1,3-4", "in.dem"});
    EXPECT_EQ(some.status, 0);
    // The rows of levels 1 and 3 as the whole table has them, under their
    // own numbers.
    std::vector<std::string> rows;
    size_t pos = 0;
    // Each row keeps its newline, so rows can be joined again as they are to build the expected
    // text.
    for (size_t next; (next = all.out.find('\n', pos)) != std::string::npos; pos = next + 1) {
        rows.push_back(all.out.substr(pos, next + 1 - pos));
    }
    ASSERT_EQ(rows.size(), 7u);  // version, blank, header, 3 rows, total
    // The total covers the listed levels alone: their clocks run from 61 to 62 and from 181 to
    // 182, 1 second each, hence 2 levels and 0:02.00.
    std::string total = "Total: 2 levels, 0:02.00 played; none completed.\n";
    // Row 4, level 2, is passed over, and row 6, the total over all three levels, gives way to the
    // new total. Level 3's row is otherwise reused whole, so it must keep its number, offset and
    // column widths.
    EXPECT_EQ(some.out, rows[0] + rows[1] + rows[2] + rows[3] + rows[5] + total + "No input has level 4.\n");
    EXPECT_EQ(files_in(dir.path).size(), 1u);

    // When the list picks nothing, a sentence with the demo's own level count takes the place of
    // the table, and the status stays 0.
    RunResult none = run_dorvanel_in(dir.path, {"-i", "--levels", "5", "in.dem"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, BANNER + "None of its 3 levels is listed.\nNo input has level 5.\n");
}

TEST(CutAndJoin, JsonSaysWhichLevelsWereWritten) {
    QuakeDemo demo = quake_demo({"e1m1", "e1m2"});
    ScratchDir dir;
    write_file(dir.file("in.dem"), demo.bytes);
    RunResult r = run_dorvanel_in(dir.path, {"--json", "--levels", "2,7", "in.dem"});
    EXPECT_EQ(r.status, 0);
    // Level 2 is the last one, so its size is what remains after its start. The file_size below is
    // this plus 3 for the opening line.
    int64_t size = static_cast<int64_t>(demo.bytes.size()) - demo.starts[1];
    std::string expected = "{\n \"version\": 1,\n \"inputs\": [\n  {\n   \"path\": \"in.dem\",\n   \"format\": \"dem\",\n"
                           "   \"size\": " + std::to_string(demo.bytes.size()) + ",\n   \"levels\": [\n    {\n"
                           "     \"index\": 2,\n     \"offset\": " + std::to_string(demo.starts[1]) + ",\n"
                           "     \"size\": " + std::to_string(size) + ",\n     \"file_size\": " + std::to_string(size + 3) + ",\n"
                           "     \"map\": \"e1m2\",\n     \"title\": \"Level 2\",\n     \"protocol\": 15,\n     \"game\": null,\n"
                           "     \"first_time\": 121.0,\n     \"last_time\": 122.0,\n     \"duration\": 1.0,\n"
                           "     \"completed_time\": null,\n     \"frames\": null,\n     \"file\": \"e1m2.dem\",\n"
                           "     \"kills\": null,\n     \"monsters\": null,\n     \"secrets\": null,\n"
                           "     \"total_secrets\": null,\n     \"players\": [],\n     \"recorder\": null,\n"
                           "     \"frags\": null,\n     \"scores\": null\n    }\n"
                           "   ],\n   \"played\": 1.0,\n   \"kills\": null,\n   \"monsters\": null,\n"
                           "   \"secrets\": null,\n   \"total_secrets\": null,\n"
                           "   \"notes\": [],\n   \"status\": 0\n  }\n ],\n \"missing_levels\": \"7\",\n"
                           " \"summary\": {\"inputs\":1,\"level_files\":1,\"failed\":[],\"damaged\":[]}\n}\n";
    // The whole text is compared, so key order, indentation and the absence of a banner are all
    // fixed here. The level keeps index 2 although it is the only entry, and missing_levels is a
    // string in the same form as the printed line.
    EXPECT_EQ(r.out, expected);
}

TEST(CutAndJoin, ListsThatAreNoListStopTheRunBeforeAnyInput) {
    QuakeDemo demo = quake_demo({"e1m1"});
    for (const char* list : {"0", "2-1", "x", ""}) {
        SCOPED_TRACE(list);
        ScratchDir dir;
        write_file(dir.file("in.dem"), demo.bytes);
        RunResult r = run_dorvanel_in(dir.path, {"--levels", list, "in.dem"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, BANNER + "Option --levels needs a list of level numbers such as 2, 1,3, 2-4 or 3-.\n");
        EXPECT_EQ(files_in(dir.path).size(), 1u);
    }
}

// Quake 2 levels: server data, the map, then frames; the rewrite leaves
// blocks like these as they are but for the attract flag.
Bytes quake2_level(const std::string& name, const std::string& map, int protocol, int first_frame) {
    std::vector<Bytes> blocks = {q2::concat({q2::server_data(name, protocol), q2::map_config(map + ".bsp")})};
    // Three frames numbered on from first_frame: 10 gives 10, 11 and 12. Callers pass different
    // first numbers so that levels differ in their frames as well as their maps.
    for (int i = 0; i < 3; ++i) blocks.push_back(q2::game_frame(first_frame + i));
    return q2::blocks(blocks);
}

TEST(CutAndJoin, Quake2LevelsLeftOutLeaveNoFile) {
    Bytes demo = q2::concat({quake2_level("One", "q2dm1", 34, 10), quake2_level("Two", "q2dm2", 34, 20),
                             quake2_level("Three", "q2dm1", 34, 30)});
    ScratchDir whole;
    write_file(whole.file("in.dm2"), demo);
    ASSERT_EQ(run_dorvanel_in(whole.path, {"in.dm2"}).status, 0);
    // The files of a plain split serve as the reference, so the run with --levels is held to the
    // same bytes without this test having to know how the rewrite changes them.
    std::map<std::string, Bytes> every = files_in(whole.path);
    ASSERT_EQ(every.size(), 4u);

    ScratchDir dir;
    write_file(dir.file("in.dm2"), demo);
    RunResult r = run_dorvanel_in(dir.path, {"--levels", "1,3", "in.dm2"});
    EXPECT_EQ(r.status, 0);
    std::map<std::string, Bytes> files = files_in(dir.path);
    // The input and two levels. Levels 1 and 3 share the map q2dm1, so the later one is
    // q2dm1_1.dm2 in both runs and the two sets can be compared name by name.
    ASSERT_EQ(files.size(), 3u);
    // The third level takes the plain name, the second being left out.
    EXPECT_EQ(first_difference(files["q2dm1.dm2"], every["q2dm1.dm2"]), "");
    EXPECT_EQ(first_difference(files["q2dm1_1.dm2"], every["q2dm1_1.dm2"]), "");
}

// Blocks with no server data at all are no level to info mode, and so to
// --levels and --join: one numbering for all three. A plain split still
// keeps them, in a file of their own.
TEST(CutAndJoin, Quake2BlocksWithoutServerDataAreNoLevelToCount) {
    // Two blocks that hold only prints: the block structure is valid, but no server data ever
    // begins a level.
    Bytes none = q2::blocks({q2::print("hello"), q2::print("again")});
    struct Case {
        std::vector<std::string> args;
        std::string out;  // after the banner
        std::map<std::string, Bytes> files;  // besides the input
    } cases[] = {
        {{"n.dm2"}, "Writing demo to: unnamed.dm2\n", {{"unnamed.dm2", none}}},
        {{"-i", "n.dm2"}, "No level found.\n", {}},
        {{"--levels", "1", "n.dm2"}, "No level found.\nNo input has level 1.\n", {}},
        {{"--levels", "1-", "n.dm2"}, "No level found.\nNo input has level 1-.\n", {}},
        {{"--join", "j.dm2", "n.dm2"}, "No level found.\nNo level to join: no file written.\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ScratchDir dir;
        write_file(dir.file("n.dm2"), none);
        for (const char* jobs : {"-j1", "-j2"}) {
            std::vector<std::string> args = {jobs};
            args.insert(args.end(), c.args.begin(), c.args.end());
            RunResult r = run_dorvanel_in(dir.path, args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, BANNER + c.out);
            std::map<std::string, Bytes> files = files_in(dir.path);
            files.erase("n.dm2");
            // Whole maps are compared, so a file too many fails as surely as one that is absent or
            // has other bytes.
            EXPECT_EQ(files, c.files);
            // Both job counts share this directory. Without the removal, the second run would find
            // unnamed.dm2 already taken and could not be held to the same output.
            for (const auto& [name, bytes] : files) std::filesystem::remove(dir.file(name));
        }
    }
}

TEST(CutAndJoin, JoinedQuakeDemoSplitsIntoTheLevelsItWasJoinedFrom) {
    QuakeDemo a = quake_demo({"e1m1", "e1m2"});
    QuakeDemo b = quake_demo({"e2m1"});
    ScratchDir dir;
    write_file(dir.file("a.dem"), a.bytes);
    write_file(dir.file("b.dem"), b.bytes);
    // The list applies to each input by itself, so 1 picks e1m1 from a.dem and e2m1 from b.dem.
    RunResult r = run_dorvanel_in(dir.path, {"--join", "all.dem", "--levels", "1", "a.dem", "b.dem"});
    EXPECT_EQ(r.status, 0);
    // The joined demo has one opening line in all. Each input's own is left behind, because the
    // ranges copied below begin at a level's start.
    Bytes joined = as_bytes("-1\n");
    joined.insert(joined.end(), a.bytes.begin() + a.starts[0], a.bytes.begin() + a.starts[1]);
    joined.insert(joined.end(), b.bytes.begin() + b.starts[0], b.bytes.end());
    // A join says "Adding level to:" where a split would print a size and a file name, and its
    // summary counts 0 level files since the joined demo isn't one.
    std::string expected = BANNER + "Input 1 of 2: a.dem\nLocating levels...\n" + hex_line(a.starts[0]) +
                           hex_line(a.starts[1]) + "Writing files...\nLevel 1\nAdding level to: all.dem\n" +
                           "Input 2 of 2: b.dem\nLocating levels...\n" + hex_line(b.starts[0]) +
                           "Writing files...\nLevel 1\nAdding level to: all.dem\n" + "Joined 2 levels into all.dem: " +
                           std::to_string(joined.size()) + " bytes.\n" + "Summary: 2 inputs, 0 level files written.\n";
    EXPECT_EQ(r.out, expected);
    std::map<std::string, Bytes> files = files_in(dir.path);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(first_difference(files["all.dem"], joined), "");

    // A join never replaces what is there: the next free name, its number
    // before the extension of the file's own name, said.
    struct Taken {
        std::string requested;
        std::string taken;
    } taken[] = {
        {"all.dem", "all_1.dem"},
        {"run.d/all.dem", "run.d/all_1.dem"},
        {"run.d/alldem", "run.d/alldem_1"},
        {".dem", ".dem_1"},
    };
    // The dot in this directory's name checks that the extension is looked for in the last part of
    // the path: run.d/alldem has none, so its number goes at the end. A name that is only .dem is
    // treated the same way and gives .dem_1.
    std::filesystem::create_directory(dir.file("run.d"));
    for (const Taken& t : taken) {
        SCOPED_TRACE(t.requested);
        // The first run already left all.dem here, so it isn't overwritten with the filler text.
        // That is why the last check of the loop expects the joined bytes for that one name and
        // "there before" for the others.
        if (!file_present(dir.file(t.requested))) write_file(dir.file(t.requested), as_bytes("there before"));
        RunResult again = run_dorvanel_in(dir.path, {"--join", t.requested, "--levels", "1", "a.dem", "b.dem"});
        EXPECT_EQ(again.status, 0);
        std::string renamed = expected;
        // Searches from the front again after each replacement, which ends only because no taken
        // name contains "all.dem" itself. A new row whose taken name did would loop for ever. The
        // 7 is the length of "all.dem".
        for (size_t at; (at = renamed.find("all.dem")) != std::string::npos;) renamed.replace(at, 7, t.taken);
        EXPECT_EQ(again.out, BANNER + t.requested + " exists: the levels go into " + t.taken + ".\n" +
                                 renamed.substr(BANNER.size()));
        EXPECT_EQ(first_difference(read_file(dir.file(t.taken)), joined), "");
        EXPECT_EQ(as_text(read_file(dir.file(t.requested))), t.requested == "all.dem" ? as_text(joined) : "there before");
    }

    // Its split gives the level files back.
    ScratchDir split;
    write_file(split.file("all.dem"), joined);
    ASSERT_EQ(run_dorvanel_in(split.path, {"all.dem"}).status, 0);
    std::map<std::string, Bytes> levels = files_in(split.path);
    // Back in files of their own, the levels each need an opening line again, though the joined
    // demo held just one.
    Bytes e1m1 = as_bytes("-1\n");
    e1m1.insert(e1m1.end(), a.bytes.begin() + a.starts[0], a.bytes.begin() + a.starts[1]);
    Bytes e2m1 = as_bytes("-1\n");
    e2m1.insert(e2m1.end(), b.bytes.begin() + b.starts[0], b.bytes.end());
    EXPECT_EQ(first_difference(levels["e1m1.dem"], e1m1), "");
    EXPECT_EQ(first_difference(levels["e2m1.dem"], e2m1), "");
}

// A recorded Quake demo ends in a closing block, a lone disconnect, at
// which a real engine stops playing: a join keeps only the one that closes
// its last input, so that every level joined plays.
TEST(CutAndJoin, JoinedQuakeDemoKeepsOnlyTheClosingBlockOfItsEnd) {
    ByteBuilder closing_block;
    block(closing_block, qmsg::bare(2));
    const Bytes closing = closing_block.bytes;
    auto closed = [&](const Bytes& bytes) { return q2::concat({bytes, closing}); };
    // Drops as many bytes as a closing block has without looking at them, so it may only be given
    // a level that does end in one.
    auto open = [&](const Bytes& level) { return Bytes(level.begin(), level.end() - static_cast<long>(closing.size())); };
    // The bytes of levels first up to but not including end_level, counted from 0 and without the
    // opening line. When end_level is the number of levels, the range runs to the end of the demo
    // and so takes in a closing block there.
    auto body = [](const Bytes& demo, size_t first, size_t end_level) {
        std::vector<int64_t> starts = level_starts(demo);
        int64_t end = end_level < starts.size() ? starts[end_level] : static_cast<int64_t>(demo.size());
        return Bytes(demo.begin() + starts[first], demo.begin() + end);
    };
    Bytes a = closed(quake_demo({"e1m1", "e1m2"}).bytes);
    Bytes b = closed(quake_demo({"e2m1"}).bytes);
    Bytes unclosed = quake_demo({"e3m1"}).bytes;
    // Closed and begun again within one input: as it was recorded.
    Bytes again = q2::concat({closed(quake_demo({"e4m1"}).bytes), body(closed(quake_demo({"e4m2"}).bytes), 0, 1)});
    // A byte that no block holds before the closing block: the chain does
    // not reach it, so nothing tells that it is one, and it stays.
    Bytes broken = q2::concat({quake_demo({"e5m1"}).bytes, Bytes{0x55}, closing});
    const Bytes head = as_bytes("-1\n");
    struct Case {
        const char* label;
        std::vector<std::string> args;
        Bytes joined;
    } cases[] = {
        {"a closed input, then another", {"a.dem", "b.dem"}, q2::concat({head, open(body(a, 0, 2)), body(b, 0, 1)})},
        {"a closed input, then an unclosed one", {"b.dem", "u.dem"}, q2::concat({head, open(body(b, 0, 1)), body(unclosed, 0, 1)})},
        {"an unclosed input, then a closed one", {"u.dem", "a.dem"}, q2::concat({head, body(unclosed, 0, 1), body(a, 0, 2)})},
        {"one input", {"a.dem"}, q2::concat({head, body(a, 0, 2)})},
        {"no level of the later input listed", {"--levels", "2", "a.dem", "b.dem"}, q2::concat({head, body(a, 1, 2)})},
        {"a level closed inside its input", {"r.dem", "b.dem"}, q2::concat({head, body(again, 0, 1), open(body(again, 1, 2)), body(b, 0, 1)})},
        {"a chain that breaks before the closing block", {"x.dem", "b.dem"}, q2::concat({head, body(broken, 0, 1), body(b, 0, 1)})},
    };
    for (const Case& c : cases) {
        for (const char* jobs : {"-j1", "-j8"}) {
            SCOPED_TRACE(std::string(c.label) + " " + jobs);
            ScratchDir dir;
            // All five demos are written for every row, but a run reads just those its arguments
            // name.
            write_file(dir.file("a.dem"), a);
            write_file(dir.file("b.dem"), b);
            write_file(dir.file("u.dem"), unclosed);
            write_file(dir.file("r.dem"), again);
            write_file(dir.file("x.dem"), broken);
            std::vector<std::string> args = {jobs, "--join", "all.dem"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            RunResult r = run_dorvanel_in(dir.path, args);
            EXPECT_EQ(r.status, 0);
            // The size in the message must be that of the file as it ends up, after any closing
            // block has been taken out, and not the sum of the levels read.
            EXPECT_NE(r.out.find(" into all.dem: " + std::to_string(c.joined.size()) + " bytes.\n"), std::string::npos) << r.out;
            EXPECT_EQ(first_difference(read_file(dir.file("all.dem")), c.joined), "");
        }
    }
}

// Only a.dm2, b.dm2 and q.dem exist on disk. The rows that name notes.txt, all.dm2 or q_1.dem as
// inputs must still get their own message, so those checks go by the names given and not by
// opening the files. In the last row q.dem is taken, the join would move to q_1.dem, and that name
// is an input as well.
TEST(CutAndJoin, JoinRefusesInputsOfTwoKindsBeforeWritingAnything) {
    Bytes p34 = quake2_level("One", "q2dm1", 34, 10);
    Bytes p26 = quake2_level("Two", "q2dm2", 26, 10);
    QuakeDemo quake = quake_demo({"e1m1"});
    struct Case {
        const char* label;
        std::string join;
        std::vector<std::string> inputs;
        std::string line;
    } cases[] = {
        {"two formats", "all.dm2", {"a.dm2", "q.dem"}, "Option --join needs inputs of one format, all .dem or all .dm2: q.dem is not."},
        {"two protocols", "all.dm2", {"a.dm2", "b.dm2"}, "Option --join needs demos of one protocol: a.dm2 is of protocol 34, b.dm2 of protocol 26."},
        {"a name of neither format", "all.dm2", {"q.dem", "notes.txt"}, "Option --join needs inputs of one format, all .dem or all .dm2: notes.txt is not."},
        // A join file that the tool could not read back as its levels' game.
        {"Quake 2 levels into a .dem", "j.dem", {"a.dm2"}, "Option --join needs a name ending in .dm2 for Quake 2 demos: j.dem does not."},
        {"Quake levels into a .gz", "j.dem.gz", {"q.dem"}, "Option --join needs a name ending in .dem for Quake demos: j.dem.gz does not."},
        // The joined demo read as an input would grow as it is read.
        {"the join among the inputs", "all.dm2", {"a.dm2", "all.dm2"}, "Option --join names an input of the run: all.dm2 is the joined demo."},
        {"the join under another name", "all.dm2", {"./all.dm2", "a.dm2"}, "Option --join names an input of the run: ./all.dm2 is the joined demo."},
        {"the next free name among the inputs", "q.dem", {"q.dem", "q_1.dem"}, "Option --join names an input of the run: q_1.dem is the joined demo."},
    };
    for (const Case& c : cases) {
        for (const char* jobs : {"-j1", "-j8"}) {
            SCOPED_TRACE(std::string(c.label) + " " + jobs);
            ScratchDir dir;
            write_file(dir.file("a.dm2"), p34);
            write_file(dir.file("b.dm2"), p26);
            write_file(dir.file("q.dem"), quake.bytes);
            std::vector<std::string> args = {jobs, "--join", c.join};
            args.insert(args.end(), c.inputs.begin(), c.inputs.end());
            // Bounded, should the run read what it writes.
            RunResult r = run_dorvanel_in(dir.path, args, 1 << 20);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, BANNER + c.line + "\n");
            std::map<std::string, Bytes> files = files_in(dir.path);
            // Just the three demos written above: a refused join leaves no file behind, not even
            // an empty one.
            EXPECT_EQ(files.size(), 3u);
            EXPECT_EQ(files["q.dem"], quake.bytes);
        }
    }
}

TEST(CutAndJoin, JoinedQuake2DemoHoldsEveryLevelFromItsServerData) {
    // What an input holds before its first server data belongs to the first
    // level's file, but the joined demo takes each level from the block of
    // its server data on.
    Bytes one = quake2_level("One", "q2dm1", 34, 10);
    // The same level as `one`, with a print put ahead of the server data inside the same block.
    // The join can only drop whole blocks, so this print stays and left_out is 0 for it.
    Bytes one_led = q2::blocks({q2::concat({q2::print("in the block"), q2::server_data("One", 34), q2::map_config("q2dm1.bsp")}),
                                q2::game_frame(10), q2::game_frame(11), q2::game_frame(12)});
    Bytes before = q2::blocks({q2::print("before the level")});
    Bytes two = quake2_level("Two", "q2dm2", 34, 20);
    struct Case {
        const char* label;
        Bytes first;   // the first level as the input holds it
        size_t left_out;  // its bytes before the block of its server data
        std::vector<const char*> options;
    } cases[] = {
        {"a block before the server data", q2::concat({before, one}), before.size(), {}},
        {"a print before the server data in its block", one_led, 0, {}},
        {"both", q2::concat({before, one_led}), before.size(), {}},
        {"both, cut", q2::concat({before, one_led}), before.size(), {"--from", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes a = q2::concat({c.first, two});
        Bytes b = quake2_level("Three", "q2dm3", 34, 5);
        ScratchDir split;
        write_file(split.file("a.dm2"), a);
        write_file(split.file("b.dm2"), b);
        std::vector<std::string> split_args(c.options.begin(), c.options.end());
        // Options first, then inputs. The same arguments are used again for the join, so the split
        // and the join are cut alike and their bytes can be compared.
        split_args.insert(split_args.end(), {"a.dm2", "b.dm2"});
        ASSERT_EQ(run_dorvanel_in(split.path, split_args).status, 0);
        std::map<std::string, Bytes> levels = files_in(split.path);
        ASSERT_EQ(levels.size(), 5u);
        // A cut's files carry its span in their names.
        std::string span = c.options.empty() ? "" : "_from0s";
        // The reference stays good while the lines below look up other names, because a std::map
        // doesn't move its entries when one is added.
        Bytes& whole = levels["q2dm1" + span + ".dm2"];
        // Stops the test before the iterator arithmetic below could step past the end of a file
        // that is missing or too short.
        ASSERT_GE(whole.size(), c.left_out);
        Bytes first(whole.begin() + static_cast<long>(c.left_out), whole.end());
        // Quake 2 demos have no opening line, so the joined demo is simply the level files one
        // after another, less the blocks ahead of the first server data.
        Bytes expected = q2::concat({first, levels["q2dm2" + span + ".dm2"], levels["q2dm3" + span + ".dm2"]});
        for (const char* jobs : {"-j1", "-j2"}) {
            SCOPED_TRACE(jobs);
            ScratchDir dir;
            write_file(dir.file("a.dm2"), a);
            write_file(dir.file("b.dm2"), b);
            std::vector<std::string> args = {jobs, "--join", "all.dm2"};
            args.insert(args.end(), split_args.begin(), split_args.end());
            RunResult r = run_dorvanel_in(dir.path, args);
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.out.find("Joined 3 levels into all.dm2: " + std::to_string(expected.size()) + " bytes.\n"),
                      std::string::npos);
            std::map<std::string, Bytes> files = files_in(dir.path);
            ASSERT_EQ(files.size(), 3u);
            EXPECT_EQ(first_difference(files["all.dm2"], expected), "");
            // Info mode finds the first level at the joined demo's first byte.
            RunResult info = run_dorvanel_in(dir.path, {"-i", "all.dm2"});
            EXPECT_NE(info.out.find("\n    1          0 "), std::string::npos) << info.out;
        }
        // Every level's server data has the attract flag set.
        q2::BlockChain chain = q2::split_blocks(expected);
        int server_data = 0;
        for (const Bytes& block : chain.blocks) {
            // Looks for a server data message by its bytes: 12, then 34 as the low byte of a
            // four-byte protocol number. The flag follows the message byte, the protocol and a
            // four-byte server count, 1 + 4 + 4 = 9 bytes on. The loop's bound keeps that read
            // inside the block.
            for (size_t at = 0; at + 9 < block.size(); ++at) {
                if (block[at] != 12 || block[at + 1] != 34) continue;
                ++server_data;
                EXPECT_EQ(block[at + 9], 1);
            }
        }
        // One for each level. Without this count the check on the flag would also pass if the scan
        // found no server data at all.
        EXPECT_EQ(server_data, 3);
    }
}

TEST(CutAndJoin, JoinWithNoLevelToJoinLeavesNoFile) {
    QuakeDemo demo = quake_demo({"e1m1"});
    ScratchDir dir;
    write_file(dir.file("in.dem"), demo.bytes);
    RunResult r = run_dorvanel_in(dir.path, {"--json", "--join", "all.dem", "--levels", "2", "in.dem"});
    EXPECT_EQ(r.status, 0);
    // The size of 3 is the opening line alone, counted although no file is kept, and file is null
    // to say so.
    EXPECT_NE(r.out.find(" \"missing_levels\": \"2\",\n \"join\": {\"file\":null,\"size\":3,\"levels\":0},\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(files_in(dir.path).size(), 1u);
}

// Joining the level files a split of a real demo wrote gives a demo that
// lists the same levels, maps, frames and clocks, and whose split gives
// those files back.
TEST(CutAndJoin, RealLevelFilesJoinAndSplitBack) {
    REQUIRE_REAL_DEMOS();
    struct Case {
        std::vector<std::string> demos;
        std::string joined;
    } cases[] = {
        {{"q1-librequake-MEDSR-fitz666-2levels.dem", "q1-librequake-demo2-fitz666-2levels.dem"}, "all.dem"},
        {{"q2-libq2-testduel.dm2", "q2-q2demo-myr.dm2", "q2-libq2-test.dm2"}, "all.dm2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.joined);
        ScratchDir split;
        std::vector<std::string> args;
        for (const std::string& demo : c.demos) args.push_back(real_demos_dir() + "/" + demo);
        ASSERT_EQ(run_dorvanel_in(split.path, args).status, 0);
        std::map<std::string, Bytes> levels = files_in(split.path);
        // Joined in the order of their names, which a split of the joined
        // demo gives them again.
        ScratchDir join;
        // The map hands out names in sorted order, where a plain name comes before its numbered
        // ones: "." sorts ahead of "_", so x.dem goes before x_1.dem. Splitting the joined demo
        // meets the levels in that order and numbers them the same way.
        std::vector<std::string> names;
        for (const auto& [name, bytes] : levels) {
            write_file(join.file(name), bytes);
            names.push_back(name);
        }
        std::vector<std::string> join_args = {"--join", c.joined};
        join_args.insert(join_args.end(), names.begin(), names.end());
        ASSERT_EQ(run_dorvanel_in(join.path, join_args).status, 0);
        std::vector<std::string> info_args = {"-i"};
        info_args.insert(info_args.end(), names.begin(), names.end());
        RunResult each = run_dorvanel_in(join.path, info_args);
        RunResult whole = run_dorvanel_in(join.path, {"-i", c.joined});
        // The rows of each level file, but for the number, offset and size
        // columns, are the joined demo's rows in turn.
        auto rows_of = [](const std::string& out) {
            std::vector<std::string> rows;
            size_t pos = 0;
            for (size_t next; (next = out.find('\n', pos)) != std::string::npos; pos = next + 1) {
                // The length is tested first, so that the fixed columns and the cut at column 28
                // are inside the line. Requiring a space in column 0 limits this to level numbers
                // of up to four digits.
                std::string line = out.substr(pos, next - pos);
                // A level's row: its number right-aligned in five columns
                // (not the header, nor the players' line under a row).
                if (line.size() > 28 && line[0] == ' ' && line[4] >= '0' && line[4] <= '9') rows.push_back(line.substr(28));
            }
            return rows;
        };
        EXPECT_EQ(rows_of(whole.out), rows_of(each.out));
        // Two empty lists would also be equal, so the number of rows is held against the number of
        // level files.
        EXPECT_EQ(rows_of(whole.out).size(), levels.size());
        ScratchDir back;
        ASSERT_EQ(run_dorvanel_in(back.path, {join.file(c.joined)}).status, 0);
        std::map<std::string, Bytes> again = files_in(back.path);
        ASSERT_EQ(again.size(), levels.size());
        // A Quake level that closes its demo (length 1, the view angles, a
        // disconnect) comes back without that block when a level of a
        // later file follows it in the join.
        size_t closed = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            Bytes level = levels[names[i]];
            // Four bytes of length, three four-byte view angles and one message byte: 4 + 12 + 1 =
            // 17. The length field holds 1, the size of the message alone, which is what the test
            // below reads as the bytes 1, 0, 0, 0.
            const size_t closing = 17;
            // The last name is left out of this, because the closing block at the end of the whole
            // join is kept.
            bool closes = c.joined == "all.dem" && i + 1 < names.size() && level.size() > closing + 3 &&
                          level.back() == 2 && level[level.size() - closing] == 1 &&
                          level[level.size() - closing + 1] == 0 && level[level.size() - closing + 2] == 0 &&
                          level[level.size() - closing + 3] == 0;
            if (closes) {
                level.resize(level.size() - closing);
                ++closed;
            }
            EXPECT_EQ(first_difference(again[names[i]], level), "") << names[i];
        }
        // Makes sure that the demos used really exercise the dropped block, as otherwise the loop
        // above could pass without ever meeting one.
        if (c.joined == "all.dem") {
            EXPECT_GE(closed, 1u) << "no level file closed its demo";
        }
    }
}

}  // namespace
