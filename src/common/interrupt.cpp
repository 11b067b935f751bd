#include "common/interrupt.h"
#include "common/console.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/exit_status.h"
#include "common/file_system.h"
#include "common/progress.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <unistd.h>
#endif

namespace {

std::atomic<int> stop_requests{0};

// The temporary files being written, which a later request removes: a slot
// for each, up to as many as a run has open at once.
constexpr int TEMP_SLOTS = 300;
std::atomic<const char*> temp_paths[TEMP_SLOTS];
std::atomic<int> temp_slots_taken{0};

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
    console_note_as(NoteCode::interrupted, "Interrupted; the levels completed before it are kept.\n");
}

// Each path in a slot of its own, whichever thread writes it: a Quake split
// writes several levels side by side, each to a temporary file.
void note_temp_file(const char* path) {
    int taken = temp_slots_taken.load();
    for (int i = 0; i < taken && i < TEMP_SLOTS; ++i) {
        if (temp_paths[i].load() == path) return;
    }
    for (int i = 0; i < taken && i < TEMP_SLOTS; ++i) {
        const char* free_slot = nullptr;
        if (temp_paths[i].compare_exchange_strong(free_slot, path)) return;
    }
    int slot = temp_slots_taken.fetch_add(1);
    if (slot < TEMP_SLOTS) temp_paths[slot].store(path);
}

void forget_temp_file(const char* path) {
    int taken = temp_slots_taken.load();
    for (int i = 0; i < taken && i < TEMP_SLOTS; ++i) {
        const char* noted = path;
        if (temp_paths[i].compare_exchange_strong(noted, nullptr)) return;
    }
}

#ifdef _WIN32

namespace {

std::atomic<unsigned long long> first_request_ticks{0};

// Threads in a read of an input, which a stop cuts short: a read that waits
// on a pipe is cancelled, as often as the stop finds one waiting, until
// the run ends.
constexpr int READER_SLOTS = 300;
struct ReaderSlot {
    std::atomic<bool> reading{false};
    HANDLE thread = nullptr;
};
ReaderSlot reader_slots[READER_SLOTS];
std::atomic<int> reader_slots_taken{0};
thread_local int reader_slot = -1;
std::atomic<bool> run_ended{false};
constexpr DWORD WAKE_MILLISECONDS = 10;

DWORD WINAPI wake_readers(LPVOID) {
    while (!run_ended.load()) {
        int taken = reader_slots_taken.load();
        for (int i = 0; i < taken && i < READER_SLOTS; ++i) {
            if (reader_slots[i].reading.load() && reader_slots[i].thread != nullptr) {
                CancelSynchronousIo(reader_slots[i].thread);
            }
        }
        Sleep(WAKE_MILLISECONDS);
    }
    return 0;
}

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
        HANDLE waker = CreateThread(nullptr, 64 * 1024, wake_readers, nullptr, 0, nullptr);
        if (waker != nullptr) CloseHandle(waker);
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

void stop_interrupt_watchdog() {
    run_ended.store(true);
}

size_t read_input_stream(void* bytes, size_t count, FILE* input) {
    if (reader_slot < 0) {
        reader_slot = reader_slots_taken.fetch_add(1);
        // The thread's own handle, which may cancel its reads; it lives
        // as long as the process.
        if (reader_slot < READER_SLOTS &&
            !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                             &reader_slots[reader_slot].thread, THREAD_TERMINATE, FALSE, 0)) {
            reader_slots[reader_slot].thread = nullptr;
        }
    }
    // Only a read from a pipe waits: a read of a file is never cancelled,
    // which could fail it part way.
    ReaderSlot* slot = reader_slot < READER_SLOTS ? &reader_slots[reader_slot] : nullptr;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_PIPE) slot = nullptr;
    if (slot != nullptr) slot->reading.store(true);
    size_t got = interrupted() ? 0 : std::fread(bytes, 1, count, input);
    if (slot != nullptr) slot->reading.store(false);
    note_bytes_read(got);
    return got;
}

FILE* open_input_file(const char* path) {
    return open_file_for_reading(path);
}


#else

