/*
 * Confines a fuzz run to a scratch directory and gathers what it printed and wrote, so that a
 * target can compare the state before and after. sandbox_enter must come first: it sets the paths
 * and the descriptor that the other functions read. A run then goes through sandbox_put_file,
 * which enters the work directory, the code under test, sandbox_take_output and sandbox_files, and
 * ends with sandbox_clear, which goes back. A check that fails on the way ends the process in
 * fuzz_fail.
 */
#include "sandbox.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string sandbox_root;
std::string work_dir;
std::string stdout_path;
int home_dir = -1;  // the directory the fuzzer was started in

// Works depth first, since rmdir removes only empty directories. lstat does not follow symbolic
// links, so a link is unlinked itself and its target is left alone. A path that does not exist is
// passed over.
void remove_tree(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                remove_tree(path + "/" + entry->d_name);
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Runs at a normal exit only: abort skips atexit handlers, so after a broken invariant the sandbox
// stays on disk for inspection.
void remove_sandbox() {
    if (!sandbox_root.empty()) remove_tree(sandbox_root);
}

std::vector<std::string> entry_names(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    FUZZ_CHECK(dir != nullptr, "cannot list %s", path.c_str());
    while (dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the results the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

Bytes read_whole_file(const std::string& path) {
    Bytes bytes;
    int fd = open(path.c_str(), O_RDONLY);
    FUZZ_CHECK(fd >= 0, "cannot read %s", path.c_str());
    uint8_t chunk[65536];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    close(fd);
    return bytes;
}

}  // namespace

void fuzz_fail(const char* format, ...) {
    std::fprintf(stderr, "\nINVARIANT BROKEN: ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::abort();
}

void sandbox_enter() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so it needs a writable string, and `pattern` holds the
    // real path afterwards.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dorvanel-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "cannot create the sandbox %s", pattern.c_str());
    sandbox_root = pattern;
    work_dir = sandbox_root + "/work";
    stdout_path = sandbox_root + "/stdout.txt";
    FUZZ_CHECK(mkdir(work_dir.c_str(), 0700) == 0, "cannot create %s", work_dir.c_str());
    home_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(home_dir >= 0, "cannot open the current directory");
    // O_APPEND: after the capture is emptied, the next write lands at its
    // start again whatever offset the stream believes it is at.
    int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // Replacing descriptor 1 itself catches direct writes as well as those through stdout; it
    // keeps the file open once `fd` is closed.
    FUZZ_CHECK(fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO, "cannot capture standard output");
    close(fd);
    std::atexit(remove_sandbox);
}

ino_t sandbox_put_file(const char* name, const uint8_t* data, size_t size) {
    FUZZ_CHECK(chdir(work_dir.c_str()) == 0, "cannot enter %s", work_dir.c_str());
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot write %s", name);
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. With size
    // 0 it is not entered and the file stays empty.
    while (done < size) {
        ssize_t wrote = write(fd, data + done, size - done);
        FUZZ_CHECK(wrote > 0, "cannot write %s", name);
        done += static_cast<size_t>(wrote);
    }
    struct stat info;
    FUZZ_CHECK(fstat(fd, &info) == 0, "cannot stat %s", name);
    close(fd);
    return info.st_ino;
}

std::string sandbox_take_output() {
    // Text still in the stream's buffer would otherwise turn up in the next run's output.
    std::fflush(stdout);
    Bytes bytes = read_whole_file(stdout_path);
    FUZZ_CHECK(ftruncate(STDOUT_FILENO, 0) == 0, "cannot empty the captured output");
    return std::string(bytes.begin(), bytes.end());
}

std::vector<SandboxFile> sandbox_files() {
    for (const std::string& name : entry_names(sandbox_root)) {
        FUZZ_CHECK(name == "work" || name == "stdout.txt", "a file was created outside the current directory: %s",
                   name.c_str());
    }
    std::vector<SandboxFile> files;
    for (const std::string& name : entry_names(work_dir)) {
        struct stat info;
        // The bare name is resolved against the current directory, so this must be called between
        // sandbox_put_file and sandbox_clear.
        FUZZ_CHECK(lstat(name.c_str(), &info) == 0, "cannot stat %s", name.c_str());
        FUZZ_CHECK(S_ISREG(info.st_mode), "%s is not a regular file", name.c_str());
        files.push_back({name, info.st_ino, read_whole_file(name)});
    }
    return files;
}

void sandbox_clear() {
    for (const std::string& name : entry_names(work_dir)) remove_tree(work_dir + "/" + name);
    FUZZ_CHECK(fchdir(home_dir) == 0, "cannot return to the starting directory");
}

int open_descriptor_count() {
    int count = 0;
    // Listing the directory opens a descriptor that is counted too: with 0, 1, 2 and home_dir open
    // the result is 5. Each call adds the same one, so compare two counts instead of reading one
    // alone.
    DIR* dir = opendir("/proc/self/fd");
    FUZZ_CHECK(dir != nullptr, "cannot list /proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

void check_file_unchanged(const std::vector<SandboxFile>& files, const char* name, ino_t inode,
                          const uint8_t* data, size_t size) {
    for (const SandboxFile& file : files) {
        if (file.name != name) continue;
        // Equal bytes are not enough: a file deleted and written anew under the same name shows by
        // its inode.
        FUZZ_CHECK(file.inode == inode, "%s was replaced", name);
        bool same = file.bytes.size() == size && (size == 0 || std::memcmp(file.bytes.data(), data, size) == 0);
        FUZZ_CHECK(same, "%s was changed", name);
        return;
    }
    fuzz_fail("%s is gone", name);
}
