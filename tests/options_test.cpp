#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/options.h"

namespace {

// Rows fill the members by position, so their order here is the order of the values in the table.
// The members with a default come last, which lets a row stop after show_help. A new member
// belongs at the end with a default, or the values of existing rows would land in other members.
struct OptionsCase {
    std::vector<std::string> args;  // after the program's name
    int show_timer;
    int slow_motion;
    std::vector<std::string> inputs;
    int show_help;
    std::string output_dir = "";
    // Tells a "-o" left without a folder from no "-o" at all, since output_dir is empty in both
    // cases.
    int output_dir_missing = 0;
    int show_version = 0;
    int jobs = 0;
};

// The pointers in argv are those of the strings in args, not copies, so an option that still
// refers to an argument is valid just as long as args is. Both tests pass the list of a table row,
// which outlives the options. No null pointer follows the last argument, so the count is what ends
// the list.
Options parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"dorvanel"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    Options options;
    parse_options(options, static_cast<int>(argv.size()), argv.data());
    return options;
}

TEST(ParseOptions, TableOfArgumentLists) {
    const std::string long_path(300, 'p');
    // A number joined to its letter is read as far as it goes: "-s3x" gives 3 and "-sx" gives 0.
    // Beyond the range of int it becomes the nearest limit, so "-s2147483648" gives 2147483647.
    // The last of several wins, and letters are case sensitive, so "-T" sets nothing and is no
    // input either.
    const std::vector<OptionsCase> cases = {
        {{}, 0, 0, {}, 0},
        {{"demo1.dem"}, 0, 0, {"demo1.dem"}, 0},
        {{"-t"}, 1, 0, {}, 0},
        {{"/t", "x.dm2"}, 1, 0, {"x.dm2"}, 0},
        {{"-timer", "x.dm2"}, 1, 0, {"x.dm2"}, 0},
        {{"-T", "-S5", "x.dm2"}, 0, 0, {"x.dm2"}, 0},
        {{"-s4"}, 0, 4, {}, 0},
        {{"/s4"}, 0, 4, {}, 0},
        {{"-s"}, 0, 0, {}, 0},
        {{"-sx"}, 0, 0, {}, 0},
        {{"-s3x"}, 0, 3, {}, 0},
        {{"-s-2"}, 0, -2, {}, 0},
        {{"-s+7"}, 0, 7, {}, 0},
        {{"-s 12"}, 0, 12, {}, 0},
        {{"-s3", "a.dem", "-s5"}, 0, 5, {"a.dem"}, 0},
        {{"-s", "3"}, 0, 0, {"3"}, 0},
        {{"first.dem", "second.dm2"}, 0, 0, {"first.dem", "second.dm2"}, 0},
        {{"-", "x.dem"}, 0, 0, {"x.dem"}, 0},
        {{"/", "x.dem"}, 0, 0, {"/", "x.dem"}, 0},  // the root folder exists
        {{"-s99999999999"}, 0, 2147483647, {}, 0},
        {{"-s-99999999999999999999"}, 0, -2147483647 - 1, {}, 0},
        {{"-s2147483647"}, 0, 2147483647, {}, 0},
        {{"-s-2147483648"}, 0, -2147483647 - 1, {}, 0},
        {{"-s2147483648"}, 0, 2147483647, {}, 0},
        {{long_path}, 0, 0, {long_path}, 0},
        {{"-h"}, 0, 0, {}, 1},
        {{"-?", "x.dem"}, 0, 0, {"x.dem"}, 1},
        {{"/?"}, 0, 0, {}, 1},
        {{"--help"}, 0, 0, {}, 1},
        {{"--other"}, 0, 0, {}, 0},
        {{"--version"}, 0, 0, {}, 0, "", 0, 1},
        // A '/' and a second one make a path, whether it exists or not; so
        // does a '/' name that exists. Alone, a '/' begins an option.
        {{"/abs/path.dem"}, 0, 0, {"/abs/path.dem"}, 0},
        {{"/home/me/demos/run.dm2"}, 0, 0, {"/home/me/demos/run.dm2"}, 0},
        {{"/hx.dem"}, 0, 0, {}, 1},
        {{"/tmp"}, 0, 0, {"/tmp"}, 0},
        {{"/tmp", "-t"}, 1, 0, {"/tmp"}, 0},
        // The output folder: joined or as the next argument, which is never
        // an input nor an option then.
        {{"-o", "out", "a.dem"}, 0, 0, {"a.dem"}, 0, "out"},
        {{"-oout", "a.dem"}, 0, 0, {"a.dem"}, 0, "out"},
        {{"/o", "-t", "a.dem"}, 0, 0, {"a.dem"}, 0, "-t"},
        {{"a.dem", "-o"}, 0, 0, {"a.dem"}, 0, "", 1},
        {{"-o", ""}, 0, 0, {}, 0, "", 1},
        {{"-o", "x", "-o"}, 0, 0, {}, 0, "", 1},
        // Inputs at once: joined, or the next argument when it is a number;
        // 0, none or a negative count is the default (one for each core).
        {{"-j4", "a.dem"}, 0, 0, {"a.dem"}, 0, "", 0, 0, 4},
        {{"-j", "12", "a.dem"}, 0, 0, {"a.dem"}, 0, "", 0, 0, 12},
        {{"-j", "a.dem"}, 0, 0, {"a.dem"}, 0, "", 0, 0, 0},
        {{"-j0", "-j-3", "a.dem"}, 0, 0, {"a.dem"}, 0, "", 0, 0, 0},
        {{"/j2", "a.dem"}, 0, 0, {"a.dem"}, 0, "", 0, 0, 2},
        {{"-j99999999999", "a.dem"}, 0, 0, {"a.dem"}, 0, "", 0, 0, JOBS_MAX},
    };
    for (const OptionsCase& c : cases) {
        std::string label;
        // Cut to 40 characters so the path of 300 does not flood the trace.
        for (const std::string& arg : c.args) label += "[" + arg.substr(0, 40) + "]";
        SCOPED_TRACE(label);
        Options options = parse(c.args);
        EXPECT_EQ(options.show_timer, c.show_timer);
        EXPECT_EQ(options.slow_motion, c.slow_motion);
        EXPECT_EQ(options.inputs, c.inputs);
        EXPECT_EQ(options.show_help, c.show_help);
        EXPECT_EQ(std::string(options.output_dir), c.output_dir);
        EXPECT_EQ(options.output_dir_missing, c.output_dir_missing);
        EXPECT_EQ(options.show_version, c.show_version);
        EXPECT_EQ(options.jobs, c.jobs);
    }
}

