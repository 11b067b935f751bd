#include "common/file_system.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/bytes.h"
#include "common/console.h"
#include "common/interrupt.h"
#include "common/progress.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#else
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// How often one candidate name is tried again when another run moves or
// removes its file between our look and our open.
constexpr int TEMP_RETRIES_PER_NAME = 16;

// Names tried in all before we give up: far more runs than a folder ever
// sees at once.
constexpr int TEMP_NAMES_MAX = 1000;

// Temporary files this process left holding a level it could not name: no
// later temporary file takes their names, so the level is never truncated
// or removed by the run that left it.
std::vector<std::string> kept_temp_paths;
// Inputs split side by side keep files too.
std::mutex kept_temp_lock;
#define HOLD_KEPT_TEMP_LOCK std::lock_guard<std::mutex> hold(kept_temp_lock)

// Where this thread's search for a temporary name starts: inputs split side
// by side each start at a name of their own, so that they do not all try
// the names the others hold.
thread_local int temp_first_attempt = 0;

// Set by tests: moves that must not replace go by copy, as on file systems
// with neither a no-replace rename nor hard links.
bool copy_moves_only = false;

bool is_kept(const char* path) {
    HOLD_KEPT_TEMP_LOCK;
    return std::find(kept_temp_paths.begin(), kept_temp_paths.end(), path) != kept_temp_paths.end();
}

unsigned long current_process_id();

// "demo.tmp", then "demo-<process>.tmp", "demo-<process>-2.tmp", ...
void format_temp_path(char* path, const char* prefix, int attempt) {
    if (attempt == 0) {
        std::snprintf(path, LEVEL_PATH_SIZE, "%sdemo.tmp", prefix);
    } else if (attempt == 1) {
        std::snprintf(path, LEVEL_PATH_SIZE, "%sdemo-%lu.tmp", prefix, current_process_id());
    } else {
        std::snprintf(path, LEVEL_PATH_SIZE, "%sdemo-%lu-%d.tmp", prefix, current_process_id(), attempt);
    }
}

// A temporary file is written unbuffered (the splitters hand it whole
// chunks) and noted, so that a second signal removes it.
bool temp_file_ready(TempFile& temp) {
    std::setvbuf(temp.file, nullptr, _IONBF, 0);
    note_temp_file(temp.path);
    return true;
}

// No temporary file could be made: the name tried first is the one said.
bool no_temp_file(TempFile& temp, const char* prefix) {
    format_temp_path(temp.path, prefix, 0);
    return false;
}

}  // namespace

#ifdef _WIN32

namespace {

unsigned long current_process_id() {
    return GetCurrentProcessId();
}

// UTF-8 to the UTF-16 of the wide API. A path never holds more UTF-16 units
// than UTF-8 bytes.
struct WidePath {
    wchar_t text[LEVEL_PATH_SIZE];
    bool ok = false;
    explicit WidePath(const char* utf8) {
        int got = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, text, LEVEL_PATH_SIZE);
        ok = got > 0;
        if (!ok) text[0] = L'\0';
    }
};

FILE* stream_from_handle(HANDLE handle, int flags, const char* mode) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* file = _fdopen(fd, mode);
    if (file == nullptr) _close(fd);
    return file;
}

// A run opens its temporary file for writing and lets others read it and
// move or remove it (so that it can itself move the open file to its
// level's name), but never write it: a second writer is refused with a
// sharing violation as long as the file is open, and only then.
constexpr DWORD TEMP_SHARING = FILE_SHARE_READ | FILE_SHARE_DELETE;

}  // namespace

