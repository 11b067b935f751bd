#include "common/level_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// '/' and '\' would reach another directory; a colon after a drive letter
// leaves the current directory on Windows, and inside a name it opens an
// alternate data stream there.
bool is_unsafe_name_char(char c) {
    return c == '/' || c == '\\' || c == ':';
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

    size_t keep = base_length;
    if (keep > limit - suffix_size) keep = limit - suffix_size;
    for (size_t i = 0; i < keep; ++i) {
        out[i] = is_unsafe_name_char(base[i]) ? '_' : base[i];
    }
    std::memcpy(out + keep, suffix, suffix_size);
    out[keep + suffix_size] = '\0';
}

bool path_exists(const char* name) {
    struct stat info;
    return lstat(name, &info) == 0 || errno != ENOENT;
}

bool same_file(const char* a, const char* b) {
    std::error_code error;
    bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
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
