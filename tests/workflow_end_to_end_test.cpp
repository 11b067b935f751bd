// How the tool is run over collections: absolute paths, several inputs in one
// run, an output folder, runs in parallel in one folder, stale and foreign
// temporary files, and a run stopped by a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "quake2_builder.h"
#include "quake2_random.h"
#include "quake_expect.h"
#include "quake_messages_builder.h"
#include "scratch.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quake_fixture::level;

// A Quake demo with one level per map, each of `play_blocks` blocks.
Bytes quake_demo(const std::vector<std::string>& maps, int play_blocks = 3) {
    // Text comes first and levels after it, because a Quake demo opens with one line of text
    // holding the CD track. That line stands once for the whole demo, so two maps give one "-1"
    // line and then two levels. A map named twice in `maps` gives two levels on the same map,
    // which the tests of numbered names rely on.
    ByteBuilder demo;
    demo.chars("-1\n");
    for (const std::string& map : maps) level(demo, "Title of " + map, "maps/" + map + ".bsp", play_blocks);
    return demo.bytes;
}

// A Quake 2 demo with one level per map, each of `frames` game frames.
Bytes quake2_demo(const std::vector<std::string>& maps, int frames = 5, int protocol = 34) {
    ByteBuilder demo;
    // The frame number runs on from one level to the next instead of starting again at 1. With two
    // maps and five frames each, the first level holds frames 1 to 5 and the second 6 to 10.
    int server_frame = 1;
    for (const std::string& map : maps) {
        // Each level opens with one block that holds both the server data and the map name, and
        // its game frames follow in blocks of their own. The protocol defaults to 34; tests that
        // want a refused demo pass another number.
        q2::block(demo, q2::concat({q2::server_data("Level " + map, protocol, 0), q2::map_config(map + ".bsp")}));
        for (int i = 0; i < frames; ++i) q2::block(demo, q2::game_frame(server_frame++));
    }
    return demo.bytes;
}

// What a run on `input` alone, in a folder of its own, prints and leaves
// beside it.
struct Alone {
    // The text in here still begins with the banner. A test that puts several of these outputs
    // together has to pass each through after_banner first.
    RunResult result;
    std::map<std::string, Bytes> files;  // the input left out
};

// Gives the reference most tests here compare with: the same bytes under the same file name, split
// in a fresh folder that is gone on return. The options go before the input's name. Only regular
// files directly in the folder are collected, so with an output folder among the options its level
// files would not show up in `files`.
Alone run_alone(const std::string& name, const Bytes& input, const std::vector<std::string>& options = {}) {
    ScratchDir dir;
    write_file(dir.file(name), input);
    std::vector<std::string> args = options;
    args.push_back(name);
    Alone alone;
    alone.result = run_dorvanel_in(dir.path, args);
    alone.files = files_in(dir.path);
    alone.files.erase(name);
    return alone;
}

// Text that does not begin with the banner comes back unchanged, so a run that lost its banner
// shows up as a difference in the caller's comparison. Text shorter than the banner is handled the
// same way, since compare stops at the end of the string.
std::string after_banner(const std::string& out) {
    return out.compare(0, BANNER.size(), BANNER) == 0 ? out.substr(BANNER.size()) : out;
}

// Compares the names first, as two sets, so that a failure lists file names instead of their
// contents. Contents are then compared for the names present on both sides; a name found on one
// side alone has already failed the set comparison. Every check is an EXPECT, so one call reports
// all the files that differ.
void expect_same_files(const std::map<std::string, Bytes>& actual, const std::map<std::string, Bytes>& expected) {
    std::set<std::string> actual_names;
    std::set<std::string> expected_names;
    for (const auto& entry : actual) actual_names.insert(entry.first);
    for (const auto& entry : expected) expected_names.insert(entry.first);
    EXPECT_EQ(actual_names, expected_names);
    for (const auto& [name, bytes] : expected) {
        auto found = actual.find(name);
        if (found != actual.end()) {
            EXPECT_EQ(first_difference(found->second, bytes), "") << name;
        }
    }
}

// The input lies in "home" while the run is started in "work". The level files have to appear in
// "work", the current directory, and the printed text has to equal that of a run given the bare
// name, so the path may not show in it.
TEST(Workflow, AbsolutePathsAreInputs) {
    struct Case {
        const char* name;
        Bytes demo;
    } cases[] = {{"run.dem", quake_demo({"e1m1", "e1m2"})}, {"run.dm2", quake2_demo({"q2dm1", "q2dm2"})},
                 // A first directory whose name begins with 'h' is no help request.
                 {"h.dm2", quake2_demo({"base1"})}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Alone alone = run_alone(c.name, c.demo);
        ScratchDir dir;
        fs::create_directory(dir.file("home"));
        fs::create_directory(dir.file("work"));
        write_file(dir.file(std::string("home/") + c.name), c.demo);
        std::string absolute = fs::absolute(dir.file(std::string("home/") + c.name)).string();
        // Makes sure the case tests what it claims: the argument must begin with '/', a character
        // that can also introduce an option, as "/o" does in the output folder test.
        ASSERT_EQ(absolute[0], '/');
        RunResult r = run_dorvanel_in(dir.file("work"), {absolute});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, alone.result.out);
        expect_same_files(files_in(dir.file("work")), alone.files);
    }
}

TEST(Workflow, SeveralInputsAreEachSplitAsIfAlone) {
    const std::map<std::string, Bytes> inputs = {
        {"a.dem", quake_demo({"e1m1", "e1m2"})},
        {"b.dm2", quake2_demo({"q2dm1", "q2dm2"})},
        {"c.dem", quake_demo({"e2m1"})},
        {"refused.dm2", quake2_demo({"old"}, 2, 25)},
        {"notes.txt", as_bytes("not a demo")},
    };
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;  // of the first input that failed, 0 when none did
        std::string summary;  // the run's last line
    } cases[] = {
        {"two good inputs of both formats", {"a.dem", "b.dm2"}, 0, "Summary: 2 inputs, 4 level files written.\n"},
        {"a missing input comes first among the failures", {"a.dem", "missing.dm2", "b.dm2", "notes.txt"}, 1,
         "Summary: 4 inputs, 4 level files written; failed: missing.dm2, notes.txt.\n"},
        {"a wrong extension first, then a missing input", {"notes.txt", "c.dem", "nothere.dem"}, 4,
         "Summary: 3 inputs, 1 level file written; failed: notes.txt, nothere.dem.\n"},
        {"a refused protocol between good inputs", {"-t", "c.dem", "refused.dm2", "b.dm2"}, 3,
         "Summary: 3 inputs, 3 level files written; failed: refused.dm2.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        for (const auto& [name, bytes] : inputs) write_file(dir.file(name), bytes);
        std::vector<std::string> options;
        std::vector<std::string> names;
        for (const std::string& arg : c.args) (arg[0] == '-' ? options : names).push_back(arg);

        std::string expected_out = BANNER;
        std::map<std::string, Bytes> expected_files = inputs;
        for (size_t i = 0; i < names.size(); ++i) {
            expected_out += "Input " + std::to_string(i + 1) + " of " + std::to_string(names.size()) + ": " +
                            names[i] + "\n";
            if (inputs.count(names[i]) == 0) {
                expected_out += "Error opening file: " + names[i] + "\n" + names[i] + ": there is no such file.\n";
                continue;
            }
            Alone alone = run_alone(names[i], inputs.at(names[i]), options);
            expected_out += after_banner(alone.result.out);
            expected_files.insert(alone.files.begin(), alone.files.end());
        }
        expected_out += c.summary;
        RunResult r = run_dorvanel_in(dir.path, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, expected_out);
        expect_same_files(files_in(dir.path), expected_files);
    }
}

