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
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

std::atomic<int> stop_requests{0};

// The temporary file each splitting thread is writing, which a later
// request removes: a slot for each thread, up to as many as a run has.
constexpr int TEMP_SLOTS = 300;
std::atomic<const char*> temp_paths[TEMP_SLOTS];
std::atomic<int> temp_slots_taken{0};
thread_local int temp_slot = -1;

// Signals that come this close after the first are the same request: GNU
// timeout, a terminal and a service manager signal the process and then its
// whole group, and the run must still stop in order, its report whole.
constexpr long long TOGETHER_MILLISECONDS = 500;

// A later request ends the process at once; what was printed goes first,
// unless standard output stays held this long by a write that cannot go on.
constexpr int FLUSH_WAIT_MILLISECONDS = 200;

}  // namespace

bool interrupted() {
    return stop_requests.load(std::memory_order_relaxed) != 0;
}

void print_interrupted() {
    console_note("Interrupted; the levels completed before it are kept.\n");
}

void note_temp_file(const char* path) {
    if (temp_slot < 0) temp_slot = temp_slots_taken.fetch_add(1);
    if (temp_slot < TEMP_SLOTS) temp_paths[temp_slot].store(path);
}

void forget_temp_file() {
    if (temp_slot >= 0 && temp_slot < TEMP_SLOTS) temp_paths[temp_slot].store(nullptr);
}

#ifdef _WIN32

namespace {

std::atomic<unsigned long long> first_request_ticks{0};

void remove_temp_file() {
    int taken = temp_slots_taken.load();
    for (int i = 0; i < taken && i < TEMP_SLOTS; ++i) {
        const char* path = temp_paths[i].load();
        if (path == nullptr) continue;
        wchar_t wide[LEVEL_PATH_SIZE];
        if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, LEVEL_PATH_SIZE) > 0) DeleteFileW(wide);
    }
}

DWORD WINAPI flush_standard_output(LPVOID) {
    std::fflush(stdout);
    return 0;
}

// What was printed goes out first, unless a write that cannot go on holds
// standard output longer than FLUSH_WAIT_MILLISECONDS: the flush runs on a
// thread of its own, which is not waited for beyond that.
void flush_for_a_while() {
    HANDLE flusher = CreateThread(nullptr, 0, flush_standard_output, nullptr, 0, nullptr);
    if (flusher == nullptr) return;
    WaitForSingleObject(flusher, FLUSH_WAIT_MILLISECONDS);
    CloseHandle(flusher);
}

void flush_and_exit() {
    flush_for_a_while();
    ExitProcess(EXIT_STATUS_INTERRUPTED);
}

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    unsigned long long now = GetTickCount64();
    if (stop_requests.fetch_add(1) == 0) {
        first_request_ticks.store(now);
        if (event != CTRL_CLOSE_EVENT) return TRUE;
    } else if (event != CTRL_CLOSE_EVENT &&
               now - first_request_ticks.load() < static_cast<unsigned long long>(TOGETHER_MILLISECONDS)) {
        return TRUE;  // the same request, come twice
    }
    // A later request, or the window closing (Windows ends the process
    // soon after this returns): the temporary file goes now, and what was
    // printed is kept.
    remove_temp_file();
    if (event != CTRL_CLOSE_EVENT) flush_and_exit();
    flush_for_a_while();
    return TRUE;
}

}  // namespace

