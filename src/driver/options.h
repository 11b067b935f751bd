// The command line: `[options] <filename>`, options -t and -s<n> written
// with '-' or '/'.
#pragma once

#include <cstdint>

struct Options {
    int32_t show_timer = 0;       // -t: the Quake 2 rewriter adds the level timer
    int32_t slow_motion = 0;      // -s<n>: repeats of each frame, 0 when off
    const char* input_path = "";  // the last argument that is not an option, in full
    int32_t show_help = 0;        // -h, -?, /?, --help
};

constexpr const char* DORVANEL_VERSION = "1.01";

// Fills `options` from the arguments after the program's name. Prints
// nothing and never fails: unknown options are ignored.
void parse_options(Options& options, int argc, const char* const* argv);

// Reads the number of -s<n> the way C's atoi reads one: leading white space,
// an optional sign, then digits up to the first non-digit. No digit gives 0;
// a value beyond the 32-bit range saturates.
int32_t parse_slow_motion_number(const char* text);

void print_banner();
void print_usage();

// The whole program: returns the exit status.
int run_dorvanel(int argc, const char* const* argv);
