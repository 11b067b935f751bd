// Naming and moving of level files, shared by both splitters.
//
// A level file is always created in the current directory: whatever a demo's
// map name holds, the name built here has no directory part and no drive or
// stream designator.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

// Longest file name the tool builds, in bytes (the usual file-system limit).
constexpr size_t LEVEL_FILE_NAME_MAX = 255;
constexpr size_t LEVEL_FILE_NAME_SIZE = LEVEL_FILE_NAME_MAX + 1;

// The one temporary output file of both splitters.
constexpr const char* TEMP_FILE_NAME = "demo.tmp";

// Writes "<base>_<number><extension>" (or "<base><extension>" when number is
// 0) into `out`. The base's directory separators, colons and the other
// characters a Windows file name cannot hold become '_'. A name Windows would
// take for a device ("con.dem", "COM1") gets a '_' at the end of its part
// before the first '.' ("con_.dem"), and one ending in a '.' or a blank gets
// a '_' at its end, on every platform alike. The base is cut so that the
// whole name fits in `out_size` - 1 bytes and in LEVEL_FILE_NAME_MAX.
void format_level_file_name(char* out, size_t out_size, const char* base, size_t base_length,
                            int number, const char* extension);

// True when anything at all exists under `name`: a file, a directory, a
// dangling link, or a file we may not read.
bool path_exists(const char* name);

// What tells one file from another: the device and inode number, or on
// Windows the volume serial number and the file index. Every name that
// reaches a file (another spelling of its path, a link, and on Windows the
// same name in another case) gives its one identity.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// Reads the identity of the file `name` reaches; false when there is none.
bool read_file_identity(const char* name, FileIdentity& identity);

// True when both names refer to the same existing file.
bool same_file(const char* a, const char* b);

enum class MoveResult { done, target_exists, failed };

// Moves `from` to `to` without ever replacing something that exists at `to`.
MoveResult move_file_no_replace(const char* from, const char* to);