void install_interrupt_handlers() {
    // A program started with Ctrl+C ignored (as "start /b" does) keeps
    // ignoring it: the flag is inherited and SetConsoleCtrlHandler(NULL) is
    // left as it is.
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void stop_interrupt_watchdog() {}

size_t read_input_stream(void* bytes, size_t count, FILE* input) {
    return std::fread(bytes, 1, count, input);
}

void block_interrupts(InterruptMask&) {}
void restore_interrupts(const InterruptMask&) {}

#else

namespace {

std::atomic<long long> first_request_ms{0};
// The watchdog's pipe: the first request writes STOP_ASKED to it from the
// handler, a later one LATER_REQUEST, the run's own end RUN_ENDED.
int exit_pipe[2] = {-1, -1};
constexpr char RUN_ENDED = 0;
constexpr char LATER_REQUEST = 1;
constexpr char STOP_ASKED = 2;

// Threads in a read of an input, which a stop cuts short: the handlers
// restart every other call (a write to standard output must never fail for
// a signal), so the watchdog wakes these with a signal of their own.
constexpr int READER_SLOTS = 300;
struct ReaderSlot {
    std::atomic<bool> reading{false};
    pthread_t thread;
};
ReaderSlot reader_slots[READER_SLOTS];
std::atomic<int> reader_slots_taken{0};
thread_local int reader_slot = -1;

// How often readers are woken while a stop waits for them.
constexpr int WAKE_MILLISECONDS = 10;
pthread_t watchdog;
bool watchdog_running = false;

long long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a signal handler
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A thread that waits for a later request. A handler may not touch a stdio
// stream; this thread may: it takes standard output (unless a write that
// cannot go on holds it), flushes it and ends the process with the stream
// still held, so that nothing more is printed after the flush.
void wake_readers() {
    int taken = reader_slots_taken.load();
    for (int i = 0; i < taken && i < READER_SLOTS; ++i) {
        if (reader_slots[i].reading.load()) pthread_kill(reader_slots[i].thread, SIGURG);
    }
}

void* watch_for_exit(void*) {
    bool stop_asked = false;
    char byte = RUN_ENDED;
    for (;;) {
        struct pollfd wait = {exit_pipe[0], POLLIN, 0};
        int ready = poll(&wait, 1, stop_asked ? WAKE_MILLISECONDS : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            wake_readers();
            continue;
        }
        if (read(exit_pipe[0], &byte, 1) != 1) {
            if (errno == EINTR) continue;
            return nullptr;
        }
        if (byte == STOP_ASKED) {
            stop_asked = true;
            wake_readers();
            continue;
        }
        break;
    }
    if (byte == RUN_ENDED) return nullptr;  // the run is ending by itself
    bool held = false;
    for (int waited = 0; waited < FLUSH_WAIT_MILLISECONDS && !held; ++waited) {
        held = ftrylockfile(stdout) == 0;
        if (!held) usleep(1000);
    }
    if (held) fflush_unlocked(stdout);
    _exit(EXIT_STATUS_INTERRUPTED);
    return nullptr;
}

void on_signal(int) {
    int saved_errno = errno;
    long long now = monotonic_ms();
    if (stop_requests.fetch_add(1) == 0) {
        first_request_ms.store(now);
        char byte = STOP_ASKED;
        if (exit_pipe[1] >= 0 && write(exit_pipe[1], &byte, 1) != 1) {
            // No room in the pipe: the watchdog has bytes to read already.
        }
        errno = saved_errno;
        return;
    }
    if (now - first_request_ms.load() < TOGETHER_MILLISECONDS) {
        errno = saved_errno;
        return;  // the same request, come twice
    }
    int taken = temp_slots_taken.load();
    for (int i = 0; i < taken && i < TEMP_SLOTS; ++i) {
        const char* path = temp_paths[i].load();
        if (path != nullptr) unlink(path);
    }
    char byte = LATER_REQUEST;
    if (exit_pipe[1] < 0 || write(exit_pipe[1], &byte, 1) != 1) _exit(EXIT_STATUS_INTERRUPTED);
    errno = saved_errno;
}

void install_for(int signal_number) {
    struct sigaction old_action;
    if (sigaction(signal_number, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: no call fails for the signal. A write to standard output
    // that waits on a slow reader would otherwise lose its buffer. The
    // watchdog cuts a read of an input short instead (wake_readers).
    action.sa_flags = SA_RESTART;
    // Both signals wait while the handler runs, so that a second one cannot
    // find the first request half recorded.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(signal_number, &action, nullptr);
}

static_assert(sizeof(sigset_t) <= sizeof(InterruptMask::saved), "room for a signal mask");

void start_watchdog() {
    if (pipe(exit_pipe) != 0) {
        exit_pipe[0] = exit_pipe[1] = -1;
        return;
    }
    fcntl(exit_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(exit_pipe[1], F_SETFD, FD_CLOEXEC);
    InterruptMask mask;
    block_interrupts(mask);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    if (pthread_create(&watchdog, &attributes, watch_for_exit, nullptr) == 0) {
        watchdog_running = true;
    } else {
        close(exit_pipe[0]);
        close(exit_pipe[1]);
        exit_pipe[0] = exit_pipe[1] = -1;
    }
    pthread_attr_destroy(&attributes);
    restore_interrupts(mask);
}

void on_wake(int) {}

void install_wake_handler() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_wake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read returns
    sigaction(SIGURG, &action, nullptr);
}

}  // namespace

size_t read_input_stream(void* bytes, size_t count, FILE* input) {
    if (reader_slot < 0) {
        reader_slot = reader_slots_taken.fetch_add(1);
        if (reader_slot < READER_SLOTS) reader_slots[reader_slot].thread = pthread_self();
    }
    ReaderSlot* slot = reader_slot < READER_SLOTS ? &reader_slots[reader_slot] : nullptr;
    if (slot != nullptr) slot->reading.store(true);
    // A stop that came before the read began: the watchdog's next wake
    // ends the read, or the check here keeps it from starting.
    size_t got = interrupted() ? 0 : std::fread(bytes, 1, count, input);
    if (slot != nullptr) slot->reading.store(false);
    return got;
}

void install_interrupt_handlers() {
    install_wake_handler();
    // A closed pipe or a full device on standard output makes a write fail
    // rather than end the process: the split goes on, and the run says at
    // its end that its output was lost.
    signal(SIGPIPE, SIG_IGN);
    bool any = false;
    for (int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction old_action;
        if (sigaction(signal_number, nullptr, &old_action) == 0 && old_action.sa_handler != SIG_IGN) any = true;
    }
    if (any) start_watchdog();
    install_for(SIGINT);
    install_for(SIGTERM);
}

void stop_interrupt_watchdog() {
    if (!watchdog_running) return;
    char byte = RUN_ENDED;
    if (write(exit_pipe[1], &byte, 1) == 1) pthread_join(watchdog, nullptr);
    watchdog_running = false;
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
