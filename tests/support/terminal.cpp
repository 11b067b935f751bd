/*
 * Runs a program on a pseudo-terminal, so that a test can read what a user would see. The child
 * gets the slave end, the test keeps `master`, and what read_terminal takes from it piles up in
 * `raw`. The waiting functions alternate a check for the program's end with a short read, since a
 * program whose output nobody takes would block. `pid` is also the state: positive while the child
 * is still to be waited for, -1 once has_ended has done so and set `status`.
 */
#include "terminal.h"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

TerminalRun::~TerminalRun() {
    // kill(-1) would signal every process this user may signal, so only a child not yet waited for
    // gets here.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
}

std::string terminals_missing() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return "no pseudo-terminal on this machine (posix_openpt failed): the test plays a terminal on one";
    }
    close(master);
    return "";
}

bool start_in_terminal(TerminalRun& run, const std::string& dir, const std::vector<std::string>& argv,
                       const std::string& output_file, const std::vector<std::string>& environment) {
    run.master = posix_openpt(O_RDWR | O_NOCTTY);
    // Both calls must come before the slave is opened. A false return may leave `master` open; the
    // destructor closes it.
    if (run.master < 0 || grantpt(run.master) != 0 || unlockpt(run.master) != 0) return false;
    const char* slave_name = ptsname(run.master);
    if (slave_name == nullptr) return false;
    // Wide enough that no line of the test wraps.
    struct winsize size = {};
    size.ws_row = 50;
    size.ws_col = 250;
    ioctl(run.master, TIOCSWINSZ, &size);
    std::string slave = slave_name;
    run.pid = fork();
    if (run.pid == 0) {
        // Only a session leader without a terminal can take one with TIOCSCTTY; with it, a Ctrl+C
        // typed at `master` reaches the program as SIGINT.
        setsid();
        int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0 || chdir(dir.c_str()) != 0) _exit(127);
        ioctl(fd, TIOCSCTTY, 0);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (!output_file.empty()) {
            int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) _exit(127);
            dup2(out, 1);
        }
        for (const std::string& setting : environment) {
            // The first '=' splits, so "A=b=c" sets A to "b=c".
            size_t equals = setting.find('=');
            if (equals == std::string::npos) {
                unsetenv(setting.c_str());
            } else {
                setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 1);
            }
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // A failed execv is not seen here; it shows later as status 127.
    return run.pid > 0;
}

std::vector<std::string> dorvanel_command(const std::vector<std::string>& args) {
    std::vector<std::string> command = {DORVANEL_RUNNER, DORVANEL_BINARY};
    if (command.front().empty()) command.erase(command.begin());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

void read_terminal(TerminalRun& run, int wait_ms) {
    struct pollfd ready = {run.master, POLLIN, 0};
    if (poll(&ready, 1, wait_ms) <= 0) return;
    char chunk[4096];
    ssize_t got = read(run.master, chunk, sizeof chunk);
    if (got > 0) run.raw.append(chunk, static_cast<size_t>(got));
}

bool has_ended(TerminalRun& run) {
    if (run.pid <= 0) return true;
    int wait_status = 0;
    if (waitpid(run.pid, &wait_status, WNOHANG) != run.pid) return false;
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    run.pid = -1;
    return true;
}

std::string rendered(const std::string& raw) {
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
            size_t end = i + 2;
            while (end < raw.size() && !(raw[end] >= '@' && raw[end] <= '~')) ++end;
            // A sequence cut off by the end of a read is left out; the callers render `raw` afresh
            // each time, so it counts once whole.
            if (end >= raw.size()) break;
            if (raw[end] == 'C') {
                // ESC [ 5 C gives five spaces; without a number atoi yields 0 and the move is one
                // column.
                int count = std::atoi(raw.substr(i + 2, end - i - 2).c_str());
                text.append(static_cast<size_t>(count > 0 ? count : 1), ' ');
            }
            i = end;
        } else if (c == '\x1b' && i + 1 < raw.size() && raw[i + 1] == ']') {
            size_t end = raw.find('\a', i);
            if (end == std::string::npos) break;
            i = end;
        } else if (c != '\r') {
            text += c;
        }
    }
    return text;
}

bool wait_for_text(TerminalRun& run, const std::string& text, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (rendered(run.raw).find(text) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        if (has_ended(run)) {
            // What the program sent just before its end may still wait in the terminal.
            read_terminal(run, 100);
            return rendered(run.raw).find(text) != std::string::npos;
        }
        read_terminal(run, 100);
    }
    return true;
}

bool wait_for_end(TerminalRun& run, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!has_ended(run)) {
        // On false the program is left running with `pid` set, for the destructor to kill.
        if (Clock::now() > deadline) return false;
        read_terminal(run, 100);
    }
    read_terminal(run, 100);
    return true;
}