// Each input holds a single level, and the table says under which name that level must end up. A
// name already used by an earlier level of the run, or belonging to any input of the run, is
// passed over for the next number. This includes an input that comes later: a.dem's e1m1 becomes
// e1m1_1.dem because e1m1.dem is still to be read.
TEST(Workflow, LevelsOfOneRunNeverReplaceEachOtherOrAnInput) {
    struct Case {
        const char* label;
        std::map<std::string, Bytes> inputs;
        std::vector<std::string> args;
        std::map<std::string, std::string> level_files;  // level file to the input and level it holds
    };
    // The two demos on e1m1 differ in length, 2 blocks against 4, so level files that ended up
    // under each other's names would be noticed.
    Bytes e1m1_a = quake_demo({"e1m1"}, 2);
    Bytes e1m1_b = quake_demo({"e1m1"}, 4);
    Bytes e1m2 = quake_demo({"e1m2"}, 3);
    const std::vector<Case> cases = {
        {"two Quake inputs on one map", {{"a.dem", e1m1_a}, {"b.dem", e1m1_b}}, {"a.dem", "b.dem"},
         {{"e1m1.dem", "a.dem"}, {"e1m1_1.dem", "b.dem"}}},
        {"a later input's level on the name of an earlier input",
         {{"e1m1.dem", e1m2}, {"b.dem", e1m1_b}}, {"e1m1.dem", "b.dem"},
         {{"e1m2.dem", "e1m1.dem"}, {"e1m1_1.dem", "b.dem"}}},
        {"an earlier input's level on the name of a later input",
         {{"a.dem", e1m1_a}, {"e1m1.dem", e1m2}}, {"a.dem", "e1m1.dem"},
         {{"e1m1_1.dem", "a.dem"}, {"e1m2.dem", "e1m1.dem"}}},
        {"two Quake 2 inputs on one map", {{"a.dm2", quake2_demo({"q2dm1"}, 2)}, {"b.dm2", quake2_demo({"q2dm1"}, 3)}},
         {"a.dm2", "b.dm2"}, {{"q2dm1.dm2", "a.dm2"}, {"q2dm1_1.dm2", "b.dm2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        for (const auto& [name, bytes] : c.inputs) write_file(dir.file(name), bytes);
        RunResult r = run_dorvanel_in(dir.path, c.args);
        EXPECT_EQ(r.status, 0);
        // The inputs are expected back byte for byte, so a level written over one of them fails
        // the comparison below even when all the names are right.
        std::map<std::string, Bytes> expected = c.inputs;
        for (const auto& [file, input] : c.level_files) {
            Alone alone = run_alone(input, c.inputs.at(input));
            // The reference run may give the level another name than the shared run does: b.dem
            // alone writes e1m1.dem, while here it must be e1m1_1.dem. Its contents are therefore
            // taken by position, which needs exactly one level file.
            ASSERT_EQ(alone.files.size(), 1u);
            expected[file] = alone.files.begin()->second;
        }
        expect_same_files(files_in(dir.path), expected);
    }
}

TEST(Workflow, AnOutputFolderTakesEveryLevelFile) {
    const Bytes hostile_quake = quake_demo({"../../escape", "sub/dir", "con"});
    const Bytes hostile_quake2 = quake2_demo({"../../escape", "C:x", "aux"});
    struct Case {
        const char* label;
        std::string input;
        Bytes demo;
        std::vector<std::string> args;  // the input goes last
        std::string folder;             // where the level files go
        std::vector<std::string> present;  // files made in the folder before the run
    } cases[] = {
        {"a new folder, Quake", "in.dem", quake_demo({"e1m1", "e1m2"}), {"-o", "out"}, "out", {}},
        {"a new folder, Quake 2, joined to the option", "in.dm2", quake2_demo({"q2dm1", "q2dm2"}), {"-oout"}, "out",
         {}},
        {"an existing folder with a trailing separator", "in.dm2", quake2_demo({"q2dm1"}), {"-o", "out/"}, "out",
         {"keep.txt"}},
        {"a nested folder whose parent exists", "in.dem", quake_demo({"e1m3"}), {"/o", "out/levels"},
         "out/levels", {}},
        {"hostile Quake map names stay inside", "in.dem", hostile_quake, {"-o", "out"}, "out", {}},
        {"hostile Quake 2 map names stay inside", "in.dm2", hostile_quake2, {"-o", "out"}, "out", {}},
        {"Quake 2 never replaces a file in the folder", "in.dm2", quake2_demo({"q2dm1"}), {"-o", "out"}, "out",
         {"q2dm1.dm2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir.file(c.input), c.demo);
        std::map<std::string, Bytes> expected;
        if (!c.present.empty() || c.folder == "out/levels") fs::create_directory(dir.file("out"));
        for (const std::string& name : c.present) {
            write_file(dir.file(c.folder + "/" + name), as_bytes("was here"));
            expected[name] = as_bytes("was here");
        }
        // The level files are those of a run in the folder itself, beside
        // what was there.
        ScratchDir reference;
        write_file(reference.file(c.input), c.demo);
        for (const std::string& name : c.present) write_file(reference.file(name), as_bytes("was here"));
        RunResult alone = run_dorvanel_in(reference.path, {c.input});
        for (const auto& [name, bytes] : files_in(reference.path)) {
            if (name != c.input) expected[name] = bytes;
        }

        std::vector<std::string> args = c.args;
        args.push_back(c.input);
        RunResult r = run_dorvanel_in(dir.path, args);
        EXPECT_EQ(r.status, alone.status);
        expect_same_files(files_in(dir.file(c.folder)), expected);
        // Nothing beside the input in the current directory.
        EXPECT_EQ(files_in(dir.path).size(), 1u);
        // Both splits name the files they write: with their folder now.
        std::string with_folder = alone.out;
        for (size_t at = with_folder.find("Writing demo to: "); at != std::string::npos;
             at = with_folder.find("Writing demo to: ", at + 1)) {
            with_folder.insert(at + 17, c.folder + "/");
        }
        EXPECT_EQ(r.out, with_folder);
    }
}

// The input has the very name its first level would get in the folder. Three files are expected:
// the untouched input, the first level as e1m1_1.dem and the second as e1m2.dem.
TEST(Workflow, AnInputInsideTheOutputFolderIsNeverReplaced) {
    ScratchDir dir;
    fs::create_directory(dir.file("out"));
    Bytes demo = quake_demo({"e1m1", "e1m2"});
    write_file(dir.file("out/e1m1.dem"), demo);
    RunResult r = run_dorvanel_in(dir.path, {"-o", "out", "out/e1m1.dem"});
    EXPECT_EQ(r.status, 0);
    std::map<std::string, Bytes> files = files_in(dir.file("out"));
    EXPECT_TRUE(files["e1m1.dem"] == demo);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files.count("e1m1_1.dem"), 1u);
    EXPECT_EQ(files.count("e1m2.dem"), 1u);
}

// The real demos whose level files have names no other of them has, so
// that parallel runs on them in one folder cannot meet on a name.
std::vector<std::pair<std::string, Bytes>> real_demos_with_their_own_names(size_t wanted) {
    std::vector<std::pair<std::string, Bytes>> chosen;
    // Without the folder of real demos the list is simply empty and the test does not fail; the
    // caller fills the places with generated demos.
    if (!real_demos_missing().empty()) return chosen;
    std::set<std::string> names_taken;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(real_demos_dir())) paths.push_back(entry.path());
    // A directory is listed in no particular order. Sorting makes the choice of demos the same on
    // every run over the same folder.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& path : paths) {
        std::string extension = path.extension().string();
        if (extension != ".dem" && extension != ".dm2") continue;
        // Demos get neutral names, numbered by how many have been chosen so far. When a demo is
        // rejected, the next candidate takes its number, so the names stay consecutive: real0,
        // real1 and so on.
        std::string name = "real" + std::to_string(chosen.size()) + extension;
        Bytes bytes = read_file(path.string());
        Alone alone = run_alone(name, bytes);
        // A demo that yields no level file counts as a clash and is passed over, since a parallel
        // run on it would prove nothing. Otherwise one shared level name is enough to reject it,
        // and names are marked as taken only after the whole demo has been accepted.
        bool clash = alone.files.empty();
        for (const auto& entry : alone.files) clash = clash || names_taken.count(entry.first) != 0;
        if (clash) continue;
        for (const auto& entry : alone.files) names_taken.insert(entry.first);
        chosen.push_back({name, bytes});
        if (chosen.size() == wanted) break;
    }
    return chosen;
}

TEST(Workflow, ParallelRunsInOneFolderLoseNothing) {
    constexpr size_t RUNS = 8;
    // Generated demos large enough for the runs to overlap, each on maps of
    // its own; real ones where the folder is there.
    std::vector<std::pair<std::string, Bytes>> inputs = real_demos_with_their_own_names(RUNS / 2);
    // The condition looks at the size of the list while i numbers the generated demos. With four
    // real demos the rest are p0 to p3, without any they are p0 to p7, alternating between Quake
    // and Quake 2.
    for (size_t i = 0; inputs.size() < RUNS; ++i) {
        std::string tag = "p" + std::to_string(i);
        if (i % 2 == 0) {
            inputs.push_back({tag + ".dem", quake_demo({tag + "a", tag + "b", tag + "c"}, 20000)});
        } else {
            inputs.push_back({tag + ".dm2", quake2_demo({tag + "a", tag + "b", tag + "c"}, 8000)});
        }
    }
    std::map<std::string, Bytes> expected;
    std::vector<std::string> expected_out;
    for (const auto& [name, bytes] : inputs) {
        Alone alone = run_alone(name, bytes);
        ASSERT_EQ(alone.result.status, 0) << name;
        // Kept in the order of `inputs`, because the loop over the runs finds the expected text
        // for run i at index i.
        expected_out.push_back(alone.result.out);
        // All the references go into one map. This works because the level names of different
        // inputs do not overlap; with an overlap insert would keep the first file, and the
        // comparison would no longer describe a run on its own.
        expected.insert(alone.files.begin(), alone.files.end());
        expected[name] = bytes;
    }
    // Whether the runs get in each other's way depends on timing, so the same set is run three
    // times, each in a fresh folder.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchDir dir;
        for (const auto& [name, bytes] : inputs) write_file(dir.file(name), bytes);
        std::vector<StartedRun> runs;
        // Every run is started before the first is waited for, or they would not overlap. Each
        // prints into a file of its own, so a run does not stall while the test is waiting for
        // another.
        for (const auto& input : inputs) runs.push_back(start_dorvanel_in(dir.path, {input.first}));
        for (size_t i = 0; i < runs.size(); ++i) {
            RunResult r = finish_dorvanel(runs[i]);
            // Wine under load now and then fails to start a program at all
            // (status 1, nothing printed, nothing written): it runs again.
            if (testing_windows_build() && r.status != 0 && r.out.empty()) r = run_dorvanel_in(dir.path, {inputs[i].first});
            EXPECT_EQ(r.status, 0) << inputs[i].first;
            EXPECT_EQ(r.out, expected_out[i]) << inputs[i].first;
        }
        expect_same_files(files_in(dir.path), expected);
    }
}

TEST(Workflow, TemporaryFilesOfOthersAreTakenOverOnlyWhenLeftByADeadRun) {
    enum What { STALE_FILE, FOLDER, LINK, HELD_BY_A_LIVE_RUN, HARD_LINK_TO_INPUT, READ_ONLY };
    struct Case {
        const char* label;
        What what;
    } cases[] = {
        {"a demo.tmp left by a run that died is taken over", STALE_FILE},
        {"a folder named demo.tmp is left alone", FOLDER},
        {"a link named demo.tmp is never followed", LINK},
        {"a demo.tmp a live run holds is never touched", HELD_BY_A_LIVE_RUN},
        {"a demo.tmp that is another name of the input is never emptied", HARD_LINK_TO_INPUT},
        {"a read-only demo.tmp (a level a run could not name) is kept", READ_ONLY},
    };
    // Alone, and after an input of no level, one input after another and
    // side by side: beside it, the input that writes the levels has as
    // often as not a worker of its own, which begins its search for a free
    // temporary name past demo.tmp; the run is tried a few times.
    ByteBuilder no_level;
    no_level.chars("-1\n");
    for (int i = 0; i < 20000; ++i) quake_fixture::block(no_level, qmsg::bare(1));
    const std::vector<std::vector<std::string>> runs = {{}, {"-j1", "none.dem"}, {"-j2", "none.dem"}};
    for (const char* input : {"in.dem", "in.dm2"}) {
        for (const std::vector<std::string>& before : runs) {
            Bytes demo = std::string(input).ends_with("dem") ? quake_demo({"e1m1", "e1m2"}) : quake2_demo({"q2dm1", "q2dm2"});
            std::vector<std::string> args = before;
            args.push_back(input);
            ScratchDir reference;
            if (!before.empty()) write_file(reference.file("none.dem"), no_level.bytes);
            write_file(reference.file(input), demo);
            Alone alone;
            alone.result = run_dorvanel_in(reference.path, args);
            alone.files = files_in(reference.path);
            alone.files.erase(input);
            bool side_by_side = !before.empty() && before[0] == "-j2";
            for (const Case& c : cases) {
                for (int attempt = 0; attempt < (side_by_side && c.what == STALE_FILE ? 8 : 1); ++attempt) {
                    SCOPED_TRACE(std::string(input) + " " + (before.empty() ? "" : before[0]) + ": " + c.label);
                    if ((c.what == LINK || c.what == HELD_BY_A_LIVE_RUN || c.what == HARD_LINK_TO_INPUT) &&
                        testing_windows_build()) {
                        // Links and the lock a live POSIX run holds have no Windows
                        // counterpart here; the parallel runs cover Windows.
                        continue;
                    }
                    ScratchDir dir;
                    write_file(dir.file(input), demo);
                    if (!before.empty()) write_file(dir.file("none.dem"), no_level.bytes);
                    std::map<std::string, Bytes> expected = alone.files;
                    expected[input] = demo;
                    ScratchDir elsewhere;
                    int held = -1;
                    if (c.what == STALE_FILE) write_file(dir.file("demo.tmp"), as_bytes("left by a run that died"));
                    if (c.what == FOLDER) fs::create_directory(dir.file("demo.tmp"));
                    if (c.what == LINK) {
                        write_file(elsewhere.file("target"), as_bytes("not ours"));
                        fs::create_symlink(elsewhere.file("target"), dir.file("demo.tmp"));
                    }
                    if (c.what == HELD_BY_A_LIVE_RUN) {
                        write_file(dir.file("demo.tmp"), as_bytes("a live run's level"));
                        held = open(dir.file("demo.tmp").c_str(), O_RDWR);
                        ASSERT_GE(held, 0);
                        ASSERT_EQ(flock(held, LOCK_EX), 0);
                        expected["demo.tmp"] = as_bytes("a live run's level");
                    }
                    if (c.what == HARD_LINK_TO_INPUT) {
                        ASSERT_EQ(link(dir.file(input).c_str(), dir.file("demo.tmp").c_str()), 0);
                        expected["demo.tmp"] = demo;
                    }
                    if (c.what == READ_ONLY) {
                        write_file(dir.file("demo.tmp"), as_bytes("a level nobody could name"));
                        ASSERT_EQ(chmod(dir.file("demo.tmp").c_str(), 0444), 0);
                        expected["demo.tmp"] = as_bytes("a level nobody could name");
                    }
                    RunResult r = run_dorvanel_in(dir.path, args);
                    if (held >= 0) close(held);
                    EXPECT_EQ(r.status, alone.result.status);
                    EXPECT_EQ(r.out, alone.result.out);
                    std::map<std::string, Bytes> files = files_in(dir.path);
                    if (c.what == LINK) {
                        EXPECT_TRUE(fs::is_symlink(dir.file("demo.tmp")));
                        EXPECT_TRUE(read_file(elsewhere.file("target")) == as_bytes("not ours"));
                        files.erase("demo.tmp");
                    }
                    if (c.what == FOLDER) {
                        EXPECT_TRUE(fs::is_directory(dir.file("demo.tmp")));
                    }
                    expect_same_files(files, expected);
                }
            }
        }
    }
}

TEST(Workflow, NamesInAnyScript) {
    // Map names are bytes elsewhere; on Windows, whose names are UTF-16, a
    // byte that is no part of valid UTF-8 becomes '_'.
    bool windows = testing_windows_build();
    struct Case {
        const char* label;
        std::string input;
        Bytes demo;
        std::string folder;
        std::vector<std::string> files;
    } cases[] = {
        {"Quake 2, Japanese names everywhere", "デモ.dm2", quake2_demo({"記録マップ"}), "出力", {"記録マップ.dm2"}},
        {"Quake, a Polish folder and Greek map", "Łukasz.dem", quake_demo({"χάρτης"}), "Łukasz", {"χάρτης.dem"}},
        {"Quake, a Latin-1 map name", "demo.dem", quake_demo({"caf\xE9"}), "out",
         {windows ? "caf_.dem" : "caf\xE9.dem"}},
        {"Quake 2, an emoji folder", "run.dm2", quake2_demo({"q2dm1"}), "🎮", {"q2dm1.dm2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        write_file(dir.file(c.input), c.demo);
        // The folder does not exist yet, so its name goes through folder creation as well as
        // through the paths of the files written in it.
        RunResult r = run_dorvanel_in(dir.path, {"-o", c.folder, c.input});
        EXPECT_EQ(r.status, 0) << r.out;
        std::map<std::string, Bytes> files = files_in(dir.file(c.folder));
        std::vector<std::string> names;
        for (const auto& entry : files) names.push_back(entry.first);
        EXPECT_EQ(names, c.files);
        // For Quake the printed path is checked too. It must hold the bytes of the file name as
        // they are on disk, so on a POSIX system the Latin-1 case expects the single byte E9 in
        // the output.
        if (c.input.ends_with(".dem")) {
            EXPECT_NE(r.out.find("Writing demo to: " + c.folder + "/" + c.files[0] + "\n"), std::string::npos) << r.out;
        }
    }
}

TEST(Workflow, TheWindowsBuildExpandsWildcards) {
    if (!testing_windows_build()) GTEST_SKIP() << "elsewhere the shell expands wildcards";
    ScratchDir dir;
    std::map<std::string, Bytes> inputs = {
        {"a.dm2", quake2_demo({"ma"})}, {"B.dm2", quake2_demo({"mb"})}, {"c.dem", quake_demo({"mc"})}};
    for (const auto& [name, bytes] : inputs) write_file(dir.file(name), bytes);
    fs::create_directory(dir.file("sub"));
    fs::create_directory(dir.file("sub/folder.dem"));
    write_file(dir.file("sub/d.dem"), quake_demo({"md"}));
    RunResult r = run_dorvanel_in(dir.path, {"*.dm2", "sub\\*.dem", "none*.dem"});
    EXPECT_EQ(r.status, 1);
    // Sorted by name regardless of case; the folder is left out; a pattern
    // that matches nothing is an input that cannot be opened.
    std::string out = BANNER;
    std::vector<std::pair<std::string, std::string>> parts = {
        {"a.dm2", "a.dm2"}, {"B.dm2", "B.dm2"}, {"sub\\d.dem", "d.dem"}};
    for (size_t i = 0; i < parts.size(); ++i) {
        out += "Input " + std::to_string(i + 1) + " of 4: " + parts[i].first + "\n";
        Bytes bytes = parts[i].second == "d.dem" ? read_file(dir.file("sub/d.dem")) : inputs.at(parts[i].second);
        out += after_banner(run_alone(parts[i].second, bytes).result.out);
    }
    out += "Input 4 of 4: none*.dem\nError opening file: none*.dem\nnone*.dem: there is no such file.\n"
           "Summary: 4 inputs, 3 level files written; failed: none*.dem.\n";
    EXPECT_EQ(r.out, out);
    std::map<std::string, Bytes> files = files_in(dir.path);
    for (const char* level_file : {"ma.dm2", "mb.dm2", "md.dem"}) EXPECT_EQ(files.count(level_file), 1u) << level_file;
}

// Writes all of `bytes` to `fd`, which blocks while the reader is behind.
bool write_all(int fd, const Bytes& bytes) {
    // write may take just a part of what it is given, as it does on a pipe, so `done` counts what
    // has gone and the rest is offered again. A write that fails or takes nothing ends the
    // function with false.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits (up to 10 s) until the process `pid` keeps SIGTERM blocked, as the
// tool does from its first steps on, so that a signal sent now is its stop
// request and not the default death of a process still starting (slow
// under a sanitizer on a busy machine).
bool wait_for_stop_requests_taken(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
        if (status == nullptr) return true;  // no /proc: the timing alone
        char line[256];
        unsigned long long blocked = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::sscanf(line, "SigBlk: %llx", &blocked) == 1) found = true;
        }
        std::fclose(status);
        // SigBlk is a hexadecimal mask in which signal n is bit n - 1; SIGTERM is 15, so the test
        // is for bit 14, 0x4000. A status file without that line also ends the wait with true,
        // since waiting longer would tell nothing.
        if (!found || (blocked & (1ull << (SIGTERM - 1))) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Looks every 10 ms for up to 10 seconds, and false means the file did not turn up. It checks the
// name alone, so the callers compare the contents after the run has ended.
bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
        if (file_present(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Workflow, AnInterruptedRunKeepsItsCompletedLevelsAndRemovesItsTemporaryFile) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    }
    struct Case {
        const char* input;
        Bytes first_level;   // completed once the second level's start is read
        Bytes second_level;  // the level being written when the signal comes
        std::string first_file;
        bool reports_level_under_way;  // Quake reports a level once it is complete
    };
    // More than a reading chunk after the second level's start, so that the
    // first level is complete before the run waits on the pipe.
    Bytes quake = quake_demo({"e1m1", "e1m2"}, 30000);
    std::vector<int64_t> starts = level_starts(quake);
    ASSERT_EQ(starts.size(), 2u);
    Bytes quake2_first = quake2_demo({"q2dm1"}, 2000);
    Bytes quake2_second = quake2_demo({"q2dm2"}, 8000);
    Case cases[] = {
        {"in.dem", Bytes(quake.begin(), quake.begin() + starts[1]), Bytes(quake.begin() + starts[1], quake.end()),
         "e1m1.dem", false},
        {"in.dm2", quake2_first, quake2_second, "q2dm1.dm2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Bytes whole = c.first_level;
        whole.insert(whole.end(), c.second_level.begin(), c.second_level.end());
        Alone alone = run_alone(c.input, whole);
        ASSERT_EQ(alone.files.count(c.first_file), 1u);

        ScratchDir dir;
        ASSERT_EQ(mkfifo(dir.file(c.input).c_str(), 0600), 0);
        fs::create_directory(dir.file("demo.tmp"));
        for (int signal_number : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
            StartedRun run = start_dorvanel_in(dir.path, {c.input});
            int pipe = open(dir.file(c.input).c_str(), O_WRONLY);
            ASSERT_GE(pipe, 0);
            ASSERT_TRUE(write_all(pipe, whole));
            // The pipe stays open: the run waits for more, the second
            // level under way in its temporary file: "demo.tmp" is a
            // folder here, so the run's own name is taken.
            ASSERT_TRUE(wait_for_file(dir.file(c.first_file)));
            ASSERT_TRUE(wait_for_file(dir.file("demo-" + std::to_string(run.pid) + ".tmp")));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(run.pid, signal_number);
            RunResult r = finish_dorvanel(run);
            close(pipe);
            EXPECT_EQ(r.status, 130);
            std::string last_line = "Interrupted; the levels completed before it are kept.\n";
            ASSERT_GE(r.out.size(), last_line.size());
            EXPECT_EQ(r.out.substr(r.out.size() - last_line.size()), last_line);
            std::map<std::string, Bytes> files = files_in(dir.path);
            EXPECT_EQ(files.size(), 1u);  // no temporary file, no unfinished level
            EXPECT_TRUE(fs::is_directory(dir.file("demo.tmp"))) << "left alone";
            EXPECT_EQ(first_difference(files[c.first_file], alone.files[c.first_file]), "");
            fs::remove(dir.file(c.first_file));
        }
        // The report: the level under way, when it is listed, is marked as
        // cut short, in the JSON and in info mode's table.
        for (const char* report : {"--json", "-i"}) {
            SCOPED_TRACE(report);
            StartedRun run = start_dorvanel_in(dir.path, {report, c.input});
            int pipe = open(dir.file(c.input).c_str(), O_WRONLY);
            ASSERT_GE(pipe, 0);
            ASSERT_TRUE(write_all(pipe, whole));
            // The first level is named once the second has begun.
            if (std::string(report) == "--json") {
                ASSERT_TRUE(wait_for_file(dir.file(c.first_file)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(run.pid, SIGTERM);
            RunResult r = finish_dorvanel(run);
            close(pipe);
            EXPECT_EQ(r.status, 130);
            fs::remove(dir.file(c.first_file));
            const std::string cut_short = "      cut short: the input was not read to the level's end\n";
            if (std::string(report) == "-i") {
                size_t at = r.out.find(cut_short);
                EXPECT_EQ(at != std::string::npos, c.reports_level_under_way) << r.out;
                if (at != std::string::npos) {
                    EXPECT_NE(r.out.rfind("\n    2 ", at), std::string::npos) << "under the second level's row";
                    EXPECT_EQ(r.out.find(cut_short, at + 1), std::string::npos) << r.out;
                }
                continue;
            }
            json out = json::parse(r.out, nullptr, false);
            ASSERT_FALSE(out.is_discarded()) << r.out;
            const json& levels = out["inputs"][0]["levels"];
            ASSERT_EQ(levels.size(), c.reports_level_under_way ? 2u : 1u) << r.out;
            EXPECT_FALSE(levels[0].contains("complete")) << "the first level is complete";
            if (c.reports_level_under_way) {
                EXPECT_EQ(levels[1]["complete"], false);
            }
        }
    }
}

// True once the started run has ended, within `seconds`; the run is left
// to finish_dorvanel to be waited for.
bool ends_within(const StartedRun& run, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Workflow, TheFirstSignalStopsARunWaitingForAFifosWriter) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    }
    // Opening a FIFO waits until something opens it for writing: the stop
    // must end that wait as it ends a read.
    struct Case {
        const char* input;
        std::vector<std::string> options;
        int signal_number;
    } cases[] = {
        {"p.dm2", {}, SIGINT},
        {"p.dm2", {}, SIGTERM},
        {"p.dem", {"-i"}, SIGINT},
        {"p.dm2.gz", {"-i"}, SIGTERM},
        {"p.dem", {"--dump"}, SIGTERM},
        {"p.zip", {}, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + (c.options.empty() ? "" : " " + c.options[0]) +
                     (c.signal_number == SIGINT ? ", SIGINT" : ", SIGTERM"));
        ScratchDir dir;
        ASSERT_EQ(mkfifo(dir.file(c.input).c_str(), 0600), 0);
        std::vector<std::string> args = c.options;
        args.push_back(c.input);
        StartedRun run = start_dorvanel_in(dir.path, args);
        ASSERT_TRUE(wait_for_stop_requests_taken(run.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the open
        kill(run.pid, c.signal_number);
        bool ended = ends_within(run, 5.0);
        if (!ended) kill(run.pid, SIGKILL);
        RunResult r = finish_dorvanel(run);
        ASSERT_TRUE(ended) << "the first signal was lost";
        EXPECT_EQ(r.status, 130);
        if (c.options == std::vector<std::string>{"--dump"}) {
            EXPECT_EQ(r.out, "") << "a listing goes to standard output: nothing of one was begun";
        } else {
            std::string last_line = "Interrupted; the levels completed before it are kept.\n";
            ASSERT_GE(r.out.size(), last_line.size()) << r.out;
            EXPECT_EQ(r.out.substr(r.out.size() - last_line.size()), last_line);
            EXPECT_EQ(r.out.find("Error opening file"), std::string::npos) << r.out;
        }
        std::map<std::string, Bytes> files = files_in(dir.path);
        EXPECT_TRUE(files.empty()) << "no file is left but the FIFO";
    }
}

TEST(Workflow, SignalsThatComeTogetherStopTheRunOnceWithItsOutputWhole) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    }
    // GNU timeout, a terminal and a service manager signal the process and
    // then its whole group: two signals, a moment apart.
    Bytes first = quake2_demo({"q2dm1"}, 2000);
    Bytes second = quake2_demo({"q2dm2"}, 8000);
    Bytes whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    Alone alone = run_alone("in.dm2", whole);
    ASSERT_EQ(alone.files.count("q2dm1.dm2"), 1u);
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::vector<int> signals;
    } cases[] = {
        {"console text, INT then TERM", {}, {SIGINT, SIGTERM}},
        {"JSON, INT twice", {"--json"}, {SIGINT, SIGINT}},
        {"JSON, INT three times", {"--json"}, {SIGINT, SIGINT, SIGINT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        ASSERT_EQ(mkfifo(dir.file("in.dm2").c_str(), 0600), 0);
        std::vector<std::string> args = c.options;
        args.push_back("in.dm2");
        StartedRun run = start_dorvanel_in(dir.path, args);
        int pipe = open(dir.file("in.dm2").c_str(), O_WRONLY);
        ASSERT_GE(pipe, 0);
        ASSERT_TRUE(write_all(pipe, whole));
        ASSERT_TRUE(wait_for_file(dir.file("q2dm1.dm2")));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int signal_number : c.signals) {
            kill(run.pid, signal_number);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        RunResult r = finish_dorvanel(run);
        close(pipe);
        EXPECT_EQ(r.status, 130);
        const std::string stop_line = "Interrupted; the levels completed before it are kept.";
        if (c.options.empty()) {
            // Every line printed before the stop, the second level's
            // opening included, then the stop's own.
            ASSERT_GT(r.out.size(), stop_line.size() + 1);
            std::string before = r.out.substr(0, r.out.size() - stop_line.size() - 1);
            EXPECT_EQ(r.out.substr(before.size()), stop_line + "\n");
            EXPECT_EQ(alone.result.out.rfind(before, 0), 0u) << r.out;
            EXPECT_NE(before.find("Demo mapname: q2dm2.bsp\n"), std::string::npos) << r.out;
        } else {
            json report = json::parse(r.out, nullptr, false);
            ASSERT_FALSE(report.is_discarded()) << r.out;
            const json& input = report["inputs"][0];
            EXPECT_EQ(input["status"], 130);
            json stop_note = {{"code", "interrupted"}, {"text", stop_line}};
            EXPECT_EQ(input["notes"], json::array({stop_note}));
            ASSERT_EQ(input["levels"].size(), 2u) << "the level under way is listed, with no file";
            EXPECT_EQ(input["levels"][0]["file"], "q2dm1.dm2");
            EXPECT_TRUE(input["levels"][1]["file"].is_null());
        }
        std::map<std::string, Bytes> files = files_in(dir.path);
        files.erase("in.dm2");
        ASSERT_EQ(files.size(), 1u) << "no temporary file, no unfinished level";
        EXPECT_EQ(first_difference(files["q2dm1.dm2"], alone.files["q2dm1.dm2"]), "");
    }
}

// Runs the binary in `dir` with standard output on `out_fd`, standard
// error into a file; returns the exit status and what went to the error
// stream.
RunResult run_with_standard_output(const std::string& dir, const std::vector<std::string>& args, int out_fd) {
    // The error text goes to the parent of `dir`, so it is not counted among the level files.
    // Callers therefore pass a subfolder of a scratch folder of their own.
    std::string error_path = dir + "/../stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int error_fd = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (error_fd < 0 || dup2(out_fd, 1) < 0 || dup2(error_fd, 2) < 0) _exit(127);
        // The binary is started directly, without the runner that start_dorvanel_in puts first, so
        // a test using this has to skip the Windows build.
        std::vector<char*> argv = {const_cast<char*>(DORVANEL_BINARY)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(DORVANEL_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Bytes error = read_file(error_path);
    // `out` holds the standard error text here, unlike in the results of the other helpers;
    // standard output went to the descriptor the caller gave.
    result.out.assign(error.begin(), error.end());
    std::remove(error_path.c_str());
    return result;
}

// The split must complete with every level file in place, although nothing it prints arrives. The
// loss shows in two ways, status 5 and one line on standard error. Because the whole error text is
// compared, a message for each failed write would fail the test.
TEST(Workflow, AnUnwritableStandardOutputNeitherStopsNorKillsTheSplit) {
    if (testing_windows_build()) GTEST_SKIP() << "pipes and devices the POSIX way";
    std::vector<std::string> maps;
    for (int i = 0; i < 300; ++i) maps.push_back("m" + std::to_string(i));
    const std::string said = "dorvanel: standard output could not be written; what the run printed there is "
                             "incomplete.\n";
    for (const char* input : {"many.dem", "many.dm2"}) {
        Bytes demo = std::string(input).ends_with("dem") ? quake_demo(maps) : quake2_demo(maps, 3);
        Alone alone = run_alone(input, demo);
        for (const char* where : {"closed pipe", "full device"}) {
            for (bool json_report : {false, true}) {
                SCOPED_TRACE(std::string(input) + ", " + where + (json_report ? ", --json" : ""));
                ScratchDir parent;
                fs::create_directory(parent.file("run"));
                std::string run_dir = parent.file("run");
                write_file(run_dir + "/" + input, demo);
                int out_fd = -1;
                int ends[2] = {-1, -1};
                if (std::string(where) == "closed pipe") {
                    ASSERT_EQ(pipe(ends), 0);
                    close(ends[0]);  // nobody reads: the first write fails
                    out_fd = ends[1];
                } else {
                    // Writes to this device fail with "no space left", so the error comes as a
                    // plain return value. A write to a pipe without a reader can also raise
                    // SIGPIPE, which would kill a process that leaves it at its default.
                    out_fd = open("/dev/full", O_WRONLY);
                    if (out_fd < 0) GTEST_SKIP() << "no /dev/full here";
                }
                std::vector<std::string> args;
                if (json_report) args.push_back("--json");
                args.push_back(input);
                RunResult r = run_with_standard_output(run_dir, args, out_fd);
                close(out_fd);
                EXPECT_EQ(r.status, 5);
                EXPECT_EQ(r.out, said);
                std::map<std::string, Bytes> files = files_in(run_dir);
                files.erase(input);
                expect_same_files(files, alone.files);
            }
        }
    }
}

TEST(Workflow, ASignalStopsSlowMotionBetweenRepeats) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    }
    // A hundred million repeats of each frame: gigabytes, unless the stop
    // is looked at between them.
    ScratchDir dir;
    write_file(dir.file("in.dm2"), quake2_demo({"q2dm1"}, 3));
    StartedRun run = start_dorvanel_in(dir.path, {"-s100000000", "in.dm2"});
    std::string temp = dir.file("demo.tmp");
    bool growing = false;
    for (int i = 0; i < 1000 && !growing; ++i) {
        std::error_code error;
        // When the file is not there yet, file_size returns the largest possible number, which is
        // above the limit as well. Without the test of `error` the loop would end before the run
        // had written anything.
        growing = fs::file_size(temp, error) > 1000000 && !error;
        if (!growing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(growing) << "the repeats never got going";
    auto signalled = std::chrono::steady_clock::now();
    kill(run.pid, SIGTERM);
    RunResult r = finish_dorvanel(run);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_EQ(r.status, 130);
    EXPECT_LT(seconds, 5.0) << "the run went on repeating";
    const std::string last_line = "Interrupted; the levels completed before it are kept.\n";
    ASSERT_GE(r.out.size(), last_line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last_line.size()), last_line);
    // The demo has one level and it was under way, so no level file may be left either.
    std::map<std::string, Bytes> files = files_in(dir.path);
    files.erase("in.dm2");
    EXPECT_TRUE(files.empty()) << "the level under way is dropped, its temporary file removed";
}

// Splitting inputs side by side gives what one after another gives: the
// same files with the same names (Quake's one name a run, and no input ever
// replaced, settle in input order), the same console text, JSON and status.
TEST(Workflow, InputsSideBySideGiveTheRunOfOneAfterAnother) {
    Bytes refused;
    {
        ByteBuilder demo;
        q2::block(demo, q2::concat({q2::server_data("Old", 99, 0), q2::map_config("old.bsp")}));
        q2::block(demo, q2::game_frame(1));
        refused = demo.bytes;
    }
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"a.dm2", quake2_demo({"base1", "base2"}, 40)},
        {"b.dm2", quake2_demo({"base1"}, 300)},
        {"c.dem", quake_demo({"e1m1", "e1m2"}, 200)},
        {"d.dem", quake_demo({"e1m1"})},
        {"missing.dem", {}},
        {"refused.dm2", refused},
        {"e1m2.dem", quake_demo({"e1m3", "e1m2"})},  // a level name of c.dem, and an input
        {"notes.txt", as_bytes("not a demo")},
        {"f.dm2", quake2_demo({"base2", "base1", "base1"}, 7)},
        {"g.dem", quake_demo({"e1m2", "e1m1"}, 50)},
        // Not there when the run begins, but level files of b.dm2 and d.dem
        // by the time one input after another comes to them.
        {"base1_1.dm2", {}},
        {"e1m1_1.dem", {}},
    };
    std::vector<std::vector<std::string>> option_sets = {
        {}, {"--json"}, {"-i"}, {"-i", "--json"}, {"-t", "-s1", "-o", "out"},
    };
    for (const std::vector<std::string>& options : option_sets) {
        std::string label;
        for (const std::string& option : options) label += option + " ";
        SCOPED_TRACE(label);
        RunResult results[2];
        std::map<std::string, Bytes> files[2];
        const char* jobs[2] = {"-j1", "-j8"};
        for (int run = 0; run < 2; ++run) {
            ScratchDir dir;
            std::vector<std::string> args = options;
            args.push_back(jobs[run]);
            for (const auto& [name, bytes] : inputs) {
                if (!bytes.empty()) write_file(dir.file(name), bytes);
                args.push_back(name);
            }
            results[run] = run_dorvanel_in(dir.path, args);
            files[run] = files_in(dir.path);
            if (fs::is_directory(dir.file("out"))) {
                for (const auto& [name, bytes] : files_in(dir.file("out"))) files[run]["out/" + name] = bytes;
            }
        }
        EXPECT_EQ(results[1].status, results[0].status);
        EXPECT_EQ(results[1].out, results[0].out);
        expect_same_files(files[1], files[0]);
        EXPECT_EQ(results[0].status, 1) << "the first input that failed: the missing one";
    }
    // The names a run of one input after another gives, by hand: b's base1
    // after a's, d's e1m1 after c's, c's e1m2 beside the input e1m2.dem.
    ScratchDir dir;
    std::vector<std::string> args = {"-j8"};
    for (const auto& [name, bytes] : inputs) {
        if (!bytes.empty()) write_file(dir.file(name), bytes);
        args.push_back(name);
    }
    run_dorvanel_in(dir.path, args);
    std::map<std::string, Bytes> left = files_in(dir.path);
    for (const char* name : {"base1.dm2", "base2.dm2", "base1_1.dm2", "base2_1.dm2", "base1_2.dm2", "base1_3.dm2",
                             "e1m1.dem", "e1m2_1.dem", "e1m1_1.dem", "e1m3.dem", "e1m2_2.dem", "e1m2_3.dem",
                             "e1m1_2.dem"}) {
        EXPECT_EQ(left.count(name), 1u) << name;
    }
    EXPECT_EQ(left["e1m2.dem"], inputs[6].second) << "an input is never replaced";
}

// A collection larger than one machine: the run over a list of inputs is
// independent per input, so xargs -P (or GNU parallel, across machines)
// drives it in pieces. With every level's name unique, the files are those
// of one run.
TEST(Workflow, XargsSplitsAFolderAsOneRunDoes) {
    if (testing_windows_build()) GTEST_SKIP() << "xargs is a POSIX tool";
    if (std::system("command -v xargs >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xargs here";
    ScratchDir one_run;
    ScratchDir by_xargs;
    fs::create_directory(by_xargs.file("in"));
    std::vector<std::string> args = {"-o", "out"};
    for (int i = 0; i < 240; ++i) {
        // The number is part of the map name, so no two demos share a level name. With shared
        // names the numbering would depend on which run of xargs came first.
        std::string map = "m" + std::to_string(i);
        bool quake = i % 2 == 0;
        std::string name = "demo" + std::to_string(i) + (quake ? ".dem" : ".dm2");
        Bytes demo = quake ? quake_demo({map + "a", map + "b"}) : quake2_demo({map + "a", map + "b"});
        write_file(one_run.file(name), demo);
        write_file(by_xargs.file("in/" + name), demo);
        args.push_back(name);
    }
    RunResult whole = run_dorvanel_in(one_run.path, args);
    ASSERT_EQ(whole.status, 0);
    // 240 names at 30 a run make eight runs, all allowed at once and all writing to the same
    // "out", which none of them can count on finding there. The cd puts that folder inside the
    // scratch folder.
    std::string command = "cd '" + by_xargs.path + "' && ls in/* | xargs -P 8 -n 30 '" + DORVANEL_BINARY +
                          "' -o out >/dev/null";
    // xargs itself ends with a status other than 0 when one of its runs fails, so this covers all
    // eight.
    ASSERT_EQ(std::system(command.c_str()), 0);
    expect_same_files(files_in(by_xargs.file("out")), files_in(one_run.file("out")));
    // 240 demos of two levels each. The count rules out that both folders agree because both lack
    // the same files.
    EXPECT_EQ(files_in(one_run.file("out")).size(), 480u);
}

// On Windows the stop is a Ctrl+C typed in the program's console (Wine
// passes no POSIX signal on to a Windows program as one; it binds the
// console to the test's pseudo-terminal).
TEST(Workflow, AStopEndsEveryInputSideBySide) {
    if (testing_windows_build()) REQUIRE_TERMINALS();
    // Eight inputs of three levels, each frame repeated fifty thousand
    // times: the inputs are under way when the signal comes.
    ScratchDir dir;
    std::vector<std::string> args = {"-j8", "-s50000"};
    std::map<std::string, Bytes> alone;  // every input's level files, split alone
    for (int i = 0; i < 8; ++i) {
        std::string name = "in" + std::to_string(i) + ".dm2";
        std::vector<std::string> maps;
        for (int level = 0; level < 3; ++level) maps.push_back("m" + std::to_string(i) + "_" + std::to_string(level));
        Bytes demo = quake2_demo(maps, 5);
        write_file(dir.file(name), demo);
        args.push_back(name);
        for (auto& [level, bytes] : run_alone(name, demo, {"-s50000"}).files) alone[level] = std::move(bytes);
    }
    RunResult r;
    if (testing_windows_build()) {
        ScratchDir output;
        TerminalRun run;
        ASSERT_TRUE(start_in_terminal(run, dir.path, dorvanel_command(args), output.file("out.txt")));
        ASSERT_TRUE(wait_for_file(dir.file("m0_0.dm2")));
        ASSERT_EQ(write(run.master, "\x03", 1), 1);
        ASSERT_TRUE(wait_for_end(run, 60)) << "still running after Ctrl+C";
        r.status = run.status;
        r.out = fold_line_ends(as_text(read_file(output.file("out.txt"))));
    } else {
        StartedRun run = start_dorvanel_in(dir.path, args);
        ASSERT_TRUE(wait_for_file(dir.file("m0_0.dm2")));
        kill(run.pid, SIGINT);
        r = finish_dorvanel(run);
    }
    EXPECT_EQ(r.status, 130);
    const std::string last_line = "Interrupted; the levels completed before it are kept.\n";
    ASSERT_GE(r.out.size(), last_line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last_line.size()), last_line);
    size_t levels = 0;
    for (const auto& [name, bytes] : files_in(dir.path)) {
        if (name.ends_with(".tmp")) ADD_FAILURE() << "a temporary file is left: " << name;
        if (name.rfind("in", 0) == 0) continue;
        // Each level file left is whole, as its input alone gives it.
        ASSERT_EQ(alone.count(name), 1u) << name;
        EXPECT_EQ(first_difference(bytes, alone[name]), "") << name;
        ++levels;
    }
    EXPECT_GE(levels, 1u);
    EXPECT_LT(levels, alone.size()) << "the stop came after the run's end";
}

// An input split side by side after one that a stop ends names no file,
// even one it completed before the stop: its levels wait for their turn to
// be named, which a stopped input never gives.
TEST(Workflow, AnInputAfterAStoppedOneNamesNoFile) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    }
    struct Case {
        const char* second;
        Bytes demo;
    } cases[] = {
        {"second.dm2", quake2_demo({"q2dm1", "q2dm2"})},
        {"second.dem", quake_demo({"e1m1", "e1m2"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        ScratchDir dir;
        ASSERT_EQ(mkfifo(dir.file("first.dm2").c_str(), 0600), 0);
        write_file(dir.file(c.second), c.demo);
        StartedRun run = start_dorvanel_in(dir.path, {"-j2", "first.dm2", c.second});
        // The first input waits on its pipe; the second is split meanwhile
        // and waits to name its levels.
        int pipe = open(dir.file("first.dm2").c_str(), O_WRONLY);
        ASSERT_GE(pipe, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(run.pid, SIGTERM);
        RunResult r = finish_dorvanel(run);
        close(pipe);
        EXPECT_EQ(r.status, 130);
        EXPECT_EQ(r.out, BANNER + "Input 1 of 2: first.dm2\nInterrupted; the levels completed before it are kept.\n");
        std::map<std::string, Bytes> files = files_in(dir.path);
        files.erase(c.second);
        EXPECT_TRUE(files.empty()) << files.begin()->first;
    }
}

// A stop that comes once every input split side by side is done, while the
// run still prints what they said (its standard output not read yet),
// leaves the run whole: the status, text and files of the run without it,
// as one input after another gives; never a status of 130 without the line
// that says the run was stopped.
TEST(Workflow, AStopAfterEveryInputIsDoneLeavesTheRunWhole) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    }
    // Each input says more than a pipe holds.
    std::map<std::string, Bytes> demos;
    for (const char* input : {"a", "b"}) {
        std::vector<std::string> maps;
        for (int i = 0; i < 2000; ++i) maps.push_back(input + std::to_string(i));
        demos[std::string(input) + ".dm2"] = quake2_demo(maps, 1);
    }
    ScratchDir whole;
    for (const auto& [name, bytes] : demos) write_file(whole.file(name), bytes);
    RunResult unstopped = run_dorvanel_in(whole.path, {"-j2", "a.dm2", "b.dm2"});
    ASSERT_EQ(unstopped.status, 0);

    ScratchDir dir;
    for (const auto& [name, bytes] : demos) write_file(dir.file(name), bytes);
    int ends[2] = {-1, -1};
    pid_t pid = start_dorvanel_on_pipe(dir.path, {"-j2", "a.dm2", "b.dm2"}, ends[0]);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_stop_requests_taken(pid));
    // The second input's last level named: both inputs are done, and the
    // run waits on the pipe with the first one's text.
    bool done = wait_for_file(dir.file("b1999.dm2"));
    kill(pid, SIGTERM);
    std::string out;
    char buffer[65536];
    ssize_t got;
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(done) << "the second input was never done";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(first_difference(as_bytes(out), as_bytes(unstopped.out)), "");
    std::map<std::string, Bytes> files = files_in(dir.path);
    std::map<std::string, Bytes> expected = files_in(whole.path);
    EXPECT_EQ(files.size(), expected.size());
    EXPECT_TRUE(files == expected);
}

// The number of temporary files in `dir`.
size_t temporary_files(const std::string& dir) {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        if (entry.path().extension() == ".tmp") ++count;
    }
    return count;
}

// True when the process `pid` (held) has `path` open at a position short
// of its end: a read of it is under way. Read from /proc.
bool reading_short_of_end(pid_t pid, const std::string& path) {
    std::error_code error;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    uintmax_t size = fs::file_size(path, error);
    if (error) return false;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::error_code link_error;
        if (fs::read_symlink(entry.path(), link_error) != fs::path(path)) continue;
        std::string info = as_text(read_file("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                             entry.path().filename().string()));
        unsigned long long position = 0;
        if (std::sscanf(info.c_str(), "pos: %llu", &position) == 1 && position < size) return true;
    }
    return false;
}

// A cut reads its level whole once the split has written it, block after
// block: a stop ends it at its next block, and the level it was cutting
// leaves no file.
TEST(Workflow, AStopEndsTheCutOfALevel) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    }
    // A Quake level of 50 MB whose cut to its first 5 seconds reads on
    // through the rest, and a Quake 2 level of 10 MB, shaped as recorded,
    // cut to all but its first second.
    ByteBuilder quake;
    quake.chars("-1\n");
    level(quake, "Long", "maps/e1m1.bsp", 0);
    for (int i = 0; i < 2000000; ++i) {
        float seconds = static_cast<float>(i) / 100;
        uint32_t bits;
        std::memcpy(&bits, &seconds, sizeof bits);
        quake_fixture::block(quake, ByteBuilder().u8(7).le32(bits).u8(1).u8(1).u8(1).u8(1).bytes);
    }
    struct Case {
        const char* input;
        Bytes demo;
        const char* option;
        const char* time;
    } cases[] = {
        {"long.dem", quake.bytes, "--to", "5"},
        {"long.dm2", q2::RandomDemoMaker(31).make_recording(1, 150000).file, "--from", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        bool caught = false;
        // The stop must come while the cut reads the level: the run is held
        // once the cut's own temporary file is there beside the level's and
        // the level is open short of its end, and tried again when by then
        // the read was over.
        for (int attempt = 0; attempt < 10 && !caught; ++attempt) {
            ScratchDir dir;
            write_file(dir.file(c.input), c.demo);
            StartedRun run = start_dorvanel_in(dir.path, {c.option, c.time, c.input});
            auto cut_under_way = [&] {
                return temporary_files(dir.path) == 2 && reading_short_of_end(run.pid, dir.file("demo.tmp"));
            };
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!cut_under_way() && std::chrono::steady_clock::now() < until) {
            }
            kill(run.pid, SIGSTOP);
            caught = cut_under_way();
            kill(run.pid, SIGTERM);
            kill(run.pid, SIGCONT);
            RunResult r = finish_dorvanel(run);
            if (!caught) continue;
            EXPECT_EQ(r.status, 130);
            const std::string last_line = "Interrupted; the levels completed before it are kept.\n";
            ASSERT_GE(r.out.size(), last_line.size());
            EXPECT_EQ(r.out.substr(r.out.size() - last_line.size()), last_line);
            std::map<std::string, Bytes> files = files_in(dir.path);
            files.erase(c.input);
            EXPECT_TRUE(files.empty()) << "the level under cut or a temporary file is left: " << files.begin()->first;
        }
        EXPECT_TRUE(caught) << "the cut was never seen under way";
    }
}

// A stop while standard output is a pipe its reader has not caught up
// with: the writes waiting on the pipe go on after the signal, so the
// report stays one whole document; and a Quake report pass stops at its
// next level rather than after all of them.
TEST(Workflow, AStopKeepsTheReportWholeOnASlowPipe) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    }
    std::vector<std::string> maps;
    for (int i = 0; i < 4000; ++i) maps.push_back("m" + std::to_string(i));
    ByteBuilder quake;
    quake.chars("-1\n");
    for (int i = 0; i < 200000; ++i) level(quake, "T", "maps/e1m1.bsp", 1);
    struct Case {
        const char* name;
        Bytes demo;
        int reader_delay_ms;  // before the test reads the pipe at all
        int signal_after_ms;
    } cases[] = {
        {"many.dm2", quake2_demo(maps, 1), 600, 200},
        {"many.dem", quake.bytes, 0, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(dir.file(c.name), c.demo);
        int ends[2] = {-1, -1};
        pid_t pid = start_dorvanel_on_pipe(dir.path, {"-i", "--json", c.name}, ends[0]);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_for_stop_requests_taken(pid));
        std::string out;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.reader_delay_ms));
            char buffer[65536];
            ssize_t got;
            while ((got = read(ends[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(c.signal_after_ms));
        auto signalled = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        reader.join();
        close(ends[0]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 130);
        json report = json::parse(out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << out.size() << " bytes, not one document";
        const json& input = report["inputs"][0];
        EXPECT_EQ(input["status"], 130);
        EXPECT_EQ(input["notes"].back()["text"], "Interrupted; the levels completed before it are kept.");
        EXPECT_EQ(input["notes"].back()["code"], "interrupted");
        size_t all = std::string(c.name).ends_with(".dm2") ? maps.size() : 200000;
        EXPECT_LT(input["levels"].size(), all) << "the run went on to the end";
        EXPECT_LT(seconds, c.reader_delay_ms / 1000.0 + 2.0);
        for (size_t i = 0; i < input["levels"].size(); i += 97) EXPECT_EQ(input["levels"][i]["index"], i + 1);
    }
}

// A run held by a write to a standard output nobody reads cannot stop at
// its next block; a second signal, later than the first by more than the
// half second that makes them one, ends it at once, its temporary file
// removed.
TEST(Workflow, ALaterSecondSignalEndsARunHeldByItsOutputAndLeavesNoTemporaryFile) {
    if (testing_windows_build()) {
        GTEST_SKIP() << "Wine passes no POSIX signal on to a Windows program as Ctrl+C";
    }
#if defined(__SANITIZE_THREAD__)
    // The run ends with its threads still running, one held in a write.
    // In the ThreadSanitizer build that exit reports them as leaked and was
    // seen to take longer than the test waits; the plain and the
    // AddressSanitizer builds are tested.
    GTEST_SKIP() << "the ThreadSanitizer build's exit with a thread held in a write is not timed here";
#endif
    std::vector<std::string> maps;
    for (int i = 0; i < 4000; ++i) maps.push_back("m" + std::to_string(i));
    struct Case {
        const char* name;
        Bytes demo;
    } cases[] = {
        {"many.dm2", quake2_demo(maps, 1)},
        {"many.dem", quake_demo(maps, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool held = false;
        // The run must be held with a level under way, its temporary file
        // there; where the pipe's filling stops it between two levels
        // instead, it is tried again.
        for (int attempt = 0; attempt < 8 && !held; ++attempt) {
            ScratchDir dir;
            write_file(dir.file(c.name), c.demo);
            int ends[2] = {-1, -1};
            pid_t pid = start_dorvanel_on_pipe(dir.path, {c.name}, ends[0]);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(wait_for_stop_requests_taken(pid));
            // The pipe fills and the run waits on it.
            int waiting = 0;
            for (int i = 0; i < 1000 && waiting < 32768; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (ioctl(ends[0], FIONREAD, &waiting) != 0) waiting = 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            held = waiting >= 32768 && temporary_files(dir.path) > 0;
            if (!held) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                close(ends[0]);
                continue;
            }
            kill(pid, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            kill(pid, SIGTERM);
            bool ended = false;
            int status = 0;
            for (int i = 0; i < 300 && !ended; ++i) {
                ended = waitpid(pid, &status, WNOHANG) == pid;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            close(ends[0]);
            EXPECT_TRUE(ended) << "the second signal did not end the run";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);
            EXPECT_EQ(temporary_files(dir.path), 0u);
        }
        EXPECT_TRUE(held) << "the run was never held with a level under way";
    }
}

TEST(Workflow, AnIgnoredInterruptStaysIgnored) {
    if (testing_windows_build()) GTEST_SKIP() << "POSIX signal dispositions only";
    ScratchDir dir;
    Bytes demo = quake2_demo({"q2dm1", "q2dm2"});
    Alone alone = run_alone("in.dm2", demo);
    ASSERT_EQ(mkfifo(dir.file("in.dm2").c_str(), 0600), 0);
    // As a shell starts a background job: SIGINT ignored, inherited so.
    struct sigaction ignore = {};
    struct sigaction saved = {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored through fork and exec, so it is set in the test's process
    // just before the start. It is put back right after, when the child already has its own copy,
    // so that the test program itself can be interrupted again.
    sigaction(SIGINT, &ignore, &saved);
    StartedRun run = start_dorvanel_in(dir.path, {"in.dm2"});
    sigaction(SIGINT, &saved, nullptr);
    int pipe = open(dir.file("in.dm2").c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    ASSERT_TRUE(write_all(pipe, demo));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(run.pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Closing the pipe is the end of the input. The run must reach it and finish normally, which
    // shows that the signal sent before had no effect.
    close(pipe);
    RunResult r = finish_dorvanel(run);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, alone.result.out);
    std::map<std::string, Bytes> files = files_in(dir.path);
    files.erase("in.dm2");
    expect_same_files(files, alone.files);
}

TEST(Workflow, ClosedStandardStreamsNeverLandInALevelFile) {
    if (testing_windows_build()) GTEST_SKIP() << "descriptors are closed the POSIX way";
    // As a cron job or a service manager may start it: no standard input or
    // output. The files the run opens must not take their descriptors.
    std::vector<std::string> maps;
    for (int i = 0; i < 300; ++i) maps.push_back("m" + std::to_string(i));
    for (const char* input : {"many.dem", "many.dm2"}) {
        SCOPED_TRACE(input);
        Bytes demo = std::string(input).ends_with("dem") ? quake_demo(maps) : quake2_demo(maps, 3);
        Alone alone = run_alone(input, demo);
        ScratchDir dir;
        write_file(dir.file(input), demo);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(127);
            // An open takes the lowest free descriptor, so with 0 and 1 closed the next files
            // opened would get those numbers. Text printed to descriptor 1 would then end up
            // inside a demo or level file, and the comparison below would show it.
            close(0);
            close(1);
            execl(DORVANEL_BINARY, DORVANEL_BINARY, input, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A closed standard output counts as success here, in contrast to one that is open but
        // fails, where status 5 is expected.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::map<std::string, Bytes> files = files_in(dir.path);
        files.erase(input);
        expect_same_files(files, alone.files);
    }
}

TEST(Workflow, DemoTextReachesTheConsoleInCaretNotation) {
    ByteBuilder demo;
    q2::block(demo, q2::concat({q2::server_data("L\x1b]0;pwned\x07\x1b[31mRED\x7f", 34, 0),
                                q2::map_config("x\x1b.bsp")}));
    q2::block(demo, q2::game_frame(1));
    ScratchDir dir;
    write_file(dir.file("in.dm2"), demo.bytes);
    RunResult r = run_dorvanel_in(dir.path, {"in.dm2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    // Caret notation writes a control character as '^' and the character 64 places higher: 1B
    // gives "^[" and 07 gives "^G", while 7F becomes "^?". In "^[[31m" the second bracket is
    // therefore the demo's own. Printable characters pass unchanged.
    EXPECT_NE(r.out.find("New map found: L^[]0;pwned^G^[[31mRED^?\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Demo mapname: x^[.bsp\n"), std::string::npos) << r.out;
}

TEST(Workflow, ABlockIsDumpedOnceWhateverItsFaults) {
    // Bad temp-entity types one after another: each says its line, the
    // block's bytes are dumped with the first alone.
    ByteBuilder bad;
    // 200 messages of two bytes each, code 3 with type 0x20, which the error line prints in
    // decimal as 32. For each the parser has to report the type and carry on with the next
    // message.
    for (int i = 0; i < 200; ++i) bad.u8(3).u8(0x20);
    ByteBuilder demo;
    q2::block(demo, q2::concat({q2::server_data("L", 34, 0), q2::map_config("x.bsp")}));
    q2::block(demo, bad.bytes);
    ScratchDir dir;
    write_file(dir.file("in.dm2"), demo.bytes);
    RunResult r = run_dorvanel_in(dir.path, {"in.dm2"});
    size_t lines = 0;
    for (size_t at = r.out.find("CL_ParseTEnt: bad type=32\n"); at != std::string::npos;
         at = r.out.find("CL_ParseTEnt: bad type=32\n", at + 1)) {
        ++lines;
    }
    // The size limit that follows comes to 5400 + 1225 + 200 = 6825 characters. The 200 lines of
    // 26 characters and one dump of 1225 take 6425 of it, which leaves 400 for the rest of the
    // output, too little for a second dump.
    EXPECT_EQ(lines, 200u);
    // 400 bytes: 25 lines of 16 pairs, once.
    EXPECT_LT(r.out.size(), 200 * 27 + 25 * 49 + 200u) << "the block was dumped more than once";
    EXPECT_NE(r.out.find("03 20 03 20"), std::string::npos);
}

// Only files are ever replaced or removed: empty folders under a level's
// name or under the temporary file's are still there afterwards, and the
// level takes the next number.
TEST(Workflow, EmptyFoldersAreNeverRemoved) {
    struct Case {
        const char* input;
        Bytes demo;
        const char* level_name;
        const char* numbered;
    } cases[] = {
        {"in.dem", quake_demo({"e1m1"}), "e1m1.dem", "e1m1_1.dem"},
        {"in.dm2", quake2_demo({"q2dm1"}), "q2dm1.dm2", "q2dm1_1.dm2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Alone alone = run_alone(c.input, c.demo);
        ScratchDir dir;
        write_file(dir.file(c.input), c.demo);
        // The folders are empty on purpose: the usual calls for removing a name also delete an
        // empty folder, whereas a folder with something in it would refuse and hide the mistake.
        fs::create_directory(dir.file(c.level_name));
        fs::create_directory(dir.file("demo.tmp"));
        RunResult r = run_dorvanel_in(dir.path, {c.input});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(fs::is_directory(dir.file(c.level_name)));
        EXPECT_TRUE(fs::is_directory(dir.file("demo.tmp")));
        // The level has to carry number 1 while its contents equal those the reference run wrote
        // under the plain name. If the numbered file is not there, read_file throws and the test
        // fails.
        EXPECT_EQ(first_difference(read_file(dir.file(c.numbered)), alone.files.at(c.level_name)), "");
    }
}

// Runs of one Quake demo at once in one folder replace each other's level
// files, never torn, and leave no name a run on its own would not give.
TEST(Workflow, ParallelRunsOfOneQuakeDemoLeaveOnlyItsNames) {
    std::vector<std::string> maps;
    // Twelve levels on four maps, so every name is needed three times in one run: m0, m0_1 and
    // m0_2. This brings the numbering into play while eight runs replace each other's files.
    for (int i = 0; i < 12; ++i) maps.push_back("m" + std::to_string(i % 4));
    Bytes demo = quake_demo(maps, 3000);
    Alone alone = run_alone("in.dem", demo);
    ASSERT_EQ(alone.files.size(), 12u);
    // The contents are kept as a set because the check below asks whether a file is some whole
    // level of the demo, not which run wrote it. A file mixed from two writers would match none of
    // them.
    std::set<Bytes> levels;
    for (const auto& entry : alone.files) levels.insert(entry.second);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchDir dir;
        write_file(dir.file("in.dem"), demo);
        std::vector<StartedRun> runs;
        for (int i = 0; i < 8; ++i) runs.push_back(start_dorvanel_in(dir.path, {"in.dem"}));
        for (StartedRun& run : runs) EXPECT_EQ(finish_dorvanel(run).status, 0);
        std::map<std::string, Bytes> files = files_in(dir.path);
        files.erase("in.dem");
        std::set<std::string> names;
        for (const auto& [name, bytes] : files) {
            names.insert(name);
            EXPECT_EQ(levels.count(bytes), 1u) << name << " is no whole level";
        }
        std::set<std::string> expected_names;
        for (const auto& entry : alone.files) expected_names.insert(entry.first);
        // Equal sets of names mean that no run was pushed to a higher number by files of the
        // others, and that no temporary file is left.
        EXPECT_EQ(names, expected_names);
    }
}

}  // namespace
