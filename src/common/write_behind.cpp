#include "common/write_behind.h"

#include "common/cores.h"

#include "common/interrupt.h"

namespace {

bool write_piece(const WritePiece& piece) {
    return std::fwrite(piece.bytes, 1, piece.size, piece.file) == piece.size;
}

void write_pieces(WriteBehind* writer) {
    std::unique_lock<std::mutex> hold(writer->lock);
    for (;;) {
        writer->changed.wait(hold, [writer] { return writer->in_flight || writer->stopping; });
        if (!writer->in_flight) return;  // stopping, with nothing left to write
        WritePiece piece = writer->piece;
        bool skipped = writer->failed;
        hold.unlock();
        bool written = skipped || write_piece(piece);
        hold.lock();
        if (!written) writer->failed = true;
        writer->in_flight = false;
        writer->changed.notify_all();
    }
}

}  // namespace

void start_write_behind(WriteBehind& writer) {
    writer.failed = false;
    if (writer.running || !split_threads_allowed()) return;
    writer.stopping = false;
    writer.in_flight = false;
    try {
        writer.thread = std::thread(write_pieces, &writer);
        writer.running = true;
    } catch (...) {
        // No thread to be had (a process limit, say): write inline.
        writer.running = false;
    }
}

void write_behind(WriteBehind& writer, FILE* file, const uint8_t* bytes, size_t size) {
    WritePiece piece{file, bytes, size};
    if (writer.running) {
        std::unique_lock<std::mutex> hold(writer.lock);
        writer.changed.wait(hold, [&writer] { return !writer.in_flight; });
        writer.piece = piece;
        writer.in_flight = true;
        writer.changed.notify_all();
        return;
    }
    if (!writer.failed && !write_piece(piece)) writer.failed = true;
}

void wait_for_writes(WriteBehind& writer) {
    if (writer.running) {
        std::unique_lock<std::mutex> hold(writer.lock);
        writer.changed.wait(hold, [&writer] { return !writer.in_flight; });
    }
}

bool finish_writes(WriteBehind& writer) {
    wait_for_writes(writer);
    std::lock_guard<std::mutex> hold(writer.lock);
    bool all_written = !writer.failed.exchange(false);
    return all_written;
}

void stop_write_behind(WriteBehind& writer) {
    if (!writer.running) return;
    {
        std::lock_guard<std::mutex> hold(writer.lock);
        writer.stopping = true;
        writer.changed.notify_all();
    }
    writer.thread.join();
    writer.running = false;
}
