// Scratch directories, file helpers and a runner for the real binary.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "byte_builder.h"

// A fresh empty directory, removed with everything in it when it goes away.
struct ScratchDir {
    std::string path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);
bool file_present(const std::string& path);

// Every regular file directly in `dir`, name to contents.
std::map<std::string, Bytes> files_in(const std::string& dir);

struct RunResult {
    int status = -1;
    std::string out;
};

// Runs the dorvanel binary in `dir` with `args`, standard input from
// /dev/null, and captures standard output. The Windows build (dorvanel.exe)
// runs under its runner, Wine, and its CRLF line ends are folded to LF.
RunResult run_dorvanel_in(const std::string& dir, const std::vector<std::string>& args);

// The same, with the size of every file the run writes limited to
// `file_size_limit` bytes: a write past it fails (POSIX builds only).
RunResult run_dorvanel_in(const std::string& dir, const std::vector<std::string>& args, long long file_size_limit);

// Runs the binary in `dir` on `name` there, a FIFO that a child process
// fills with `bytes`, after `args`. POSIX only.
RunResult run_dorvanel_on_fifo(const ScratchDir& dir, const std::string& name, const Bytes& bytes,
                               std::vector<std::string> args);

// Starts the binary (never its Windows runner) in `dir` with `args`, its
// standard output the write end of a pipe whose read end is `read_end`, and
// returns its process at once, or -1. The caller reads, signals and waits
// for it. POSIX only.
int start_dorvanel_on_pipe(const std::string& dir, const std::vector<std::string>& args, int& read_end);

// A run started and not yet waited for, its standard output going to a
// file of its own.
struct StartedRun {
    int pid = -1;
    std::string out_path;
};

// Starts the binary as run_dorvanel_in does (-1: no file size limit) and
// returns at once.
StartedRun start_dorvanel_in(const std::string& dir, const std::vector<std::string>& args,
                             long long file_size_limit = -1);

// The Windows C runtime writes every "\n" to standard output as "\r\n". Taking
// back the one '\r' before each '\n' restores exactly what the program
// printed, a "\r\n" of its own included (written as "\r\r\n").
std::string fold_line_ends(const std::string& text);

// Waits for a started run to end; its status (128 + the signal when one ended
// it) and its standard output.
RunResult finish_dorvanel(StartedRun& run);

// Runs the binary in `dir` with `args` and then `name`, a FIFO made there
// that a child process fills with `bytes` (POSIX builds only); the FIFO is
// removed afterwards.
RunResult run_dorvanel_on_fifo(const std::string& dir, const std::string& name, const Bytes& bytes,
                               std::vector<std::string> args);

// What the binary prints first: the version line, which --version prints
// alone, and a blank line after it before any split.
inline const std::string VERSION_LINE = "Dorvanel Version 1.01\n";
inline const std::string BANNER = VERSION_LINE + "\n";

// True when the binary under test is the Windows build: where Windows behaves
// differently by nature (case-insensitive names, a rename onto an existing
// file failing), the end-to-end tests expect the Windows outcome.
bool testing_windows_build();

// The real demos folder: $DORVANEL_REAL_DEMOS when set, otherwise
// ../shared/demos beside the checkout.
std::string real_demos_dir();

// Empty when the real demos folder is there; otherwise why it is not, and
// how to point the tests at it.
std::string real_demos_missing();

// True under CI (CI=true), where a missing real demos folder is a failure.
bool running_under_ci();

// At the head of a test that reads the real demos: skips it, saying where to
// point DORVANEL_REAL_DEMOS, when the folder is absent; under CI fails it.
#define REQUIRE_REAL_DEMOS()                                  \
    do {                                                      \
        std::string missing_ = real_demos_missing();          \
        if (!missing_.empty()) {                              \
            if (running_under_ci()) FAIL() << missing_;       \
            GTEST_SKIP() << missing_;                         \
        }                                                     \
    } while (0)

// Empty when equal; else where two byte strings first differ, for short
// failure messages on large files.
std::string first_difference(const Bytes& actual, const Bytes& expected);

// Empty when both hold the same names with the same bytes; else the first
// name missing from one of them, or whose bytes differ and where: short
// failure messages on sets of large files.
std::string first_file_difference(const std::map<std::string, Bytes>& actual,
                                  const std::map<std::string, Bytes>& expected);

// Bytes as text, for readable assertions on small outputs.
std::string as_text(const Bytes& bytes);
Bytes as_bytes(const std::string& text);
