// The clocks of the Quake levels a split found: each level's blocks are
// walked message by message. The server stamps every block it sends with a
// time message (code 7, the server time in seconds as a float); the level's
// completion is its first intermission (30) or finale (31) message, at the
// clock of the time message before it.
#include <cstdio>
#include <memory>
#include <new>

#include "common/bytes.h"
#include "common/console.h"
#include "quake/quake_block_walk.h"
#include "quake/quake_messages.h"
#include "quake/quake_split.h"

namespace {

int seek_to(FILE* input, int64_t offset) {
#if defined(_WIN32)
    return _fseeki64(input, offset, SEEK_SET);
#else
    return fseeko(input, static_cast<off_t>(offset), SEEK_SET);
#endif
}

struct ClockBuffer {
    uint8_t bytes[QUAKE_BLOCK_HEADER_SIZE + QUAKE_MAX_BLOCK_LENGTH];
};

void walk_level(FILE* input, LevelInfo& level, size_t number, uint8_t* block) {
    if (seek_to(input, level.offset) != 0) {
        console_note("Level %zu: cannot read its blocks again; its clock is unknown.\n", number);
        return;
    }
    QuakeMessageWalk walk;
    begin_quake_message_walk(walk);
    const int64_t end = level.offset + level.size;
    const int64_t header = QUAKE_BLOCK_HEADER_SIZE;
    for (int64_t pos = level.offset; pos < end;) {
        if (end - pos < header || std::fread(block, 1, static_cast<size_t>(header), input) != static_cast<size_t>(header)) {
            console_note("Level %zu: its last block at offset %lld is cut short; its clock ends before it.\n", number,
                         static_cast<long long>(pos));
            return;
        }
        int32_t length = read_le32_signed(block);
        if (length < 0 || length > QUAKE_MAX_BLOCK_LENGTH || length > end - pos - header ||
            std::fread(block + header, 1, static_cast<size_t>(length), input) != static_cast<size_t>(length)) {
            console_note("Level %zu: the block at offset %lld is damaged; its clock ends before it.\n", number,
                         static_cast<long long>(pos));
            return;
        }
        QuakeMessageReport report;
        walk_quake_messages(walk, block + header, static_cast<size_t>(length), report);
        if (report.time_count > 0) {
            if (!level.has_times) level.first_time = report.first_time;
            level.has_times = true;
            level.last_time = report.last_time;
        }
        if (report.completion && !level.completed && report.completion_has_clock) {
            level.completed = true;
            level.completed_time = report.completion_time;
        }
        if (report.stop != QUAKE_WALK_AT_END) {
            console_note("Level %zu: message %s (%d) at offset %lld cannot be read; the rest of its block is "
                         "skipped.\n",
                         number, quake_message_name(report.stop_code), report.stop_code,
                         static_cast<long long>(pos + header + static_cast<int64_t>(report.end)));
        }
        pos += header + length;
    }
}

}  // namespace

void add_quake_clocks(FILE* input, InputReport& report) {
    std::unique_ptr<ClockBuffer> buffer(new (std::nothrow) ClockBuffer);
    if (buffer == nullptr) return;
    std::clearerr(input);
    for (size_t i = 0; i < report.levels.size(); ++i) walk_level(input, report.levels[i], i + 1, buffer->bytes);
}
