// The command line, run through the real binary in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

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
    "  --dump print each demo as an editable listing; writes no file\n"
    "  --build write the demo each listing describes (run.dm2.txt gives run.dm2)\n"
    "  --levels <list> write only these levels of each demo (2, 1,3, 2-4, 3-)\n"
    "  --join <file> write every level written into the one demo <file>\n"
    "  --from <time> each level written starts at this time of its clock\n"
    "    (75.5, 1:15.5, 1:01:15.5)\n"
    "  --to <time> each level written ends at this time of its clock\n"
    "  -h, -?, --help print this text\n"
    "  --version print the version number\n"
    "\nSeveral demos may be given; each is split in turn.\n"
    "A name beginning with / is a path when it exists or holds another /.\n";

struct CliCase {
    const char* label;
    std::vector<std::string> files;  // created empty in the scratch directory; "name/" makes a folder
    std::vector<std::string> args;
    int status;
    std::string out;
};

TEST(CommandLine, StatusAndOutput) {
    const std::vector<CliCase> cases = {
        {"no argument", {}, {}, 0, USAGE},
        {"-h", {}, {"-h"}, 0, USAGE},
        {"--help beside a path", {"x.dem"}, {"x.dem", "--help"}, 0, USAGE},
        {"/?", {}, {"/?"}, 0, USAGE},
        {"options only", {}, {"-t"}, 1, BANNER + "Error opening file: \n"},
        {"missing file", {}, {"nothere.dem"}, 1, BANNER + "Error opening file: nothere.dem\n"},
        {"missing file, wrong extension", {}, {"x.txt"}, 1, BANNER + "Error opening file: x.txt\n"},
        {"wrong extension", {"x.txt"}, {"x.txt"}, 4, BANNER + "File must be a .dem or .dm2\n"},
        {"two-character name", {"em"}, {"em"}, 4, BANNER + "File must be a .dem or .dm2\n"},
        {"upper-case DEM", {"DEMO.DEM"}, {"DEMO.DEM"}, 0, BANNER + "Locating levels...\n"},
        {"no dot before dem", {"mydem"}, {"mydem"}, 0, BANNER + "Locating levels...\n"},
        {"a name that is only dem", {"dem"}, {"dem"}, 0, BANNER + "Locating levels...\n"},
        {"a name that is only DM2", {"DM2"}, {"DM2"}, 0, BANNER},
        {"x.Dm2 goes to the Quake 2 side", {"x.Dm2"}, {"x.Dm2"}, 0, BANNER},
        {"a leading / without another is an option", {"x.dem"}, {"/x.dem"}, 1, BANNER + "Error opening file: \n"},
        {"--version", {}, {"--version"}, 0, VERSION_LINE},
        {"a folder named like a demo", {"d.dem/"}, {"d.dem"}, 1, BANNER + "Error opening file: d.dem\n"},
        {"a .dm2 folder", {"d.dm2/"}, {"d.dm2"}, 1, BANNER + "Error opening file: d.dm2\n"},
        {"-o without a folder", {"x.dem"}, {"x.dem", "-o"}, 1, BANNER + "Option -o needs a folder name.\n"},
        {"-o naming a file", {"x.dem", "out"}, {"-o", "out", "x.dem"}, 1,
         BANNER + "Output folder is not a folder: out\n"},
        {"-o whose parent is missing, before any input", {"x.dem"}, {"-o", "no/such", "x.dem"}, 1,
         BANNER + "Cannot create output folder: no/such\n"},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScratchDir dir;
        size_t plain_files = 0;
        for (const std::string& name : c.files) {
            if (name.back() == '/') {
                std::filesystem::create_directory(dir.file(name));
            } else {
                write_file(dir.file(name), {});
                ++plain_files;
            }
        }
        RunResult r = run_dorvanel_in(dir.path, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Nothing beyond the files we made is ever left behind here.
        EXPECT_EQ(files_in(dir.path).size(), plain_files);
    }
}

}  // namespace
