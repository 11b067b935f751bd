#include "common/write_behind.h"

#include <cerrno>
#include <new>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "common/cores.h"

#include "common/interrupt.h"

namespace {

// What a range is read into where the kernel cannot copy it.
constexpr size_t SPARE_SIZE = 64 * 1024;

#if !defined(_WIN32)
// Reads the rest of a range, from `offset` on, and writes it: the way of
// file systems (and kernels) that cannot copy between the two files.
bool read_and_write_range(WriteBehind& writer, const WritePiece& piece, int64_t offset, size_t left) {
    if (writer.spare == nullptr) writer.spare = new (std::nothrow) uint8_t[SPARE_SIZE];
    if (writer.spare == nullptr) return false;
    int in = fileno(piece.source);
    while (left > 0) {
        size_t want = left < SPARE_SIZE ? left : SPARE_SIZE;
        ssize_t got = pread(in, writer.spare, want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // The input ending early (it shrank since it was read) fails the
        // level as a failed write would: what it holds is a prefix.
        if (got <= 0) return false;
        size_t count = static_cast<size_t>(got);
        if (std::fwrite(writer.spare, 1, count, piece.file) != count) return false;
        offset += got;
        left -= count;
    }
    return true;
}

bool copy_range(WriteBehind& writer, const WritePiece& piece) {
    int64_t offset = piece.source_offset;
    size_t left = piece.size;
#if defined(__linux__)
    int in = fileno(piece.source);
    int out = fileno(piece.file);
    while (left > 0 && !writer.no_kernel_copy) {
        off_t from = static_cast<off_t>(offset);
        ssize_t copied = copy_file_range(in, &from, out, nullptr, left, 0);
        if (copied > 0) {
            offset += copied;
            left -= static_cast<size_t>(copied);
            continue;
        }
        if (copied < 0 && errno == EINTR) continue;
        // Two file systems the kernel does not copy between, a kernel
        // without the call, a file system without it: from here on the
        // bytes go through this process. Any other failure (a full disk,
        // an input that shrank) is met again by the reads and writes, which
        // then say so.
        if (copied < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
                           errno == EBADF || errno == ETXTBSY)) {
            writer.no_kernel_copy = true;
        }
        break;
    }
#endif
    return left == 0 || read_and_write_range(writer, piece, offset, left);
}
#endif

bool write_piece(WriteBehind& writer, const WritePiece& piece) {
#if !defined(_WIN32)
    if (piece.bytes == nullptr) return copy_range(writer, piece);
#else
    (void)writer;
    if (piece.bytes == nullptr) return false;  // no ranges here: RANGE_COPIES
#endif
    return std::fwrite(piece.bytes, 1, piece.size, piece.file) == piece.size;
}

// Tells the other side that something changed, under the lock.
void announce(WriteBehind& writer) {
    writer.turns.fetch_add(1, std::memory_order_release);
    writer.changed.notify_all();
}

// Waits under the lock until `ready`, polling first where the cores allow.
template <typename Ready>
void wait_until(WriteBehind& writer, std::unique_lock<std::mutex>& hold, Ready ready) {
    wait_polling_first(writer.changed, hold, writer.turns, writer.spin, ready);
}

void write_inline(WriteBehind& writer, const WritePiece& piece) {
    if (!writer.failed && !write_piece(writer, piece)) writer.failed = true;
}

void write_pieces(WriteBehind* writer) {
    std::unique_lock<std::mutex> hold(writer->lock);
    for (;;) {
        // A thread that polls takes a piece as soon as it is there; one that
        // sleeps is woken for two at a time.
        wait_until(*writer, hold, [writer] {
            return ((writer->wake || writer->spin) && writer->waiting > 0) || writer->stopping;
        });
        if (writer->waiting == 0) return;  // stopping, with nothing left to write
        WritePiece piece = writer->queue[writer->first];
        writer->first = (writer->first + 1) % WRITE_QUEUE_SIZE;
        --writer->waiting;
        if (writer->waiting == 0) writer->wake = false;
        bool skipped = writer->failed;
        // A piece handed over next may take the room.
        announce(*writer);
        hold.unlock();
        bool written = skipped || write_piece(*writer, piece);
        hold.lock();
        if (!written) writer->failed = true;
        ++writer->written;
        announce(*writer);
    }
}

// Asks the thread to write what waits; under the lock, before every wait
// for the thread.
void rouse(WriteBehind& writer) {
    if (writer.waiting == 0 || writer.wake) return;
    writer.wake = true;
    announce(writer);
}

// Puts `piece` at the end of the queue, once there is room; under the lock.
// Unless `at_once`, the thread is woken for it only when another waits too.
void queue_piece(WriteBehind& writer, std::unique_lock<std::mutex>& hold, const WritePiece& piece, bool at_once) {
    if (writer.waiting == WRITE_QUEUE_SIZE) {
        rouse(writer);
        wait_until(writer, hold, [&writer] { return writer.waiting <= WRITE_QUEUE_SIZE / 2; });
    }
    writer.queue[(writer.first + writer.waiting) % WRITE_QUEUE_SIZE] = piece;
    ++writer.waiting;
    ++writer.handed;
    if (at_once || writer.waiting >= 2) {
        rouse(writer);
    } else {
        writer.turns.fetch_add(1, std::memory_order_release);
    }
}

}  // namespace

