#include "common/interrupt.h"
#include "common/console.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/exit_status.h"
#include "common/file_system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>

#include <pthread.h>
#include <unistd.h>
#endif

namespace {

std::atomic<int> stop_requests{0};
std::atomic<const char*> temp_path{nullptr};

}  // namespace

bool interrupted() {
    return stop_requests.load(std::memory_order_relaxed) != 0;
}

void print_interrupted() {
    console_note("Interrupted; the levels completed before it are kept.\n");
}

void note_temp_file(const char* path) {
    temp_path.store(path);
}

void forget_temp_file() {
    temp_path.store(nullptr);
}

#ifdef _WIN32

namespace {

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (stop_requests.fetch_add(1) > 0 || event == CTRL_CLOSE_EVENT) {
        // A second request, or the window closing (Windows ends the process
        // soon after this returns): the temporary file goes now.
        const char* path = temp_path.load();
        if (path != nullptr) {
            wchar_t wide[LEVEL_PATH_SIZE];
            if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, LEVEL_PATH_SIZE) > 0) DeleteFileW(wide);
        }
        if (event != CTRL_CLOSE_EVENT) ExitProcess(EXIT_STATUS_INTERRUPTED);
    }
    return TRUE;
}

}  // namespace

void install_interrupt_handlers() {
    // A program started with Ctrl+C ignored (as "start /b" does) keeps
    // ignoring it: the flag is inherited and SetConsoleCtrlHandler(NULL) is
    // left as it is.
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void block_interrupts(InterruptMask&) {}
void restore_interrupts(const InterruptMask&) {}

#else

namespace {

void on_signal(int) {
    if (stop_requests.fetch_add(1) > 0) {
        const char* path = temp_path.load();
        if (path != nullptr) unlink(path);
        _exit(EXIT_STATUS_INTERRUPTED);
    }
}

void install_for(int signal_number) {
    struct sigaction old_action;
    if (sigaction(signal_number, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read waiting on a pipe or a terminal returns with
    // EINTR, and the run sees the request at once.
    action.sa_flags = 0;
    sigaction(signal_number, &action, nullptr);
}

static_assert(sizeof(sigset_t) <= sizeof(InterruptMask::saved), "room for a signal mask");

}  // namespace

void install_interrupt_handlers() {
    install_for(SIGINT);
    install_for(SIGTERM);
}

void block_interrupts(InterruptMask& mask) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    std::memcpy(mask.saved, &saved, sizeof saved);
}

void restore_interrupts(const InterruptMask& mask) {
    sigset_t saved;
    std::memcpy(&saved, mask.saved, sizeof saved);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

#endif
