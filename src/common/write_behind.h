// Writing behind the caller. Copying bytes into a file is most of what the
// system does for a splitter; a thread of its own makes those write calls,
// so that they overlap with the reading and rewriting of the next bytes.
//
// One piece is in flight at a time: handing over the next piece first waits
// for the one before. A piece's bytes must stay as they are until the next
// hand-over or until finish_writes returns, so callers fill two buffers in
// turn. Where no thread can be started every piece is written at once, in
// the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <condition_variable>
#include <mutex>
#include <thread>

struct WritePiece {
    FILE* file = nullptr;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};

struct WriteBehind {
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread;
    bool running = false;    // the thread is started
    bool stopping = false;   // the thread is asked to end
    bool in_flight = false;  // `piece` is waiting or being written
    WritePiece piece;
    // A write since the last finish_writes failed. From then on nothing more
    // is written to the file until finish_writes, so that a failed level is
    // a prefix of what it should have been, never spliced.
    std::atomic<bool> failed{false};
};

// Starts the writing thread; without it, pieces are written inline.
void start_write_behind(WriteBehind& writer);

// Hands over `size` bytes for `file`, after the piece before is written.
void write_behind(WriteBehind& writer, FILE* file, const uint8_t* bytes, size_t size);

// Waits until the piece in flight is written.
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