FILE* open_file_for_reading(const char* path) {
    WidePath wide(path);
    if (!wide.ok) return nullptr;
    HANDLE handle = CreateFileW(wide.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    return stream_from_handle(handle, _O_RDONLY, "rb");
}

bool is_directory(const char* path) {
    WidePath wide(path);
    DWORD attributes = wide.ok ? GetFileAttributesW(wide.text) : INVALID_FILE_ATTRIBUTES;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool make_directory(const char* path) {
    WidePath wide(path);
    return wide.ok && CreateDirectoryW(wide.text, nullptr) != 0;
}

bool path_exists(const char* name) {
    WidePath wide(name);
    if (!wide.ok) return false;
    if (GetFileAttributesW(wide.text) != INVALID_FILE_ATTRIBUTES) return true;
    DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME;
}

bool read_file_identity(const char* name, FileIdentity& identity, int64_t* size) {
    WidePath wide(name);
    if (!wide.ok) return false;
    // No access is asked for, so that a file open elsewhere or one we may not
    // read still answers; directories need the backup-semantics flag.
    HANDLE handle = CreateFileW(wide.text, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!ok) return false;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (size != nullptr) *size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return true;
}

MoveResult move_file_no_replace(const char* from, const char* to) {
    WidePath wide_from(from);
    WidePath wide_to(to);
    if (!wide_from.ok || !wide_to.ok) return MoveResult::failed;
    if (copy_moves_only) return move_by_copy(from, to);
    // Without MOVEFILE_REPLACE_EXISTING a move onto an existing name fails,
    // and the check and the move are one step.
    if (MoveFileExW(wide_from.text, wide_to.text, 0)) return MoveResult::done;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return MoveResult::target_exists;
    // A directory in the way gives "access denied" instead: whatever the
    // code, a move whose source is there and whose name is taken failed
    // because of the name.
    return path_exists(from) && path_exists(to) ? MoveResult::target_exists : MoveResult::failed;
}

MoveResult move_by_copy(const char* from, const char* to) {
    WidePath wide_from(from);
    WidePath wide_to(to);
    if (!wide_from.ok || !wide_to.ok) return MoveResult::failed;
    // With bFailIfExists the copy never replaces; a failure part way
    // removes the partial copy itself.
    if (!CopyFileW(wide_from.text, wide_to.text, TRUE)) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? MoveResult::target_exists
                                                                           : MoveResult::failed;
    }
    DeleteFileW(wide_from.text);
    return MoveResult::done;
}

bool move_file_replacing(const char* from, const char* to) {
    WidePath wide_from(from);
    WidePath wide_to(to);
    if (!wide_from.ok || !wide_to.ok || is_directory(to)) return false;
    // A parallel run replacing the same name at this moment, or a reader
    // that has the old file open, makes the move fail for a moment: try
    // again for up to a second.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (MoveFileExW(wide_from.text, wide_to.text, MOVEFILE_REPLACE_EXISTING) != 0) return true;
        DWORD error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
        Sleep(10);
    }
    return false;
}

bool remove_file(const char* name) {
    WidePath wide(name);
    return wide.ok && DeleteFileW(wide.text) != 0;
}

