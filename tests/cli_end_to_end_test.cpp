// The command line, run through the real binary in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sample_demo.h"
#include "scratch.h"

namespace {

// The whole text expected from a run with no argument, -h, --help or /?. It is compared character
// by character, so a change to the program's help, even to its line breaks or indents, must be
// made here as well.
const std::string USAGE = BANNER +
    "Usage:  DORVANEL [options] <filename>...\n"
    "\n"
    "Splits Quake 1 or 2 demo files into individual level demos.\n"
    "Also adds extra effects to the output demo.\n"
    "Output files are named the same as the map file.\n"
    "\nOptions:\n"
    "  -t turn on level time in bottom right corner\n"
    "  -s<n> turn on slow motion where n is the number of times to\n"
    "    duplicate each frame.\n"
    "  -o <folder> write the level demos into <folder>, made if missing\n"
    "  -i list each demo's levels with their times; writes no file\n"
    "  -j <n> split up to n demos at once (default: one for each core; four\n"
    "    when the demos are small and their level files are written)\n"
    "  --json print one JSON document instead of this text\n"
    "  --no-progress show no progress line on the terminal during long runs\n"
    "  --dump print one demo as an editable listing; writes no file\n"
    "  --build write the demo each listing describes (run.dm2.txt gives run.dm2)\n"
    "  --levels <list> write only these levels of each demo (2, 1,3, 2-4, 3-)\n"
    "  --join <file> write every level written into the one demo <file>,\n"
    "    whose split gives them back (not for -s, nor damaged Quake demos)\n"
    "  --from <time> each level written starts at this time of its clock\n"
    "    (75.5, 1:15.5, 1:01:15.5; -10 counts back from the level's end)\n"
    "  --to <time> each level written ends at this time of its clock\n"
    "  -h, -?, --help print this text\n"
    "  --version print the version number\n"
    "\nSeveral demos may be given; each is split in turn.\n"
    "A name beginning with / is a path when it exists or holds another /.\n";

// Follows "Error opening file: " with an empty name when the arguments hold options but no input.
// "/x.dem" ends here too, although x.dem exists, because its only slash is the leading one and it
// is taken as an option.
const std::string NO_INPUT =
    "No demo was named: give one or more .dem, .dm2, .gz, .zip or .dz files; dorvanel --help lists the options.\n";

// One run of the program and what must come of it. The rows fill the fields by position, so a new
// field belongs at the end or every row has to change. `out` is the complete output, not a part to
// search for.
struct CliCase {
    const char* label;
    std::vector<std::string> files;  // created empty in the scratch directory; "name/" makes a folder
    std::vector<std::string> args;
    int status;
    std::string out;
};

// Runs each row in a directory of its own and checks three things: the exit status, the exact
// output, and that the number of files is unchanged. None of these rows may write a level file,
// since their demos are empty or the run stops early.
TEST(CommandLine, StatusAndOutput) {
    // Neighbouring rows pin the order of the checks: x.txt gives status 1 while it is missing but
    // 4 once it exists, so existence is tested before the extension. An empty demo still ends with
    // status 0, and the "Locating levels..." line is expected for the .dem names but not for the
    // .dm2 ones.
    const std::vector<CliCase> cases = {
        {"no argument", {}, {}, 0, USAGE},
        {"-h", {}, {"-h"}, 0, USAGE},
        {"--help beside a path", {"x.dem"}, {"x.dem", "--help"}, 0, USAGE},
        {"/?", {}, {"/?"}, 0, USAGE},
        {"options only", {}, {"-t"}, 1, BANNER + "Error opening file: \n" + NO_INPUT},
        {"missing file", {}, {"nothere.dem"}, 1, BANNER + "Error opening file: nothere.dem\nnothere.dem: there is no such file.\n"},
        {"missing file, wrong extension", {}, {"x.txt"}, 1, BANNER + "Error opening file: x.txt\nx.txt: there is no such file.\n"},
        {"wrong extension", {"x.txt"}, {"x.txt"}, 4, BANNER + "File must be a .dem or .dm2\n"},
        {"two-character name", {"em"}, {"em"}, 4, BANNER + "File must be a .dem or .dm2\n"},
        // The files are empty: read as demos, they hold no level.
        {"upper-case DEM", {"DEMO.DEM"}, {"DEMO.DEM"}, 0, BANNER + "Locating levels...\nNo level found.\n"},
        {"no dot before dem", {"mydem"}, {"mydem"}, 0, BANNER + "Locating levels...\nNo level found.\n"},
        {"a name that is only dem", {"dem"}, {"dem"}, 0, BANNER + "Locating levels...\nNo level found.\n"},
        {"a name that is only DM2", {"DM2"}, {"DM2"}, 0, BANNER + "No level found.\n"},
        {"x.Dm2 goes to the Quake 2 side", {"x.Dm2"}, {"x.Dm2"}, 0, BANNER + "No level found.\n"},
        {"a leading / without another is an option", {"x.dem"}, {"/x.dem"}, 1, BANNER + "Error opening file: \n" + NO_INPUT},
        {"--version", {}, {"--version"}, 0, VERSION_LINE},
        {"a folder named like a demo", {"d.dem/"}, {"d.dem"}, 1,
         BANNER + "Error opening file: d.dem\nd.dem is a folder, and holds no demo.\n"},
        {"info mode of a missing file says no more than why", {}, {"-i", "nothere.dem"}, 1,
         BANNER + "Error opening file: nothere.dem\nnothere.dem: there is no such file.\n"},
        {"a .dm2 folder", {"d.dm2/"}, {"d.dm2"}, 1, BANNER + "Error opening file: d.dm2\nd.dm2 is a folder, and holds no demo.\n"},
        {"-o without a folder", {"x.dem"}, {"x.dem", "-o"}, 1, BANNER + "Option -o needs a folder name.\n"},
        {"-o naming a file", {"x.dem", "out"}, {"-o", "out", "x.dem"}, 1,
         BANNER + "Output folder is not a folder: out\n"},
        {"-o whose parent is missing, before any input", {"x.dem"}, {"-o", "no/such", "x.dem"}, 1,
         BANNER + "Cannot create output folder: no/such\nno/such: its parent folder no does not exist; -o makes one folder, "
                  "not a path of them.\n"},
    };
    for (const CliCase& c : cases) {
        // All rows share one test and a failed EXPECT does not end the loop, so the label is what
        // tells which row a failure belongs to.
        SCOPED_TRACE(c.label);
        // Declared inside the loop because rows reuse names: x.txt must be absent for one row and
        // present for the next.
        ScratchDir dir;
        // Folders are left out of this count, to match files_in: the "d.dem/" row makes one folder
        // and expects 0 files.
        size_t plain_files = 0;
        for (const std::string& name : c.files) {
            // back() needs a name of at least one character, so an empty string must not be put in
            // `files`.
            if (name.back() == '/') {
                std::filesystem::create_directory(dir.file(name));
            } else {
                write_file(dir.file(name), {});
                ++plain_files;
            }
        }
        // The arguments hold relative names and the messages repeat them as given, so the expected
        // text does not depend on where the scratch directory lies.
        RunResult r = run_dorvanel_in(dir.path, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Nothing beyond the files we made is ever left behind here.
        EXPECT_EQ(files_in(dir.path).size(), plain_files);
    }
}

// A `--` option that is not ours, or lacks its value, stops the run before
// any input is read: no file is written, and the line names the option.
// The '=' forms are the same options.
TEST(CommandLine, LongOptionsAreChecked) {
    // `first_line` is the entire output when the status is not 0, and just the opening line
    // otherwise. `files` is compared as an ordered list, so its names must stand in the order
    // files_in yields them.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        std::string first_line;
        std::vector<std::string> files;  // left in the folder beside the input
    } cases[] = {
        {"a misspelt option", {"--jason", "two.dem"}, 1, "Unknown option --jason; dorvanel --help lists the options.", {}},
        {"a near miss whose value looks like an input", {"--level", "2", "two.dem"}, 1,
         "Unknown option --level; dorvanel --help lists the options.", {}},
        {"a misspelt '=' form", {"--frm=1", "two.dem"}, 1, "Unknown option --frm; dorvanel --help lists the options.", {}},
        {"a value missing at the end", {"two.dem", "--levels"}, 1,
         "Option --levels needs a value; dorvanel --help lists the options.", {}},
        {"a value given to a flag", {"--dump=yes", "two.dem"}, 1,
         "Option --dump takes no value; dorvanel --help lists the options.", {}},
        {"a fault wins over --help", {"--help", "--hlep"}, 1, "Unknown option --hlep; dorvanel --help lists the options.", {}},
        {"single-letter leniency stays", {"-x", "-timer", "two.dem"}, 0, "Dorvanel Version 1.01", {"e1m1.dem", "e1m2.dem"}},
        {"--levels=2", {"--levels=2", "two.dem"}, 0, "Dorvanel Version 1.01", {"e1m2.dem"}},
        {"--levels 2", {"--levels", "2", "two.dem"}, 0, "Dorvanel Version 1.01", {"e1m2.dem"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        // A real demo with two levels, e1m1 and e1m2: had a faulty option not stopped the run,
        // level files would show up in the folder. An empty demo could not prove that.
        write_file(dir.file("two.dem"), two_level_sample_demo());
        RunResult r = run_dorvanel_in(dir.path, c.args);
        EXPECT_EQ(r.status, c.status);
        // Output without a newline is compared whole, since find then gives npos and substr takes
        // everything. The full output is printed on failure because the first line alone seldom
        // explains it.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.first_line) << r.out;
        // A refused run prints its one line and nothing else, not even the banner. Successful runs
        // print more, which is not checked here.
        if (c.status != 0) {
            EXPECT_EQ(r.out, c.first_line + "\n");
        }
        std::vector<std::string> left;
        for (const auto& [name, bytes] : files_in(dir.path)) {
            // The input was put there by the test itself. What remains shows whether the option
            // took effect: both levels for "-x -timer", e1m2.dem alone for "--levels=2".
            if (name != "two.dem") left.push_back(name);
        }
        EXPECT_EQ(left, c.files);
    }
}

// With --json the fault is the document's error.
TEST(CommandLine, LongOptionFaultAsJson) {
    ScratchDir dir;
    // No input is created or named, as the fault is found before one is needed. "inputs" is
    // therefore an empty list.
    RunResult r = run_dorvanel_in(dir.path, {"--json", "--jason"});
    EXPECT_EQ(r.status, 1);
    // Layout counts as well as content: one space of indent, a closing newline, and no banner,
    // which would keep the output from parsing as JSON.
    EXPECT_EQ(r.out, "{\n \"version\": 1,\n \"inputs\": [],\n \"error\": \"Unknown option --jason; dorvanel --help "
                     "lists the options.\"\n}\n");
}

// A folder given as an input names the demos in it, a few and how many
// more, so that the user can give them.
TEST(CommandLine, AFolderNamesTheDemosInIt) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("demos"));
    // Created out of alphabetical order, so that the sorted names in the message cannot come from
    // the order of creation. notes.txt is the one file that must not be counted.
    for (const char* name : {"e.dm2", "a.dem", "notes.txt", "c.dem.gz", "b.zip", "d.DEM"}) write_file(dir.file(std::string("demos/") + name), {});
    RunResult r = run_dorvanel_in(dir.path, {"demos"});
    EXPECT_EQ(r.status, 1);
    // Five of the six files are demos: three are named and 5 - 3 = 2 are counted. Those two are
    // d.DEM and e.dm2, so the count also proves that an upper-case extension is recognised.
    EXPECT_EQ(r.out, BANNER + "Error opening file: demos\ndemos is a folder; name the demos in it: demos/a.dem, "
                              "demos/b.zip, demos/c.dem.gz and 2 more.\n");
}

}  // namespace
