// What the fuzz targets share: a private scratch directory to run a splitter
// in, the captured standard output, and the checks of what a run left behind.
//
// The layout is <TMPDIR>/dorvanel-fuzz-XXXXXX/ holding only the directory
// work/ (the current directory of every run) and stdout.txt. A file that a
// run creates anywhere in the sandbox but in work/ is caught; so is anything
// in work/ that is not a plain file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "byte_builder.h"

// Reports a broken invariant on standard error and aborts, so that libFuzzer
// keeps the input that got here.
[[noreturn]] void fuzz_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define FUZZ_CHECK(condition, ...)                  \
    do {                                            \
        if (!(condition)) fuzz_fail(__VA_ARGS__);   \
    } while (0)

// Creates the sandbox and sends standard output to stdout.txt. Called once,
// from LLVMFuzzerInitialize.
void sandbox_enter();

// Makes work/ the current directory, writes `size` bytes there as the file
// `name` and returns its inode. The fuzzer's own directory is current again
// after sandbox_clear; an input that breaks an invariant before then ends the
// process in work/, so give libFuzzer an absolute -artifact_prefix.
ino_t sandbox_put_file(const char* name, const uint8_t* data, size_t size);

// Everything printed since the previous call; empties the capture.
std::string sandbox_take_output();

struct SandboxFile {
    std::string name;
    ino_t inode = 0;
    Bytes bytes;
};

// Every entry of work/, sorted by name. Fails when an entry is not a regular
// file or when anything but work/ and stdout.txt lies beside it.
std::vector<SandboxFile> sandbox_files();

// Removes every entry of work/ and returns to the fuzzer's own directory.
void sandbox_clear();

// Number of file descriptors the process holds open.
int open_descriptor_count();

// Fails unless the file `name` is still the one that was put there: the
// same inode and the same bytes.
void check_file_unchanged(const std::vector<SandboxFile>& files, const char* name, ino_t inode,
                          const uint8_t* data, size_t size);