namespace {

WritePiece bytes_piece(FILE* file, const uint8_t* bytes, size_t size) {
    WritePiece piece;
    piece.file = file;
    piece.bytes = bytes;
    piece.size = size;
    return piece;
}

}  // namespace

void start_write_behind(WriteBehind& writer, int threads_beside) {
    writer.failed = false;
    if (writer.running || !split_threads_allowed()) return;
    writer.stopping = false;
    writer.first = 0;
    writer.waiting = 0;
    writer.handed = 0;
    writer.written = 0;
    writer.last_bytes = 0;
    writer.wake = false;
    // The caller, this thread and the caller's others, each on a core.
    writer.spin = usable_cores() >= 2 + threads_beside;
    try {
        writer.thread = std::thread(write_pieces, &writer);
        writer.running = true;
    } catch (...) {
        // No thread to be had (a process limit, say): write inline.
        writer.running = false;
    }
}

void write_behind(WriteBehind& writer, FILE* file, const uint8_t* bytes, size_t size) {
    WritePiece piece = bytes_piece(file, bytes, size);
    if (writer.running) {
        std::unique_lock<std::mutex> hold(writer.lock);
        // The bytes handed over before may be refilled once this returns.
        rouse(writer);
        wait_until(writer, hold, [&writer] { return writer.written >= writer.last_bytes; });
        queue_piece(writer, hold, piece, true);
        writer.last_bytes = writer.handed;
        return;
    }
    write_inline(writer, piece);
}

uint64_t queue_behind(WriteBehind& writer, FILE* file, const uint8_t* bytes, size_t size) {
    WritePiece piece = bytes_piece(file, bytes, size);
    if (writer.running) {
        std::unique_lock<std::mutex> hold(writer.lock);
        queue_piece(writer, hold, piece, false);
        writer.last_bytes = writer.handed;
        return writer.handed;
    }
    write_inline(writer, piece);
    return 0;
}

void wait_for_piece(WriteBehind& writer, uint64_t number) {
    if (writer.running) {
        std::unique_lock<std::mutex> hold(writer.lock);
        if (writer.written >= number) return;
        rouse(writer);
        wait_until(writer, hold, [&writer, number] { return writer.written >= number; });
    }
}

void copy_behind(WriteBehind& writer, FILE* file, FILE* source, int64_t offset, size_t size) {
    WritePiece piece;
    piece.file = file;
    piece.size = size;
    piece.source = source;
    piece.source_offset = offset;
    if (writer.running) {
        std::unique_lock<std::mutex> hold(writer.lock);
        if (writer.waiting > 0) {
            WritePiece& last = writer.queue[(writer.first + writer.waiting - 1) % WRITE_QUEUE_SIZE];
            if (last.bytes == nullptr && last.file == file && last.source == source &&
                last.source_offset + static_cast<int64_t>(last.size) == offset) {
                last.size += size;
                return;
            }
        }
        queue_piece(writer, hold, piece, true);
        return;
    }
    write_inline(writer, piece);
}

void wait_for_writes(WriteBehind& writer) {
    if (writer.running) {
        std::unique_lock<std::mutex> hold(writer.lock);
        rouse(writer);
        wait_until(writer, hold, [&writer] { return writer.written == writer.handed; });
    }
}

bool finish_writes(WriteBehind& writer) {
    wait_for_writes(writer);
    std::lock_guard<std::mutex> hold(writer.lock);
    bool all_written = !writer.failed.exchange(false);
    return all_written;
}

void stop_write_behind(WriteBehind& writer) {
    if (writer.running) {
        {
            std::lock_guard<std::mutex> hold(writer.lock);
            writer.stopping = true;
            announce(writer);
        }
        writer.thread.join();
        writer.running = false;
    }
    delete[] writer.spare;
    writer.spare = nullptr;
    writer.no_kernel_copy = false;
}