FILE* create_file_exclusively(const char* path, bool& exists) {
    exists = false;
    WidePath wide(path);
    if (!wide.ok) return nullptr;
    HANDLE handle = CreateFileW(wide.text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return stream_from_handle(handle, _O_WRONLY, "wb");
}

bool create_temp_file(TempFile& temp, const char* prefix) {
    temp.file = nullptr;
    for (int attempt = temp_first_attempt; attempt < temp_first_attempt + TEMP_NAMES_MAX; ++attempt) {
        format_temp_path(temp.path, prefix, attempt);
        if (is_kept(temp.path)) continue;
        WidePath wide(temp.path);
        if (!wide.ok) break;
        HANDLE handle = CreateFileW(wide.text, GENERIC_WRITE, TEMP_SHARING, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
            // Left by a run that died, unless a live run has it open: then
            // our open for writing is refused, and we take a name of our own.
            // A read-only one holds a level a run could not name, and one
            // with other names is not ours to empty: both are left alone.
            handle = CreateFileW(wide.text, GENERIC_WRITE, TEMP_SHARING, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
            BY_HANDLE_FILE_INFORMATION info;
            if (handle != INVALID_HANDLE_VALUE &&
                (!GetFileInformationByHandle(handle, &info) || info.nNumberOfLinks != 1 ||
                 (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 || !SetEndOfFile(handle))) {
                CloseHandle(handle);
                handle = INVALID_HANDLE_VALUE;
                SetLastError(ERROR_SHARING_VIOLATION);
            }
        }
        if (handle == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            // A folder we cannot write gives up at once; anything in the way
            // of one name moves on to the next.
            if (error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) break;
            continue;
        }
        temp.file = stream_from_handle(handle, _O_WRONLY, "wb");
        if (temp.file == nullptr) {
            DeleteFileW(wide.text);
            break;
        }
        return temp_file_ready(temp);
    }
    return no_temp_file(temp, prefix);
}

namespace {

// Names in the order a listing shows them: letters of either case together.
bool name_before(const std::string& a, const std::string& b) {
    size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        uint8_t x = fold_ascii(static_cast<uint8_t>(a[i]));
        uint8_t y = fold_ascii(static_cast<uint8_t>(b[i]));
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

}  // namespace

void ensure_standard_streams() {
    // The runtime's descriptors 0 to 2 have no handle when the process was
    // started without them; a file opened later could be given one of them.
    for (int fd = 0; fd <= 2; ++fd) {
        intptr_t handle = _get_osfhandle(fd);
        if (handle != -1 && handle != -2) continue;
        int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (opened >= 0 && opened != fd) {
            _dup2(opened, fd);
            _close(opened);
        }
    }
}

bool is_replaceable(const char* path) {
    WidePath wide(path);
    DWORD attributes = wide.ok ? GetFileAttributesW(wide.text) : INVALID_FILE_ATTRIBUTES;
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void expand_wildcards(std::vector<std::string>& inputs) {
    std::vector<std::string> expanded;
    for (const std::string& input : inputs) {
        WidePath wide(input.c_str());
        if (input.find_first_of("*?") == std::string::npos || !wide.ok) {
            expanded.push_back(input);
            continue;
        }
        // The matches are names alone: the pattern's folder goes before them.
        size_t folder_end = input.find_last_of("\\/:");
        std::string folder = folder_end == std::string::npos ? "" : input.substr(0, folder_end + 1);
        std::vector<std::string> matches;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(wide.text, &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
                char name[sizeof found.cFileName / sizeof found.cFileName[0] * 3 + 1];
                if (WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr) > 0) {
                    matches.push_back(folder + name);
                }
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        if (matches.empty()) {
            expanded.push_back(input);
            continue;
        }
        std::sort(matches.begin(), matches.end(), name_before);
        expanded.insert(expanded.end(), matches.begin(), matches.end());
    }
    inputs.swap(expanded);
}

#else

namespace {

unsigned long current_process_id() {
    return static_cast<unsigned long>(getpid());
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `path` still reaches the file open as `fd`.
bool names_file(const char* path, int fd) {
    struct stat opened;
    struct stat named;
    return fstat(fd, &opened) == 0 && stat(path, &named) == 0 && same_inode(opened, named);
}

// Opens an existing temporary file that no live run holds. A live run holds
// its file locked; a file that is no regular file, or a link, is never ours.
// Once locked, the name must still reach the file we locked: a run moves its
// file to a level's name before it lets go of the lock, and a file opened
// just before that move must not be taken for a stale one.
enum class TakeOver { taken, held, gone };

TakeOver take_over_stale(const char* path, int& fd) {
    fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? TakeOver::gone : TakeOver::held;
    struct stat opened;
    // Never a file with other names (a link to an input or to any file of
    // the user's), nor one a run kept read-only because it holds a level
    // that could not be named.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
        (opened.st_mode & S_IWUSR) == 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return TakeOver::held;
    }
    if (!names_file(path, fd)) {
        close(fd);
        return TakeOver::gone;
    }
    if (ftruncate(fd, 0) != 0) {
        close(fd);
        return TakeOver::held;
    }
    return TakeOver::taken;
}

// Creates or takes over the file at `path`: a descriptor holding the lock,
// or -1 when another run holds the name (or something else is there).
// `folder_missing` is set when the folder itself cannot be written in.
int claim_temp_name(const char* path, bool& folder_missing) {
    for (int retry = 0; retry < TEMP_RETRIES_PER_NAME; ++retry) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // A run that found our new file before we locked it may have
            // taken it over: then it is that run's, even once that run has
            // moved it to a level's name and let go of it. Ours only when
            // our lock came first and the name still reaches the file.
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(path, fd)) return fd;
            close(fd);
            return -1;
        }
        if (errno != EEXIST) {
            // Only a name that is taken moves on to the next name: anything
            // else (no such folder, no right to write it, a full or
            // read-only disk) fails every name alike.
            folder_missing = true;
            return -1;
        }
        TakeOver result = take_over_stale(path, fd);
        if (result == TakeOver::taken) return fd;
        if (result == TakeOver::held) return -1;
    }
    return -1;
}

}  // namespace

FILE* open_file_for_reading(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return nullptr;
    // A folder opens like a file here and fails at the first read.
    struct stat info;
    if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

void expand_wildcards(std::vector<std::string>&) {}

void ensure_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one.
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

bool is_replaceable(const char* path) {
    struct stat info;
    if (lstat(path, &info) != 0) return true;
    return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
}

bool is_directory(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool make_directory(const char* path) {
    return mkdir(path, 0777) == 0;
}

bool path_exists(const char* name) {
    struct stat info;
    return lstat(name, &info) == 0 || errno != ENOENT;
}

bool read_file_identity(const char* name, FileIdentity& identity, int64_t* size) {
    struct stat info;
    if (stat(name, &info) != 0) return false;
    identity.volume = static_cast<uint64_t>(info.st_dev);
    identity.index = static_cast<uint64_t>(info.st_ino);
    if (size != nullptr) *size = static_cast<int64_t>(info.st_size);
    return true;
}

MoveResult move_file_no_replace(const char* from, const char* to) {
    if (!copy_moves_only) {
#ifdef RENAME_NOREPLACE
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return MoveResult::done;
        if (errno == EEXIST) return MoveResult::target_exists;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return MoveResult::failed;
#endif
        // File systems without an atomic no-replace rename: a hard link is
        // never made over an existing name.
        if (link(from, to) == 0) {
            unlink(from);
            return MoveResult::done;
        }
        if (errno == EEXIST) return MoveResult::target_exists;
        // Network shares, FAT and exFAT media and some FUSE mounts refuse
        // links as well.
        if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) {
            return MoveResult::failed;
        }
    }
    return move_by_copy(from, to);
}

MoveResult move_by_copy(const char* from, const char* to) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return MoveResult::failed;
    // Created exclusively, so nothing that exists is ever replaced.
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) {
        int error = errno;
        close(in);
        return error == EEXIST ? MoveResult::target_exists : MoveResult::failed;
    }
    // A second signal while the copy is made removes the copy, never leaving
    // a torn level under its name.
    note_temp_file(to);
    uint8_t buffer[16 * 1024];
    bool ok = true;
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t done = 0; done < got && ok;) {
            ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            ok = put > 0;
            if (ok) done += put;
        }
        if (!ok) break;
    }
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok) {
        // Only what this move created goes; the source stays whole.
        unlink(to);
        forget_temp_file(to);
        return MoveResult::failed;
    }
    forget_temp_file(to);
    unlink(from);
    return MoveResult::done;
}

