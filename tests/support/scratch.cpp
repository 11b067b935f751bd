/*
 * Gives tests throwaway directories, whole-file reads and writes, and runs of the real binary as a
 * child process. A run has two halves: the start forks a child whose standard output goes to a
 * temporary file, and the finish waits for it, folds its end into one status number, then reads
 * and removes that file. The blocking runners are built from these halves, and each start needs
 * one finish, or a zombie and an output file stay behind. The pipe runner leaves reading and
 * waiting to its caller.
 */
#include "scratch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "dorvanel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code error;
    // Tests may leave read-only entries behind; make them removable first.
    for (auto& entry : fs::recursive_directory_iterator(path, error)) {
        // The iterator enters a directory on its next step, after this call, so one without read
        // permission is opened up in time.
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    // The walk does not yield the root itself, and without write permission on it remove_all could
    // not delete what it holds.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path, error);
}

void write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    // An empty vector may have a null data pointer; the fopen alone has already made or emptied
    // the file.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

Bytes read_file(const std::string& path) {
    Bytes bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot read " + path);
    uint8_t chunk[65536];
    // The size is never asked for, so files that report none, such as those under /proc, are read
    // whole too.
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(f);
    return bytes;
}

bool file_present(const std::string& path) {
    std::error_code error;
    // The link itself is looked at, not its target, so a dangling link counts as present.
    return fs::exists(fs::symlink_status(path, error));
}

std::map<std::string, Bytes> files_in(const std::string& dir) {
    std::map<std::string, Bytes> files;
    for (auto& entry : fs::directory_iterator(dir)) {
        // This follows links, so a link to a file is listed with its target's bytes; a FIFO is
        // left out, and opening one here would block.
        if (entry.is_regular_file()) files[entry.path().filename().string()] = read_file(entry.path().string());
    }
    return files;
}

std::string fold_line_ends(const std::string& text) {
    std::string folded;
    folded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // In "a\r\r\nb" the first '\r' is followed by another and kept, the second is dropped,
        // which gives "a\r\nb"; a '\r' at the very end is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        folded += text[i];
    }
    return folded;
}

bool testing_windows_build() {
    std::string binary = DORVANEL_BINARY;
    // The length test comes first, since size() - 4 would wrap round for a shorter name.
    return binary.size() >= 4 && binary.compare(binary.size() - 4, 4, ".exe") == 0;
}

RunResult run_dorvanel_in(const std::string& dir, const std::vector<std::string>& args) {
    return run_dorvanel_in(dir, args, -1);
}

RunResult run_dorvanel_in(const std::string& dir, const std::vector<std::string>& args, long long file_size_limit) {
    StartedRun run = start_dorvanel_in(dir, args, file_size_limit);
    RunResult result = finish_dorvanel(run);
    // Under heavy load Wine now and then fails to start a program at all: it
    // ends with status 1 and the program has printed nothing, which the tool
    // itself never does (every run prints its banner or its JSON). Such a
    // run is made again, twice at most; nothing it could have written exists.
    for (int retry = 0; retry < 2 && testing_windows_build() && result.status != 0 && result.out.empty(); ++retry) {
        run = start_dorvanel_in(dir, args, file_size_limit);
        result = finish_dorvanel(run);
    }
    return result;
}

