// The command line: `[options] <filename>...`, options -t, -s<n> and -o DIR
// written with '-' or '/'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/split_settings.h"
#include "dorvanel_version.h"  // DORVANEL_VERSION, generated from project() by CMake

// The most inputs split at once, whatever -j asks.
constexpr int32_t JOBS_MAX = 256;

struct Options : SplitSettings {
    std::vector<std::string> inputs;  // every argument that is not an option, in order
    int32_t show_help = 0;            // -h, -?, /?, --help
    int32_t show_version = 0;         // --version
    int32_t show_info = 0;            // -i: the levels and their clocks are listed, nothing written
    int32_t json = 0;                 // --json: one JSON document instead of the console text
    int32_t dump = 0;                 // --dump: each demo as a listing on standard output, nothing written
    int32_t build = 0;                // --build: each input is a listing; the demo it describes is written
    int32_t output_dir_missing = 0;   // -o with no folder after it, or an empty one
    int32_t jobs = 0;                 // -j: inputs split at once; 0 for one a core
    int32_t no_progress = 0;          // --no-progress: no progress line on the terminal
    // --levels LIST and --join FILE, as given; read by the driver, which
    // says what is wrong with them before any input is read.
    int32_t levels_given = 0;
    std::string levels_list;
    int32_t join_given = 0;
    std::string join_path;
    int32_t from_given = 0;           // --from TIME and --to TIME, as given
    std::string from_text;
    int32_t to_given = 0;
    std::string to_text;
    // The first fault of a `--` option: one not of ours, one without its
    // value, or a value given to one that takes none. Said before anything
    // else the run does.
    std::string option_problem;
};

// Fills `options` from the arguments after the program's name. Prints
// nothing. Single-letter options are read as the old command line read
// them: only the character after the '-' or '/' counts, and unknown ones
// are ignored. A `--` option must be one of ours: otherwise, or when one
// that takes a value has none, `option_problem` says so. Each that takes a
// value takes it as the next argument or after a '=' ("--from=39"). A lone
// "--" ends the options: every argument after it is an input.
//
// An argument that begins with '/' is an input path, never an option, when
// something exists under that name or it holds a second '/': "/home/me/x.dm2"
// is a path, "/t" and "/?" are options.
void parse_options(Options& options, int argc, const char* const* argv);

// Reads the number of -s<n> the way C's atoi reads one: leading white space,
// an optional sign, then digits up to the first non-digit. No digit gives 0;
// a value beyond the 32-bit range saturates.
int32_t parse_slow_motion_number(const char* text);

void print_banner();
void print_usage();
// The usage text that print_usage prints after the banner.
const char* usage_text();

struct ConsoleFacts;

// The whole program: returns the exit status. `argv` is UTF-8; `console`
// tells how the process was started (driver/console_launch.h).
int run_dorvanel(int argc, const char* const* argv, const ConsoleFacts& console);

// Flushes standard output at the end of the run. When anything printed was
// lost (a closed pipe, a full device), says so on standard error and
// returns EXIT_STATUS_OUTPUT_LOST in place of a `status` of 0; any other
// status stands.
int finish_standard_output(int status);