bool move_file_replacing(const char* from, const char* to) {
    // rename() replaces a file in one step; it also replaces an empty
    // folder, which is never ours to remove.
    struct stat info;
    if (lstat(to, &info) == 0 && S_ISDIR(info.st_mode)) return false;
    return rename(from, to) == 0;
}

bool remove_file(const char* name) {
    return unlink(name) == 0;
}

FILE* create_file_exclusively(const char* path, bool& exists) {
    exists = false;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        exists = errno == EEXIST;
        return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        unlink(path);
        close(fd);
    }
    return file;
}

bool create_temp_file(TempFile& temp, const char* prefix) {
    temp.file = nullptr;
    for (int attempt = temp_first_attempt; attempt < temp_first_attempt + TEMP_NAMES_MAX; ++attempt) {
        format_temp_path(temp.path, prefix, attempt);
        if (is_kept(temp.path)) continue;
        bool folder_missing = false;
        int fd = claim_temp_name(temp.path, folder_missing);
        if (folder_missing) break;
        if (fd < 0) continue;
        temp.file = fdopen(fd, "wb");
        if (temp.file == nullptr) {
            unlink(temp.path);
            close(fd);
            break;
        }
        return temp_file_ready(temp);
    }
    return no_temp_file(temp, prefix);
}

#endif

void use_copy_moves_only(bool on) {
    copy_moves_only = on;
}

std::string write_failure_line(const char* kept_in) {
    return std::string("Error writing file: ") + kept_in + " holds the level only up to the write that failed.\n";
}

std::string naming_failure_line(const char* name, const char* kept_in) {
    return std::string("Unable to name level file ") + name + "; the level is left in " + kept_in + ".\n";
}

