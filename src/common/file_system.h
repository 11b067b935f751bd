// The file system as both splitters and the driver use it. Paths are UTF-8
// everywhere inside the tool; on Windows they go through the wide-character
// API here, at the platform boundary, so that names outside the ANSI code
// page (Japanese, Greek, emoji) reach the files they name.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Longest output folder path taken from the command line, in bytes.
constexpr size_t OUTPUT_DIR_MAX = 4096;

// Room for a level file's or a temporary file's path: the output folder, a
// separator and a file name of at most 255 bytes.
constexpr size_t LEVEL_PATH_SIZE = OUTPUT_DIR_MAX + 1 + 256;

// Opens `path` for reading in binary mode; nullptr when it cannot be opened
// or is a folder.
FILE* open_file_for_reading(const char* path);

// A scratch file, read and written, removed when it is closed (or the
// process ends): std::tmpfile, but on Windows in the user's temporary
// folder, where the C library's would be made in the drive's root, which a
// user who is not an administrator may not write to. nullptr when none can
// be made.
FILE* open_scratch_file();

// The line a split prints when reading its input fails (an I/O error, not
// the end of the file) at `offset`.
void print_read_error(const char* path, int64_t offset);

// On Windows, whose console passes wildcards as typed, replaces every input
// holding '*' or '?' by the files it matches, sorted by name; a pattern that
// matches nothing stays as it is, to be reported like a file that cannot be
// opened. Elsewhere the shell has expanded them: nothing changes.
void expand_wildcards(std::vector<std::string>& inputs);

// Opens each of the standard input, output and error that is closed on the
// null device, so that no file the run opens takes its place (a run started
// with them closed would otherwise print its console text into a level).
void ensure_standard_streams();

// True when nothing is under `path`, or a regular file or a link, which a
// level may replace; false for a folder, a FIFO, a socket or a device.
bool is_replaceable(const char* path);

// Moves `file` to `offset` from its start; 0 when done.
int seek_file(FILE* file, int64_t offset);

// Reads up to `count` bytes of `file` at `offset`, without moving its
// position, so that threads may read one file side by side while its
// stream reads on (pread on POSIX; on Windows through a handle of its own).
// Fewer only at the end of the file; -1 when the reading fails.
int64_t read_file_at(FILE* file, uint8_t* bytes, size_t count, int64_t offset);

// The size of the regular file open as `file`; false for a pipe or a device.
bool file_size(FILE* file, int64_t& size);

// True when `path` is a folder (a link to one included).
bool is_directory(const char* path);

// Creates the folder `path` (its parent must exist); true when it was made.
bool make_directory(const char* path);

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

// Reads the identity of the file `name` reaches, and with `size` its size
// in bytes; false when there is none.
bool read_file_identity(const char* name, FileIdentity& identity, int64_t* size = nullptr);

// True when both names refer to the same existing file.
bool same_file(const char* a, const char* b);

enum class MoveResult { done, target_exists, failed };

// Moves `from` to `to` without ever replacing something that exists at `to`.
MoveResult move_file_no_replace(const char* from, const char* to);

// The move move_file_no_replace falls back on where the file system has
// neither a no-replace rename nor hard links: `to` is created exclusively,
// `from` copied into it and then removed. A failure part way removes `to`
// again and leaves `from` as it was.
MoveResult move_by_copy(const char* from, const char* to);

// For tests: makes every no-replace move a move by copy.
void use_copy_moves_only(bool on);

// Moves `from` to `to` in one step, replacing a file that is there (never a
// folder). False when the move failed; `to` is then as it was.
bool move_file_replacing(const char* from, const char* to);

// Creates the file `path` for writing, never opening anything that exists
// there (a link included); nullptr when it cannot, with `exists` set when
// something is in the way.
FILE* create_file_exclusively(const char* path, bool& exists);

// Removes the file `name`; false when it could not.
bool remove_file(const char* name);

// A run's temporary output file. Each run has its own: "demo.tmp" when it is
// free, otherwise a name of the run's own ("demo-<process>.tmp",
// "demo-<process>-<n>.tmp"). A run holds its file locked (on Windows: open
// without write or delete sharing for others) from its creation until it
// has been moved to its level's name or removed, so no other run ever takes
// it; a file left by a run that died holds no lock and is taken over.
struct TempFile {
    char path[LEVEL_PATH_SIZE] = {};
    FILE* file = nullptr;  // unbuffered, for writing; nullptr when none is open
};

// Inputs split side by side start their search for a temporary name at
// an attempt of their own (this thread's): 0 is "demo.tmp", 1
// "demo-<process>.tmp", n "demo-<process>-<n>.tmp".
void start_temp_names_at(int attempt);

// Creates the temporary file in the folder that `prefix` names ("" for the
// current directory, otherwise the folder and its separator). False when
// none could be created; `temp.path` then holds the name tried first.
bool create_temp_file(TempFile& temp, const char* prefix);

// Moves the temporary file to `target`, never replacing anything there,
// and closes it once it is moved. On target_exists or failed it stays open.
MoveResult commit_temp_file_no_replace(TempFile& temp, const char* target);

// Set by tests alone: called with the target of each no-replace commit
// before the move, so that a test can make the name appear after the level
// found it free, as a parallel run might.
extern void (*before_no_replace_commit_hook)(const char* target);

// Moves the temporary file to `target`, replacing a file there, and closes
// it once it is moved. On failure it stays open.
bool commit_temp_file_replacing(TempFile& temp, const char* target);

// Removes the temporary file and closes it.
void discard_temp_file(TempFile& temp);

// `into` takes over the temporary file of `from`, which is left with none;
// the path a second signal removes is then the one in `into`.
void take_temp_file(TempFile& into, TempFile& from);

// Closes the temporary file and leaves it where it is, under `temp.path`:
// it holds a level that could not be named, and no later temporary file of
// the process takes that name.
void keep_temp_file(TempFile& temp);

// The line said of a level whose writing failed: the file `kept_in` holds
// the level up to the failed write.
std::string write_failure_line(const char* kept_in);

// The line said of a level that could not be moved to its name `name`: the
// temporary file `kept_in` holds it.
std::string naming_failure_line(const char* name, const char* kept_in);