// The options that take the next argument whole, whatever it looks like:
// it is never an input nor an option.
TEST(ParseOptions, LongOptionsTakeTheNextArgument) {
    struct Case {
        std::vector<std::string> args;
        // The "?" keeps an option that was not given apart from one given as the last argument,
        // whose value is the empty text.
        std::string levels;  // "?" when not given
        std::string join;    // "?" when not given
        std::vector<std::string> inputs;
        std::string from = "?";
        std::string to = "?";
    } cases[] = {
        {{"--levels", "2", "a.dem"}, "2", "?", {"a.dem"}},
        {{"--levels", "-t", "a.dem"}, "-t", "?", {"a.dem"}},
        {{"--levels", "1,3", "--levels", "3-", "a.dem"}, "3-", "?", {"a.dem"}},
        {{"a.dem", "--levels"}, "", "?", {"a.dem"}},
        {{"--join", "all.dem", "a.dem", "b.dem"}, "?", "all.dem", {"a.dem", "b.dem"}},
        {{"--join", "/x/all.dem", "a.dem"}, "?", "/x/all.dem", {"a.dem"}},
        {{"--join", "--levels", "2"}, "?", "--levels", {"2"}},
        {{"--levelsx", "2"}, "?", "?", {"2"}},
        {{"--from", "1:00", "--to", "-5", "a.dm2"}, "?", "?", {"a.dm2"}, "1:00", "-5"},
        {{"--to", "a.dm2"}, "?", "?", {}, "?", "a.dm2"},
        {{"/from", "5", "a.dm2"}, "?", "?", {"5", "a.dm2"}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& arg : c.args) label += "[" + arg + "]";
        SCOPED_TRACE(label);
        Options options = parse(c.args);
        // The text is looked at only when its flag is set, so a row does not depend on what the
        // field holds otherwise.
        EXPECT_EQ(options.levels_given ? options.levels_list : "?", c.levels);
        EXPECT_EQ(options.join_given ? options.join_path : "?", c.join);
        EXPECT_EQ(options.from_given ? options.from_text : "?", c.from);
        EXPECT_EQ(options.to_given ? options.to_text : "?", c.to);
        EXPECT_EQ(options.inputs, c.inputs);
        // Guards the row where "-t" is the value of "--levels": it must not be read as the timer
        // option as well.
        EXPECT_EQ(options.show_timer, 0);
    }
}

// A `--` option is ours or a fault, and each that takes a value takes it
// after a '=' as well as in the next argument.
TEST(ParseOptions, LongOptionsAreChecked) {
    struct Case {
        std::vector<std::string> args;
        std::string problem;  // empty: none
        std::string from = "?";
        std::string levels = "?";
        std::vector<std::string> inputs = {};
    } cases[] = {
        {{"--from=39", "a.dem"}, "", "39", "?", {"a.dem"}},
        {{"--levels=1,3", "--from", "-10", "a.dem"}, "", "-10", "1,3", {"a.dem"}},
        {{"--levels=", "a.dem"}, "", "?", "", {"a.dem"}},
        {{"--from==5"}, "", "=5"},
        {{"--jason", "a.dem"}, "Unknown option --jason; dorvanel --help lists the options.", "?", "?", {"a.dem"}},
        {{"--level", "2", "a.dem"}, "Unknown option --level; dorvanel --help lists the options.", "?", "?", {"2", "a.dem"}},
        {{"--frm=39"}, "Unknown option --frm; dorvanel --help lists the options."},
        {{"--HELP"}, "Unknown option --HELP; dorvanel --help lists the options."},
        {{"a.dem", "--to"}, "Option --to needs a value; dorvanel --help lists the options.", "?", "?", {"a.dem"}},
        {{"--json=1"}, "Option --json takes no value; dorvanel --help lists the options."},
        // The first fault is the one said.
        {{"--x", "--y"}, "Unknown option --x; dorvanel --help lists the options."},
        // A lone "--" ends the options: what follows is an input.
        {{"--", "--from", "-t"}, "", "?", "?", {"--from", "-t"}},
        // Single-letter options keep their leniency.
        {{"-x", "-timer", "/z", "a.dem"}, "", "?", "?", {"a.dem"}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& arg : c.args) label += "[" + arg + "]";
        SCOPED_TRACE(label);
        Options options = parse(c.args);
        EXPECT_EQ(options.option_problem, c.problem);
        EXPECT_EQ(options.from_given ? options.from_text : "?", c.from);
        EXPECT_EQ(options.levels_given ? options.levels_list : "?", c.levels);
        EXPECT_EQ(options.inputs, c.inputs);
    }
}

}  // namespace