int seek_file(FILE* file, int64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, offset, SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

int64_t read_file_at(FILE* file, uint8_t* bytes, size_t count, int64_t offset) {
#ifdef _WIN32
    // A read at an offset moves a Windows handle's file position, which the
    // stream's own reads go by, and threads read one file side by side: the
    // read goes through a handle of its own, opened anew on the same file.
    if (offset < 0) return -1;
    HANDLE shared = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (shared == INVALID_HANDLE_VALUE) return -1;
    HANDLE own = ReOpenFile(shared, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (own == INVALID_HANDLE_VALUE) return -1;
    size_t got = 0;
    bool failed = false;
    while (got < count) {
        size_t left = count - got;
        DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        uint64_t at = static_cast<uint64_t>(offset) + got;
        OVERLAPPED where = {};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!ReadFile(own, bytes + got, want, &n, &where)) {
            failed = GetLastError() != ERROR_HANDLE_EOF;
            break;
        }
        if (n == 0) break;
        got += n;
    }
    CloseHandle(own);
    if (failed) return -1;
    note_bytes_read(got);
    return static_cast<int64_t>(got);
#else
    int fd = fileno(file);
    size_t got = 0;
    while (got < count) {
        ssize_t n = pread(fd, bytes + got, count - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    note_bytes_read(got);
    return static_cast<int64_t>(got);
#endif
}

bool file_size(FILE* file, int64_t& size) {
#ifdef _WIN32
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFREG) == 0) return false;
#else
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
#endif
    size = static_cast<int64_t>(info.st_size);
    return true;
}

void print_read_error(const char* path, int64_t offset) {
    console_note_as(NoteCode::read_error, "Error reading file: %s at offset %lld.\n", path, static_cast<long long>(offset));
}

bool same_file(const char* a, const char* b) {
    FileIdentity first;
    FileIdentity second;
    return read_file_identity(a, first) && read_file_identity(b, second) && first == second;
}

FILE* open_scratch_file() {
#ifdef _WIN32
    wchar_t folder[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return nullptr;
    wchar_t name[MAX_PATH + 1];
    if (GetTempFileNameW(folder, L"dor", 0, name) == 0) return nullptr;
    // "D": the C library removes the file when it is closed.
    FILE* file = _wfopen(name, L"w+bD");
    if (file == nullptr) DeleteFileW(name);
    return file;
#else
    return std::tmpfile();
#endif
}

void (*before_no_replace_commit_hook)(const char* target) = nullptr;

MoveResult commit_temp_file_no_replace(TempFile& temp, const char* target) {
    if (before_no_replace_commit_hook != nullptr) before_no_replace_commit_hook(target);
    MoveResult moved = move_file_no_replace(temp.path, target);
    if (moved == MoveResult::done) {
        forget_temp_file(temp.path);
        std::fclose(temp.file);
        temp.file = nullptr;
    }
    return moved;
}

bool commit_temp_file_replacing(TempFile& temp, const char* target) {
    if (!move_file_replacing(temp.path, target)) return false;
    forget_temp_file(temp.path);
    std::fclose(temp.file);
    temp.file = nullptr;
    return true;
}

void discard_temp_file(TempFile& temp) {
    if (temp.file == nullptr) return;
    remove_file(temp.path);
    forget_temp_file(temp.path);
    std::fclose(temp.file);
    temp.file = nullptr;
}

void take_temp_file(TempFile& into, TempFile& from) {
    into = from;
    if (into.file != nullptr) note_temp_file(into.path);
    forget_temp_file(from.path);
    from = TempFile();
}

void keep_temp_file(TempFile& temp) {
    if (temp.file == nullptr) return;
    {
        HOLD_KEPT_TEMP_LOCK;
        kept_temp_paths.push_back(temp.path);
    }
    forget_temp_file(temp.path);
    // Read-only, so that no later run takes it over for a stale file.
#ifdef _WIN32
    std::fclose(temp.file);
    WidePath wide(temp.path);
    if (wide.ok) SetFileAttributesW(wide.text, FILE_ATTRIBUTE_READONLY);
#else
    fchmod(fileno(temp.file), 0444);
    std::fclose(temp.file);
#endif
    temp.file = nullptr;
}

void start_temp_names_at(int attempt) {
    temp_first_attempt = attempt > 0 ? attempt : 0;
}