StartedRun start_dorvanel_in(const std::string& dir, const std::vector<std::string>& args, long long file_size_limit) {
    StartedRun run;
    run.out_path = (fs::temp_directory_path() / "dorvanel-out-XXXXXX").string();
    int out_fd = mkstemp(run.out_path.data());
    if (out_fd < 0) throw std::runtime_error("mkstemp failed");

    pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves out the exit handlers and buffered output copied from the test process; a
        // failed setup or execv shows up as status 127.
        if (chdir(dir.c_str()) != 0) _exit(127);
        int in_fd = open("/dev/null", O_RDONLY);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        if (file_size_limit >= 0) {
            // A write past the limit then fails with EFBIG instead of the
            // signal ending the process.
            signal(SIGXFSZ, SIG_IGN);
            // Both settings survive execv. The limit also holds for the captured standard output,
            // which is a regular file here, so printing past it fails as well.
            struct rlimit limit = {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        // The Windows build runs through its runner (Wine), which takes the
        // binary as its first argument.
        std::vector<char*> argv;
        const char* runner = DORVANEL_RUNNER;
        if (runner[0] != '\0') argv.push_back(const_cast<char*>(runner));
        argv.push_back(const_cast<char*>(DORVANEL_BINARY));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // execv searches no PATH, and a relative program path would be looked up in `dir`, entered
        // above.
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_fd);
    run.pid = pid;
    return run;
}

RunResult finish_dorvanel(StartedRun& run) {
    RunResult result;
    int wait_status = 0;
    waitpid(run.pid, &wait_status, 0);
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = as_text(read_file(run.out_path));
    if (testing_windows_build()) result.out = fold_line_ends(result.out);
    std::remove(run.out_path.c_str());
    return result;
}

RunResult run_dorvanel_on_fifo(const std::string& dir, const std::string& name, const Bytes& bytes,
                               std::vector<std::string> args) {
    std::string path = dir + "/" + name;
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Opening a FIFO for writing waits for a reader, so a process of its own does it while this
    // one starts the run.
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(path.c_str(), O_WRONLY);
        for (size_t done = 0; fd >= 0 && done < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    args.push_back(name);
    RunResult result = run_dorvanel_in(dir, args);
    // A run that stops early, or never opens the FIFO, leaves the writer
    // blocked.
    kill(writer, SIGKILL);
    // Until this wait the writer's process number cannot be reused, so the kill above hits nothing
    // else even when the writer has already ended.
    waitpid(writer, nullptr, 0);
    std::remove(path.c_str());
    return result;
}

std::string real_demos_dir() {
    const char* chosen = std::getenv("DORVANEL_REAL_DEMOS");
    return chosen != nullptr && chosen[0] != '\0' ? chosen : DORVANEL_REAL_DEMOS_DIR;
}

std::string real_demos_missing() {
    std::error_code error;
    if (fs::is_directory(real_demos_dir(), error)) return "";
    return "no real demos folder at " + real_demos_dir() +
           "; set DORVANEL_REAL_DEMOS to the folder of real demos to run this test";
}

bool running_under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string first_file_difference(const std::map<std::string, Bytes>& actual,
                                  const std::map<std::string, Bytes>& expected) {
    for (const auto& [name, bytes] : expected) {
        auto found = actual.find(name);
        if (found == actual.end()) return name + " is missing";
        std::string difference = first_difference(found->second, bytes);
        if (!difference.empty()) return name + ": " + difference;
    }
    for (const auto& entry : actual) {
        if (expected.count(entry.first) == 0) return entry.first + " is there, not expected";
    }
    return "";
}

std::string as_text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes as_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string first_difference(const Bytes& actual, const Bytes& expected) {
    if (actual == expected) return "";
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    char text[160];
    // For {1, 2} against {1, 2, 3} the scan stops at 2 and the text ends "first difference at 2:
    // -1 vs 3"; -1, which no byte can be, stands for past the end.
    std::snprintf(text, sizeof text, "sizes %zu and %zu (expected), first difference at %zu: %d vs %d", actual.size(),
                  expected.size(), i, i < actual.size() ? actual[i] : -1, i < expected.size() ? expected[i] : -1);
    return text;
}

RunResult run_dorvanel_on_fifo(const ScratchDir& dir, const std::string& name, const Bytes& bytes,
                               std::vector<std::string> args) {
    return run_dorvanel_on_fifo(dir.path, name, bytes, std::move(args));
}

pid_t start_dorvanel_on_pipe(const std::string& dir, const std::vector<std::string>& args, int& read_end) {
    int ends[2];
    read_end = -1;
    if (pipe(ends) != 0) return -1;
    std::vector<const char*> argv = {DORVANEL_BINARY};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || dup2(ends[1], 1) < 0) _exit(127);
        // Were the child to keep a read end, its writes would never fail once the test closes its
        // own.
        close(ends[0]);
        execv(DORVANEL_BINARY, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    // The test must hold no write end, or its reads would never come to an end of file after the
    // child exits.
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return -1;
    }
    read_end = ends[0];
    return pid;
}
