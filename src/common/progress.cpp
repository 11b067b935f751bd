/*
 * Draws a status line on stderr from a thread of its own while the run works. start_progress sets
 * up the shared state and starts that thread, which stays silent for a first delay and then
 * redraws at intervals until stop_progress or an interrupt ends it. Workers only bump atomic
 * counters, so they don't wait for the drawing; the other shared fields are set under the lock.
 */
#include "common/progress.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/interrupt.h"

std::atomic<int64_t> progress_bytes_read{0};

namespace {

using Clock = std::chrono::steady_clock;

struct ProgressRun {
    std::mutex lock;
    std::condition_variable changed;
    std::thread drawer;
    bool running = false;
    bool ending = false;
    int64_t inputs = 0;
    int64_t total_bytes = 0;
    // The byte counter is not reset for a run, so its value at the start is subtracted when
    // drawing.
    int64_t bytes_at_start = 0;
    std::atomic<int64_t> inputs_done{0};
    Clock::time_point started;
    size_t drawn = 0;  // characters of the line on the terminal now
};

ProgressRun progress;

bool is_terminal(int fd) {
#ifdef _WIN32
    return _isatty(fd) != 0;
#else
    return isatty(fd) != 0;
#endif
}

void put(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Over the line drawn, with blanks where it was longer.
void draw(const std::string& line) {
    std::string text = "\r" + line;
    // After a line of 40 characters, one of 35 gets 5 blanks; otherwise the old tail would stay
    // visible.
    if (progress.drawn > line.size()) text.append(progress.drawn - line.size(), ' ');
    put(text);
    progress.drawn = line.size();
}

void erase() {
    if (progress.drawn == 0) return;
    // Two more than the line, for the carriage returns at both ends: 40 drawn characters give 40
    // blanks, and the cursor ends at the left edge.
    std::string text(progress.drawn + 2, ' ');
    text.front() = '\r';
    text.back() = '\r';
    put(text);
    progress.drawn = 0;
}

void draw_until_the_end() {
    std::unique_lock<std::mutex> hold(progress.lock);
    auto first = progress.started + std::chrono::milliseconds(PROGRESS_DELAY_MS);
    // False means the delay passed without an end, so a run shorter than that draws nothing. The
    // wait releases the lock, which lets stop_progress set `ending`.
    if (!progress.changed.wait_until(hold, first, [] { return progress.ending; })) {
        for (;;) {
            // A stop: the run's last lines come soon, and a second request
            // may end the process before stop_progress.
            if (interrupted()) {
                erase();
                break;
            }
            double seconds = std::chrono::duration<double>(Clock::now() - progress.started).count();
            draw(progress_text(progress.inputs_done.load(), progress.inputs,
                               progress_bytes_read.load() - progress.bytes_at_start, progress.total_bytes, seconds));
            if (progress.changed.wait_for(hold, std::chrono::milliseconds(PROGRESS_REDRAW_MS),
                                          [] { return progress.ending; })) {
                break;
            }
        }
    }
    erase();
}

// "412.0 MiB"
std::string mebibytes(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// "0:07", "12:30", "1:02:03"
std::string duration(double seconds) {
    // Rounded before it is divided, so that 59.6 seconds gives "1:00" and not "0:60".
    int64_t whole = static_cast<int64_t>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(whole / 3600),
                      static_cast<long long>(whole / 60 % 60), static_cast<long long>(whole % 60));
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(whole / 60),
                      static_cast<long long>(whole % 60));
    }
    return text;
}

}  // namespace

std::string progress_text(int64_t inputs_done, int64_t inputs, int64_t bytes_read, int64_t total_bytes,
                          double seconds) {
    std::string text = std::to_string(inputs_done) + " of " + std::to_string(inputs) +
                       (inputs == 1 ? " input, " : " inputs, ") + mebibytes(bytes_read);
    if (total_bytes > 0) text += " of " + mebibytes(total_bytes);
    text += " MiB read";
    if (seconds >= 0.1) {
        double rate = static_cast<double>(bytes_read) / seconds;
        text += ", " + mebibytes(static_cast<int64_t>(rate)) + " MiB/s";
        // Some bytes must be read, or the rate would be zero and divide the rest. With 100 of 400
        // MiB read in 10 seconds, the rate is 10 MiB/s and "0:30 left" follows.
        if (total_bytes > 0 && bytes_read > 0 && bytes_read < total_bytes) {
            text += ", " + duration(static_cast<double>(total_bytes - bytes_read) / rate) + " left";
        }
    }
    return text;
}

bool progress_wanted_here() {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    return is_terminal(2) && !is_terminal(1);
}

void start_progress(int64_t inputs, int64_t total_bytes, bool show) {
    std::lock_guard<std::mutex> hold(progress.lock);
    progress.inputs = inputs;
    progress.total_bytes = total_bytes;
    progress.bytes_at_start = progress_bytes_read.load();
    progress.inputs_done.store(0);
    progress.started = Clock::now();
    progress.ending = false;
    progress.drawn = 0;
    progress.running = false;
    if (!show) return;
    try {
        // An earlier drawer must have been joined by stop_progress: assigning over a joinable
        // thread ends the program. The new thread blocks on the lock until this function returns.
        progress.drawer = std::thread(draw_until_the_end);
        progress.running = true;
    } catch (...) {
        // No thread to be had: the run goes on without the line.
    }
}

void note_input_done() {
    progress.inputs_done.fetch_add(1);
}

void stop_progress() {
    {
        std::lock_guard<std::mutex> hold(progress.lock);
        if (!progress.running) return;
        progress.ending = true;
        progress.changed.notify_all();
    }
    // Joined after the lock is released, as the drawer must take it again to wake and erase its
    // line; holding it here would deadlock.
    progress.drawer.join();
    progress.running = false;
}
