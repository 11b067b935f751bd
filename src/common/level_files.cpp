#include "common/level_files.h"

#include <cstdio>
#include <cstring>

#include "common/bytes.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// '/' and '\' would reach another directory; a colon after a drive letter
// leaves the current directory on Windows, and inside a name it opens an
// alternate data stream there. The other characters, and the control
// characters, are not allowed in a Windows file name at all: a level named
// with one could never be moved to its name there.
bool is_unsafe_name_char(char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::strchr("/\\:<>\"|?*", c) != nullptr;
}

// The digits Windows takes after COM and LPT: 0 to 9, and the superscripts
// one, two and three of the ANSI code page.
bool is_port_digit(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= '0' && u <= '9') || u == 0xB9 || u == 0xB2 || u == 0xB3;
}

bool equals_nocase(const char* text, size_t length, const char* word) {
    return std::strlen(word) == length &&
           has_prefix_nocase(reinterpret_cast<const uint8_t*>(text), length, word, length);
}

// Windows opens a device, not a file, for any name whose part before the
// first '.', less trailing blanks, is a device name: "con", "NUL.dm2",
// "com1.bsp.dem" and "aux .dem" all name devices, in any case.
bool is_device_stem(const char* stem, size_t length) {
    while (length > 0 && stem[length - 1] == ' ') --length;
    static const char* const plain[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* word : plain) {
        if (equals_nocase(stem, length, word)) return true;
    }
    return length == 4 && is_port_digit(stem[3]) &&
           (has_prefix_nocase(reinterpret_cast<const uint8_t*>(stem), 3, "com", 3) ||
            has_prefix_nocase(reinterpret_cast<const uint8_t*>(stem), 3, "lpt", 3));
}

// Makes `name` (of `length` bytes, in a buffer with room for two more and the
// zero) safe to create on Windows: a device name gets a '_' at the end of its
// first part, and a name ending in a '.' or a blank, which Windows would drop,
// gets a '_' at its end. Returns the new length.
size_t make_windows_safe(char* name, size_t length) {
    const char* dot = static_cast<const char*>(std::memchr(name, '.', length));
    size_t stem_length = dot != nullptr ? static_cast<size_t>(dot - name) : length;
    if (is_device_stem(name, stem_length)) {
        std::memmove(name + stem_length + 1, name + stem_length, length - stem_length);
        name[stem_length] = '_';
        ++length;
    }
    if (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) name[length++] = '_';
    name[length] = '\0';
    return length;
}

}  // namespace

void format_level_file_name(char* out, size_t out_size, const char* base, size_t base_length,
                            int number, const char* extension) {
    if (out_size == 0) return;
    size_t limit = out_size - 1;
    if (limit > LEVEL_FILE_NAME_MAX) limit = LEVEL_FILE_NAME_MAX;

    char suffix[32];
    int suffix_length = number > 0 ? std::snprintf(suffix, sizeof suffix, "_%d%s", number, extension)
                                   : std::snprintf(suffix, sizeof suffix, "%s", extension);
    if (suffix_length < 0) suffix_length = 0;
    size_t suffix_size = static_cast<size_t>(suffix_length);
    if (suffix_size > limit) suffix_size = limit;

    // The safe-name fix-ups add up to two characters; when they do not fit,
    // the base is cut further.
    char name[LEVEL_FILE_NAME_MAX + 3];
    size_t keep = base_length;
    if (keep > limit - suffix_size) keep = limit - suffix_size;
    size_t length;
    for (;;) {
        for (size_t i = 0; i < keep; ++i) {
            name[i] = is_unsafe_name_char(base[i]) ? '_' : base[i];
        }
        std::memcpy(name + keep, suffix, suffix_size);
        length = make_windows_safe(name, keep + suffix_size);
        if (length <= limit || keep == 0) break;
        --keep;
    }
    if (length > limit) length = limit;
    std::memcpy(out, name, length);
    out[length] = '\0';
}

#ifdef _WIN32

bool path_exists(const char* name) {
    if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES) return true;
    DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
           error != ERROR_INVALID_NAME;
}

bool read_file_identity(const char* name, FileIdentity& identity) {
    // No access is asked for, so that a file open elsewhere or one we may not
    // read still answers; directories need the backup-semantics flag.
    HANDLE handle = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!ok) return false;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

MoveResult move_file_no_replace(const char* from, const char* to) {
    // Without MOVEFILE_REPLACE_EXISTING a move onto an existing name fails,
    // and the check and the move are one step.
    if (MoveFileExA(from, to, 0)) return MoveResult::done;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return MoveResult::target_exists;
    // A directory in the way gives "access denied" instead: whatever the
    // code, a move whose source is there and whose name is taken failed
    // because of the name.
    return path_exists(from) && path_exists(to) ? MoveResult::target_exists : MoveResult::failed;
}

#else

bool path_exists(const char* name) {
    struct stat info;
    return lstat(name, &info) == 0 || errno != ENOENT;
}

bool read_file_identity(const char* name, FileIdentity& identity) {
    struct stat info;
    if (stat(name, &info) != 0) return false;
    identity.volume = static_cast<uint64_t>(info.st_dev);
    identity.index = static_cast<uint64_t>(info.st_ino);
    return true;
}

MoveResult move_file_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return MoveResult::done;
    if (errno == EEXIST) return MoveResult::target_exists;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return MoveResult::failed;
#endif
    // File systems without an atomic no-replace rename: a hard link is never
    // made over an existing name.
    if (link(from, to) == 0) {
        unlink(from);
        return MoveResult::done;
    }
    return errno == EEXIST ? MoveResult::target_exists : MoveResult::failed;
}

#endif

bool same_file(const char* a, const char* b) {
    FileIdentity first;
    FileIdentity second;
    return read_file_identity(a, first) && read_file_identity(b, second) && first == second;
}
