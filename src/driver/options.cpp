/*
 * Turns the program's arguments into an Options record and holds the banner and usage text.
 * parse_options walks the arguments once, sorting each into an input, a `--` option or a
 * single-letter option. Long options go through a table that says which members of Options to set,
 * and numbers go through a saturating reader. Parsing prints nothing and does not stop at a fault:
 * the first problem with a `--` option is kept as text in option_problem, and a missing -o folder
 * sets a flag, both left for the caller to report.
 */
#include "driver/options.h"

#include <cstdio>
#include <cstring>

#include "common/file_system.h"

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only the character after the prefix is tested, so "-help" counts as help just as "-h" does.
bool is_help_argument(const char* arg) {
    return (arg[0] == '-' || arg[0] == '/') && (arg[1] == 'h' || arg[1] == '?');
}

// An argument beginning with '/' names a path rather than an option when
// the path is there or when it has a directory part.
bool is_rooted_path(const char* arg) {
    // The search starts after the leading '/', so only a second one counts: "/demos/x.dm2" is a
    // path by its form alone, while "/t" is one only if something exists there.
    return arg[0] == '/' && (std::strchr(arg + 1, '/') != nullptr || path_exists(arg));
}

}  // namespace

int32_t parse_slow_motion_number(const char* text) {
    while (is_space(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // The magnitude is capped just past the 32-bit range, so that any number
    // of digits saturates instead of overflowing.
    const int64_t cap = INT64_C(2147483648);
    // 64 bits leave room for one more digit after the cap: 2147483648 * 10 + 9 still fits.
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        if (magnitude > cap) magnitude = cap;
    }
    // The cap is exactly the magnitude of INT32_MIN, so "-99999999999" gives -2147483648 and the
    // cast loses nothing.
    if (negative) return static_cast<int32_t>(-magnitude);
    // The cap is one above INT32_MAX, so a positive number that reached it is brought down here.
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

namespace {

// The `--` options, each with where its value goes (nullptr: it takes none).
struct LongOption {
    const char* name;
    // Pointers to members let one loop set the right field of whichever Options it is given.
    int32_t Options::*flag;
    std::string Options::*value;
};

// Names are compared whole, dashes included, so abbreviations such as "--vers" are unknown.
constexpr LongOption LONG_OPTIONS[] = {
    {"--help", &Options::show_help, nullptr},
    {"--version", &Options::show_version, nullptr},
    {"--json", &Options::json, nullptr},
    {"--no-progress", &Options::no_progress, nullptr},
    {"--dump", &Options::dump, nullptr},
    {"--build", &Options::build, nullptr},
    {"--levels", &Options::levels_given, &Options::levels_list},
    {"--join", &Options::join_given, &Options::join_path},
    {"--from", &Options::from_given, &Options::from_text},
    {"--to", &Options::to_given, &Options::to_text},
};

const char* const SEE_HELP = "dorvanel --help lists the options.";

// Reads the `--` option at argv[i]; takes its value from after a '=' or,
// failing that, the next argument whole, whatever it looks like.
void parse_long_option(Options& options, int argc, const char* const* argv, int& i) {
    const char* arg = argv[i];
    // The first '=' ends the name and later ones belong to the value: "--join=a=b" gives the name
    // "--join" and the value "a=b".
    const char* equals = std::strchr(arg, '=');
    size_t name_length = equals != nullptr ? static_cast<size_t>(equals - arg) : std::strlen(arg);
    std::string name(arg, name_length);
    for (const LongOption& option : LONG_OPTIONS) {
        if (name != option.name) continue;
        if (option.value == nullptr) {
            // The empty() test keeps the earliest fault when several options are wrong.
            if (equals != nullptr && options.option_problem.empty()) {
                options.option_problem = "Option " + name + " takes no value; " + SEE_HELP;
            }
            options.*option.flag = 1;
            return;
        }
        options.*option.flag = 1;
        if (equals != nullptr) {
            options.*option.value = equals + 1;
        } else if (i + 1 < argc) {
            // Advancing the caller's index keeps the value from being read again as an option or
            // input; this is how "--from -10" works.
            options.*option.value = argv[++i];
        } else if (options.option_problem.empty()) {
            options.option_problem = "Option " + name + " needs a value; " + SEE_HELP;
        }
        return;
    }
    if (options.option_problem.empty()) options.option_problem = "Unknown option " + name + "; " + SEE_HELP;
}

}  // namespace

void parse_options(Options& options, int argc, const char* const* argv) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // This test comes first, so that after "--" even "-t" is an input. An empty argument is
        // one too.
        if (options_ended || (arg[0] != '-' && arg[0] != '/') || is_rooted_path(arg)) {
            options.inputs.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            options_ended = true;
        } else if (arg[0] == '-' && arg[1] == '-') {
            parse_long_option(options, argc, argv, i);
        } else if (is_help_argument(arg)) {
            options.show_help = 1;
        } else if (arg[1] == 'i') {
            options.show_info = 1;
        } else if (arg[1] == 't') {
            options.show_timer = 1;
        } else if (arg[1] == 's') {
            // The number must be attached: "-s3" gives 3, but "-s 3" gives 0 and leaves "3" as an
            // input.
            options.slow_motion = parse_slow_motion_number(arg + 2);
        } else if (arg[1] == 'j') {
            // -jN, or -j and the number as the next argument when it is one.
            const char* number = arg + 2;
            if (*number == '\0' && i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') number = argv[++i];
            int32_t jobs = parse_slow_motion_number(number);
            // Zero or less falls back to 0, the default, and large requests are capped: 300
            // becomes 256.
            options.jobs = jobs > 0 ? (jobs < JOBS_MAX ? jobs : JOBS_MAX) : 0;
        } else if (arg[1] == 'o') {
            // -oDIR, or -o and the folder as the next argument.
            const char* dir = arg[2] != '\0' ? arg + 2 : (i + 1 < argc ? argv[++i] : "");
            options.output_dir = dir;
            // Set afresh each time, so a later -o with a folder clears the mark left by an empty
            // one.
            options.output_dir_missing = dir[0] == '\0';
        }
        // Anything else, an upper-case T or S and a lone '-' or '/' included,
        // is ignored.
    }
}

void print_banner() {
    std::printf("Dorvanel Version %s\n\n", DORVANEL_VERSION);
}

const char* usage_text() {
    return "Usage:  DORVANEL [options] <filename>...\n"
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
}

void print_usage() {
    print_banner();
    std::fputs(usage_text(), stdout);
}
