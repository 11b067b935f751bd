// Writing behind the caller. Copying bytes into a file is most of what the
// system does for a splitter; a thread of its own makes those write calls,
// so that they overlap with the reading and rewriting of the next bytes.
//
// A piece is either bytes in memory or a range of a regular input file. A
// range is copied by the kernel from the input's page cache to the output
// (copy_file_range), so its bytes never pass through this process; where
// the file system or the platform has no such copy, the range is read and
// written in small pieces instead, with the same result.
//
// Pieces are written in the order they are handed over, a few of them
// waiting at a time. Handing over bytes first waits until the bytes handed
// over before them are written (and the ranges before those), so a piece of
// bytes must stay as it is until the next hand-over of bytes returns, or
// wait_for_writes or finish_writes: callers fill two buffers in turn. A
// range handed over right after a range waiting for the same file, where
// it ends, joins it, so a caller that hands over ranges faster than they
// are copied seldom waits for them. Where no thread can be started every
// piece is written at once, in the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/spin_wait.h"

// Whether ranges of an input can be handed over at all: on Windows the
// splitters write the bytes they read.
#if defined(_WIN32)
constexpr bool RANGE_COPIES = false;
#else
constexpr bool RANGE_COPIES = true;
#endif

struct WritePiece {
    FILE* file = nullptr;
    const uint8_t* bytes = nullptr;  // nullptr for a range of `source`
    size_t size = 0;
    FILE* source = nullptr;          // the regular file a range is copied from
    int64_t source_offset = 0;
};

// Pieces handed over and not yet taken by the writing thread. A caller that
// finds the queue full waits until half of it is written, so that the two
// threads do not wake each other for every piece.
constexpr int WRITE_QUEUE_SIZE = 32;

struct WriteBehind {
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread;
    bool running = false;    // the thread is started
    bool stopping = false;   // the thread is asked to end
    WritePiece queue[WRITE_QUEUE_SIZE];
    int first = 0;           // the oldest piece waiting in `queue`
    int waiting = 0;         // pieces in `queue`
    uint64_t handed = 0;     // pieces handed over since the thread started
    uint64_t written = 0;    // of those, the ones written (or skipped)
    uint64_t last_bytes = 0; // the count `handed` reached with the last piece of bytes
    // The thread is asked to write what waits. Pieces of queue_behind wake
    // it only two at a time, or when the caller waits: the thread then
    // sleeps half as often.
    bool wake = false;
    // A write since the last finish_writes failed. From then on nothing more
    // is written to the file until finish_writes, so that a failed level is
    // a prefix of what it should have been, never spliced.
    std::atomic<bool> failed{false};
    // Raised with every change the other side may wait for (see
    // spin_wait.h): a piece handed over that does not rouse the thread
    // raises it too, so that a polling thread takes the piece, while a
    // sleeping one is left for the next. `spin` says whether waits poll it
    // before they sleep.
    std::atomic<uint64_t> turns{0};
    bool spin = false;
    // The kernel refused a copy between these files' file systems (or has
    // no such call): ranges are read and written from then on.
    bool no_kernel_copy = false;
    uint8_t* spare = nullptr;  // the buffer ranges are read into then, made on first need
};

// Starts the writing thread; without it, pieces are written inline.
// `threads_beside` is how many more threads the caller's work runs on (the
// Quake 2 helpers), which the writer's waits leave their cores to.
void start_write_behind(WriteBehind& writer, int threads_beside = 0);

// True when the writing thread runs: pieces are written behind the caller.
inline bool writes_behind(const WriteBehind& writer) {
    return writer.running;
}

// Hands over `size` bytes for `file`, after the pieces before are written.
void write_behind(WriteBehind& writer, FILE* file, const uint8_t* bytes, size_t size);

// Hands over `size` bytes for `file` as write_behind does, without waiting
// for the pieces before: the bytes must stay as they are until
// wait_for_piece with the number returned (the count of pieces handed over
// so far) returns. Numbers are comparable only between calls of one split.
uint64_t queue_behind(WriteBehind& writer, FILE* file, const uint8_t* bytes, size_t size);

// Waits until the pieces up to the one `queue_behind` numbered `number`
// are written.
void wait_for_piece(WriteBehind& writer, uint64_t number);

// Hands over `size` bytes of the regular file `source` from `offset` on, to
// be copied to `file` after the pieces before. Both files are unbuffered
// streams (or have nothing buffered). Not on Windows (RANGE_COPIES).
void copy_behind(WriteBehind& writer, FILE* file, FILE* source, int64_t offset, size_t size);

// Waits until every piece handed over is written.
void wait_for_writes(WriteBehind& writer);

// Waits as wait_for_writes does; true when every write since the last call
// succeeded. The file may then be closed.
bool finish_writes(WriteBehind& writer);

// True once a write since the last finish_writes failed; the caller may then
// stop producing output for the file.
inline bool writes_failed(const WriteBehind& writer) {
    return writer.failed.load(std::memory_order_relaxed);
}

// Finishes the writes and ends the thread. Safe to call when none runs.
void stop_write_behind(WriteBehind& writer);
