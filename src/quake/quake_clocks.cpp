// The clocks of the Quake levels a split found: each level's blocks are
// walked message by message. The server stamps every block it sends with a
// time message (code 7, the server time in seconds as a float); the level's
// completion is its first intermission (30) or finale (31) message, at the
// clock of the time message before it.
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Levels are walked side by side by threads.
#include <thread>

#include "common/bytes.h"
#include "common/console.h"
#include "common/cores.h"
#include "common/file_system.h"
#include "common/interrupt.h"
#include "common/level_selection.h"
#include "quake/quake_block_walk.h"
#include "quake/quake_messages.h"
#include "quake/quake_split.h"

namespace {

// The level's bytes are read in large chunks and its blocks walked where
// they lie; a block across a chunk's end is moved to the front first.
constexpr size_t CLOCK_CHUNK_SIZE = 256 * 1024;

// Workers beside the caller, at most: each holds a chunk buffer.
constexpr int64_t CLOCK_HELPERS_MAX = 7;

struct ClockBuffer {
    uint8_t bytes[CLOCK_CHUNK_SIZE + QUAKE_BLOCK_HEADER_SIZE + QUAKE_MAX_BLOCK_LENGTH];
};

struct ChunkReader {
    DemoStream* input = nullptr;
    int64_t offset = 0;  // input offset of the next byte to read
    uint8_t* bytes = nullptr;
    size_t start = 0;  // next unread byte
    size_t end = 0;    // end of the bytes read
    int64_t left = 0;  // bytes of the level not read into the buffer yet
};

// Makes `count` bytes available at reader.bytes + reader.start; false when
// the level or the input ends first.
bool have(ChunkReader& reader, size_t count) {
    if (reader.end - reader.start >= count) return true;
    size_t kept = reader.end - reader.start;
    std::memmove(reader.bytes, reader.bytes + reader.start, kept);
    reader.start = 0;
    reader.end = kept;
    while (reader.end < count && reader.left > 0) {
        size_t room = CLOCK_CHUNK_SIZE + QUAKE_BLOCK_HEADER_SIZE + QUAKE_MAX_BLOCK_LENGTH - reader.end;
        size_t want = reader.left < static_cast<int64_t>(room) ? static_cast<size_t>(reader.left) : room;
        int64_t got = read_demo_stream_at(*reader.input, reader.bytes + reader.end, want, reader.offset);
        if (got <= 0) return false;
        reader.offset += got;
        reader.end += static_cast<size_t>(got);
        reader.left -= got;
    }
    return reader.end >= count;
}

// What the walk of one level has to say, said once every level is walked,
// in order.
// The notes of a level's walk, each with its code.
struct LevelNote {
    NoteCode code;
    std::string text;
};
using LevelNotes = std::vector<LevelNote>;

// The level's scoreboard as the walk left it at the level's end: the
// status bar's figures as they stood at the completion when there was one,
// the players and their frags as they stand at the end.
void take_scoreboard(const QuakeMessageWalk& walk, LevelInfo& level) {
    const QuakeScoreboard& board = walk.scoreboard;
    const QuakeTallies& tallies = walk.completed ? board.tallies_at_completion : board.tallies;
    LevelCount* counts[QUAKE_TALLIES] = {};
    counts[QUAKE_KILLS] = &level.kills;
    counts[QUAKE_MONSTERS] = &level.monsters;
    counts[QUAKE_SECRETS] = &level.secrets;
    counts[QUAKE_TOTAL_SECRETS] = &level.total_secrets;
    for (int i = 0; i < QUAKE_TALLIES; ++i) {
        counts[i]->known = tallies.known[i];
        counts[i]->value = tallies.value[i];
    }
    int slots = board.max_clients < QUAKE_PLAYER_SLOTS ? board.max_clients : QUAKE_PLAYER_SLOTS;
    for (int slot = 0; slot < slots; ++slot) {
        if (board.name_length[slot] == 0) continue;
        LevelPlayer player;
        player.slot = slot;
        player.name.assign(board.names[slot], board.name_length[slot]);
        player.frags.known = true;
        player.frags.value = board.frags[slot];
        level.players.push_back(std::move(player));
    }
    if (board.has_view_slot) {
        level.recorder.known = true;
        level.recorder.value = board.view_slot;
        level.frags.known = true;
        level.frags.value = board.frags[board.view_slot];
        if (board.name_length[board.view_slot] > 0) {
            level.recorder_named = true;
            level.recorder_name.assign(board.names[board.view_slot], board.name_length[board.view_slot]);
        }
    }
}

// Steps over a block's messages without taking what they tell: `time`
// receives its first time message (`has_time` whether there is one that is
// a number), and a server info or version message sets the protocol, as
// they do for the messages after them. With `whole` false the steps end at
// the first time message.
void step_over_block(const uint8_t* messages, size_t length, int32_t& protocol, uint32_t& flags, bool whole,
                     bool& has_time, double& time) {
    has_time = false;
    bool time_seen = false;
    for (size_t pos = 0; pos < length;) {
        uint8_t code = messages[pos];
        size_t end = quake_message_end(messages, length, pos, protocol, flags);
        if (end == 0) return;
        if (code == QUAKE_SVC_TIME && !time_seen) {
            time_seen = true;
            float value;
            uint32_t bits = read_le32(messages + pos + 1);
            std::memcpy(&value, &bits, sizeof value);
            has_time = std::isfinite(value);
            time = value;
            if (!whole) return;
        } else if (code == QUAKE_SVC_SERVER_INFO) {
            QuakeServerInfo info;
            read_quake_server_info(messages, length, pos, info);
            protocol = info.protocol;
            flags = info.protocol_flags;
        } else if (code == QUAKE_SVC_VERSION) {
            int32_t version = read_le32_signed(messages + pos + 1);
            if (!is_known_quake_protocol(version)) return;
            protocol = version;
        }
        pos = end;
    }
}

// Walks the level's blocks for its clocks; false when a stop cut the walk
// short, and the clocks are then not known.
// The level's first `head_length` bytes are at `buffer` already. With a
// span (--from, --to), only the blocks whose clock lies in it count, as the
// cut keeps them (quake_cut.h): a block's clock is its first time message,
// or the clock before it when it has none.
bool walk_level(DemoStream& input, LevelInfo& level, size_t number, uint8_t* buffer, size_t head_length,
                LevelNotes& notes, const SplitSettings* span) {
    SplitSettings own_span;
    if (span != nullptr) {
        own_span = span_of_level(*span, static_cast<int64_t>(number));
        span = &own_span;
    }
    bool has_clock = false;
    double block_clock = 0;
    ChunkReader reader;
    reader.input = &input;
    reader.offset = level.offset + static_cast<int64_t>(head_length);
    reader.bytes = buffer;
    reader.end = head_length;
    reader.left = level.size - static_cast<int64_t>(head_length);
    QuakeMessageWalk walk;
    begin_quake_message_walk(walk);
    // Blocks whose messages could not all be walked: the first is noted,
    // the others counted, so that a level of junk says so once.
    int64_t unreadable = 0;
    const size_t header = static_cast<size_t>(QUAKE_BLOCK_HEADER_SIZE);
    int64_t pos = level.offset;
    bool any_counted = false;
    while (reader.left > 0 || reader.start < reader.end) {
        // A level can be a gigabyte: a stop is looked at before each block.
        if (interrupted()) return false;
        if (!have(reader, header)) {
            notes.push_back({NoteCode::cut_short, block_cut_short_note(static_cast<int64_t>(number), pos)});
            break;
        }
        int32_t length = read_le32_signed(reader.bytes + reader.start);
        if (length < 0 || length > QUAKE_MAX_BLOCK_LENGTH || !have(reader, header + static_cast<size_t>(length))) {
            notes.push_back({NoteCode::damaged_block, block_damaged_note(static_cast<int64_t>(number), pos)});
            break;
        }
        const uint8_t* messages = reader.bytes + reader.start + header;
        // Once the span has begun, a block outside it is what the cut
        // drops: the figures at the span's end take nothing from it, as the
        // cut file's do not. Its clock and protocol are followed all the same.
        if (span != nullptr && any_counted) {
            bool has_time = false;
            double time = 0;
            int32_t protocol = walk.protocol;
            uint32_t flags = walk.protocol_flags;
            step_over_block(messages, static_cast<size_t>(length), protocol, flags, false, has_time, time);
            double clock = has_time ? time : block_clock;
            if (!((has_time || has_clock) && within_span(*span, clock))) {
                step_over_block(messages, static_cast<size_t>(length), walk.protocol, walk.protocol_flags, true, has_time,
                                time);
                if (has_time) {
                    has_clock = true;
                    block_clock = time;
                }
                reader.start += header + static_cast<size_t>(length);
                pos += static_cast<int64_t>(header) + length;
                continue;
            }
        }
        QuakeMessageReport report;
        walk_quake_messages(walk, messages, static_cast<size_t>(length), report);
        if (report.time_count > 0 && std::isfinite(report.first_time)) {
            has_clock = true;
            block_clock = report.first_time;
        }
        bool counted = span == nullptr || (has_clock && within_span(*span, block_clock));
        // The cut's first frame of the span: the blocks before it give the
        // client their state, the sign-on included.
        if (span != nullptr && counted) any_counted = true;
        // A time that is no number (damage) is no clock.
        if (counted && report.time_count > 0 && std::isfinite(report.first_time) && std::isfinite(report.last_time)) {
            if (!level.has_times) level.first_time = report.first_time;
            level.has_times = true;
            level.last_time = report.last_time;
        }
        if (counted && report.completion && !level.completed && report.completion_has_clock &&
            std::isfinite(report.completion_time)) {
            level.completed = true;
            level.completed_time = report.completion_time;
        }
        if (report.stop != QUAKE_WALK_AT_END && unreadable++ == 0) {
            notes.push_back({NoteCode::damaged_message, formatted("Level %zu: message %s (%d) at offset %lld cannot be read; the rest of its "
                                      "block is skipped.",
                                      number, quake_message_name(report.stop_code), report.stop_code,
                                      static_cast<long long>(pos + static_cast<int64_t>(header + report.end)))});
        }
        reader.start += header + static_cast<size_t>(length);
        pos += static_cast<int64_t>(header) + length;
    }
    if (unreadable > 1) {
        notes.push_back({NoteCode::damaged_message,
                         formatted("Level %zu: %lld more blocks could not be walked to their end.", number,
                                   static_cast<long long>(unreadable - 1))});
    }
    take_scoreboard(walk, level);
    return true;
}

// Levels are walked and reported this many at a time: what is held is a
// batch of reports, however many levels the demo has.
constexpr size_t CLOCK_BATCH = 1024;

struct ClockWork {
    ClockBuffer chunk;
};
static_assert(QUAKE_COPY_BUFFER_SIZE <= CLOCK_CHUNK_SIZE, "a level's head fits its walk's chunk");

// The level's report: its names from its first bytes, then its clocks
// unless a stop came.
// False when a stop came first: the level is not reported, and neither is
// any after it.
bool read_level(DemoStream& input, const QuakeLevelSpan& span, size_t number, ClockWork& work, LevelInfo& level,
                LevelNotes& notes, const SplitSettings* cut, bool info_only) {
    if (interrupted()) return false;
    // The names are read from the level's first bytes, and its walk goes
    // on from them: a compressed demo could not give them twice without
    // being inflated again.
    uint8_t* head = work.chunk.bytes;
    size_t want = span.size < static_cast<int64_t>(QUAKE_COPY_BUFFER_SIZE) ? static_cast<size_t>(span.size)
                                                                          : QUAKE_COPY_BUFFER_SIZE;
    size_t got = 0;
    while (got < want) {
        int64_t n = read_demo_stream_at(input, head + got, want - got, span.offset + static_cast<int64_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    QuakeLevelNames names;
    read_quake_level_names(head, got, span.server_info, names);
    fill_quake_level_info(level, span, names);
    if (!walk_level(input, level, number, head, got, notes, cut)) return false;
    // A level the span misses is not written, nor listed; the split says so
    // as it cuts, info mode here.
    if (cut != nullptr && !level.has_times) {
        level.span_missed = true;
        // Of a level the list leaves out, nothing is said.
        if (info_only && level_selected(cut->levels, static_cast<int64_t>(number))) {
            notes.push_back({NoteCode::span_missed, span_missed_line(static_cast<int64_t>(number), level.map.c_str(), *cut)});
        }
    }
    return true;
}

}  // namespace

void report_quake_levels(DemoStream& input, QuakeLevelSpans& spans, InputReport& report, const SplitSettings* cut,
                         bool info_only) {
    std::vector<QuakeLevelSpan> batch_spans;
    while (!interrupted() && take_level_spans(spans, batch_spans, CLOCK_BATCH)) {
        size_t batch_size = batch_spans.size();
        size_t first_number = reported_level_count(report) + 1;
        std::vector<LevelInfo> levels(batch_size);
        std::vector<LevelNotes> notes(batch_size);
        std::vector<char> read(batch_size, 0);  // 1 read, 2 stopped
        std::atomic<size_t> next{0};
        // Levels are walked independently: each worker takes the next level
        // until none is left, with buffers of its own.
        auto work = [&] {
            std::unique_ptr<ClockWork> buffers(new (std::nothrow) ClockWork);
            if (buffers == nullptr) return;
            for (size_t i = next++; i < batch_size; i = next++) {
                read[i] = read_level(input, batch_spans[i], first_number + i, *buffers, levels[i], notes[i], cut,
                                     info_only)
                              ? 1
                              : 2;
            }
        };
        // A compressed demo is read in order, by one thread.
        bool side_by_side = split_threads_allowed() && demo_stream_random_access(input) != nullptr;
        int64_t helpers = side_by_side ? usable_cores() - 1 : 0;
        if (helpers > static_cast<int64_t>(batch_size) - 1) helpers = static_cast<int64_t>(batch_size) - 1;
        if (helpers > CLOCK_HELPERS_MAX) helpers = CLOCK_HELPERS_MAX;
        std::vector<std::thread> threads;
        for (int64_t i = 0; i < helpers; ++i) {
            try {
                threads.emplace_back(work);
            } catch (...) {
                break;  // no more threads: the others and this one do the rest
            }
        }
        work();
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < batch_size; ++i) {
            // A stop ends the report at the first level it kept from being
            // read: the run stops at the next block, not after the rest.
            if (read[i] == 2) break;
            // No worker found the memory to read it: where it lies is known.
            if (read[i] == 0) fill_quake_level_info(levels[i], batch_spans[i], QuakeLevelNames());
            report.levels.push_back(std::move(levels[i]));
            for (const LevelNote& note : notes[i]) console_note_as(note.code, "%s\n", note.text.c_str());
        }
        hand_on_levels(report, 0);
    }
}
