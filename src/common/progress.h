// The progress line of a long run: one line on standard error that updates
// in place, with the inputs done of all, the bytes of demo read, the rate
// and the time left. It shows only where someone watches and nothing else
// is drawn: standard error a terminal (not TERM=dumb), standard output not
// one (its own lines would run into the line), and not before the run has
// lasted PROGRESS_DELAY_MS. It is erased at the run's end and as soon as a
// stop is asked for, so the terminal is left as it was; standard output
// never sees it. The line is drawn with a carriage return and blanks alone,
// which every terminal and every Windows console takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int PROGRESS_DELAY_MS = 1500;
constexpr int PROGRESS_REDRAW_MS = 250;

// Bytes of demo read so far, by every reading thread: the reading layer
// adds to it (reads of a listing and of an archive's directory included).
extern std::atomic<int64_t> progress_bytes_read;

inline void note_bytes_read(size_t count) {
    progress_bytes_read.fetch_add(static_cast<int64_t>(count), std::memory_order_relaxed);
}

// True when the line may be shown on this process's standard error.
bool progress_wanted_here();

// The run begins: `inputs` inputs of `total_bytes` in all (0 when not
// known). With `show` false nothing is ever drawn, but the figures still
// count. One run at a time.
void start_progress(int64_t inputs, int64_t total_bytes, bool show);

// An input is done (any thread).
void note_input_done();

// The run ends: the line, if it was drawn, is erased.
void stop_progress();

// The line for these figures, without the carriage return: "3 of 12
// inputs, 412.0 of 980.5 MiB read, 85.3 MiB/s, 0:07 left". The rate once
// a tenth of a second has passed, the time left while less than all of
// `total_bytes` is read.
std::string progress_text(int64_t inputs_done, int64_t inputs, int64_t bytes_read, int64_t total_bytes,
                          double seconds);