namespace {

// On POSIX the requests are taken by a thread of their own, which waits
// for them with sigwait: every other thread keeps SIGINT and SIGTERM
// blocked, so no call of theirs is ever cut short by one (a write to a slow
// standard output would lose its buffer), and the thread that takes them
// may use stdio and locks, which a handler may not. A read of an input,
// which a stop must cut short, is woken by a signal of its own (SIGURG),
// whose handler does nothing.
sigset_t request_signals;   // those not ignored when the run began
pthread_t watcher;
bool watcher_running = false;
std::atomic<bool> run_ended{false};

// Threads in a read of an input, which a stop cuts short.
constexpr int READER_SLOTS = 300;
struct ReaderSlot {
    std::atomic<bool> reading{false};
    pthread_t thread;
};
ReaderSlot reader_slots[READER_SLOTS];
std::atomic<int> reader_slots_taken{0};
thread_local int reader_slot = -1;

// How often the watcher looks at the run's end, and wakes readers while a
// stop waits for them.
constexpr int WATCH_MILLISECONDS = 10;

long long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void wake_readers() {
    int taken = reader_slots_taken.load();
    for (int i = 0; i < taken && i < READER_SLOTS; ++i) {
        if (reader_slots[i].reading.load()) pthread_kill(reader_slots[i].thread, SIGURG);
    }
}

// A later request: the temporary files go, then what was printed (unless a
// write that cannot go on holds standard output), and the process ends
// with the stream still held, so that nothing more is printed after it.
[[noreturn]] void end_at_once() {
    int taken = temp_slots_taken.load();
    for (int i = 0; i < taken && i < TEMP_SLOTS; ++i) {
        const char* path = temp_paths[i].load();
        if (path != nullptr) unlink(path);
    }
    bool held = false;
    for (int waited = 0; waited < FLUSH_WAIT_MILLISECONDS && !held; ++waited) {
        held = ftrylockfile(stdout) == 0;
        if (!held) usleep(1000);
    }
    if (held) fflush_unlocked(stdout);
    _exit(EXIT_STATUS_INTERRUPTED);
}

void* watch_for_requests(void*) {
    long long first_request = 0;
    struct timespec tick = {0, WATCH_MILLISECONDS * 1000000L};
    while (!run_ended.load()) {
        int taken = sigtimedwait(&request_signals, nullptr, &tick);
        if (taken < 0) {
            if (stop_requests.load() != 0) wake_readers();
            continue;
        }
        long long now = monotonic_ms();
        if (stop_requests.fetch_add(1) == 0) {
            first_request = now;
            wake_readers();
        } else if (now - first_request >= TOGETHER_MILLISECONDS) {
            end_at_once();
        }
        // Otherwise the same request, come twice.
    }
    return nullptr;
}

void on_wake(int) {}

}  // namespace

namespace {

// This thread's reader slot, taken at its first wait on an input.
ReaderSlot* own_reader_slot() {
    if (reader_slot < 0) {
        reader_slot = reader_slots_taken.fetch_add(1);
        if (reader_slot < READER_SLOTS) reader_slots[reader_slot].thread = pthread_self();
    }
    return reader_slot < READER_SLOTS ? &reader_slots[reader_slot] : nullptr;
}

}  // namespace

size_t read_input_stream(void* bytes, size_t count, FILE* input) {
    ReaderSlot* slot = own_reader_slot();
    if (slot != nullptr) slot->reading.store(true);
    // A stop that came before the read began: the watcher's next wake ends
    // the read, or the check here keeps it from starting.
    size_t got = interrupted() ? 0 : std::fread(bytes, 1, count, input);
    if (slot != nullptr) slot->reading.store(false);
    note_bytes_read(got);
    return got;
}

FILE* open_input_file(const char* path) {
    // The open of a FIFO waits for a writer, and is woken as a read is:
    // SIGURG, whose handler has no SA_RESTART, ends it with EINTR.
    ReaderSlot* slot = own_reader_slot();
    if (slot != nullptr) slot->reading.store(true);
    FILE* file = interrupted() ? nullptr : open_file_for_reading(path);
    if (slot != nullptr) slot->reading.store(false);
    if (file != nullptr && interrupted()) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

void install_interrupt_handlers() {
    struct sigaction wake;
    std::memset(&wake, 0, sizeof wake);
    wake.sa_handler = on_wake;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no SA_RESTART: the read returns
    sigaction(SIGURG, &wake, nullptr);
    // A closed pipe or a full device on standard output makes a write fail
    // rather than end the process: the split goes on, and the run says at
    // its end that its output was lost.
    signal(SIGPIPE, SIG_IGN);
    // A signal whose disposition was inherited as ignored stays ignored.
    sigemptyset(&request_signals);
    for (int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction old_action;
        if (sigaction(signal_number, nullptr, &old_action) == 0 && old_action.sa_handler != SIG_IGN) {
            sigaddset(&request_signals, signal_number);
        }
    }
    // Blocked from here on in this thread and every thread it starts; the
    // watcher takes them.
    pthread_sigmask(SIG_BLOCK, &request_signals, nullptr);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    watcher_running = pthread_create(&watcher, &attributes, watch_for_requests, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    // Without the watcher the signals end the process as they would have.
    if (!watcher_running) pthread_sigmask(SIG_UNBLOCK, &request_signals, nullptr);
}

void stop_interrupt_watchdog() {
    if (!watcher_running) return;
    run_ended.store(true);
    // Woken from its wait at once, so that the process does not wait out
    // the watcher's tick at every run's end.
    pthread_kill(watcher, SIGURG);
    pthread_join(watcher, nullptr);
    watcher_running = false;
}


#endif
