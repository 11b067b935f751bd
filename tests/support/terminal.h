// A program run on a pseudo-terminal, as a user's terminal (or the console
// Wine binds to one) would show it: the test reads what the program sends
// to the terminal and types keys at it.
#pragma once

#include <string>
#include <vector>

// A program running on a pseudo-terminal: `raw` is everything it sent to
// the terminal. Killed when the test leaves it running.
struct TerminalRun {
    int pid = -1;
    int master = -1;
    int status = -1;
    std::string raw;
    TerminalRun() = default;
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;
    ~TerminalRun();
};

// Empty when this machine gives pseudo-terminals; otherwise why not.
std::string terminals_missing();

#define REQUIRE_TERMINALS()                              \
    do {                                                 \
        std::string missing_ = terminals_missing();      \
        if (!missing_.empty()) GTEST_SKIP() << missing_; \
    } while (0)

// Starts `argv` in `dir` with a terminal 250 columns wide as its standard
// input, output and error; with `output_file` its standard output goes
// there instead. `environment` ("NAME=VALUE", or "NAME" to unset it) is
// changed in the program's environment.
bool start_in_terminal(TerminalRun& run, const std::string& dir, const std::vector<std::string>& argv,
                       const std::string& output_file = "", const std::vector<std::string>& environment = {});

// The binary under test and `args`, through its runner (Wine) when it has one.
std::vector<std::string> dorvanel_command(const std::vector<std::string>& args);

// Takes what the terminal has to show, waiting up to `wait_ms` for it.
void read_terminal(TerminalRun& run, int wait_ms);

// True once the program has ended; its status is then in `status`.
bool has_ended(TerminalRun& run);

// The text a terminal shows for what Wine's console sends it: the cursor
// moves forward over a blank (ESC [ n C), the rest of a line is erased
// (ESC [ K), the cursor is hidden and shown, the title is set (ESC ] ...
// BEL); line ends are "\r\n".
std::string rendered(const std::string& raw);

// Reads the terminal until `text` shows; false when the program ends or
// `seconds` pass before.
bool wait_for_text(TerminalRun& run, const std::string& text, int seconds);

// Reads the terminal until the program ends or `seconds` pass.
bool wait_for_end(TerminalRun& run, int seconds);
