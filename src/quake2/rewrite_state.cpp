#include "quake2/rewrite_state.h"

#include <cstring>

#include "common/interrupt.h"
#include "common/bytes.h"
#include "common/console.h"
#include "common/exit_status.h"
#include "common/level_selection.h"
#include "common/naming_turns.h"
#include "quake2/level_cut.h"
#include "quake2/protocol.h"

#include <climits>

void start_rewrite_state(RewriteState& st, const SplitSettings* options) {
    st.options = options;
    st.own_level_numbers.clear();
    st.level_numbers = &st.own_level_numbers;
    st.level_clock = LevelClock();
    format_output_prefix(st.output_prefix, options != nullptr ? options->output_dir : nullptr);
    st.block_length = 0;
    st.file_offset = 0;
    st.read_pos = 0;
    st.write_pos = LENGTH_FIELD_SIZE;
    st.first_level = 1;
    st.level_number = 0;
    st.levels_seen = 0;
    st.map_name[0] = '\0';
    st.output_name[0] = '\0';
    st.protocol = 26;
    st.prev_block_length = 0;
    st.same_length_run = 0;
    st.stalled = 0;
    st.stall_ended = 0;
    st.stall_frame = 0;
    st.last_server_frame = 0;
    st.level = LevelRules();
    st.frame_seen = 0;
    st.server_data_in_block = 0;
    st.block_dumped = 0;
    st.frame_pos = 0;
    st.entities_end = 0;
    st.timer_block_length = 0;
    st.level_file = LevelFileState();
    st.rewrite_stopped = 0;
    st.message_cut = 0;
    st.exit_status = EXIT_STATUS_OK;
    st.input.bytes = st.input.storage;
    st.output.bytes = st.output.storage;
    st.streams.input_bytes = st.streams.input;
    st.streams.input_start = 0;
    st.streams.input_end = 0;
    st.streams.output_filled = 0;
    st.streams.output_used = 0;
    for (uint64_t& piece : st.streams.last_piece) piece = 0;
    set_output_length(st, 0);
}

void discard_level_file(RewriteState& st) {
    st.streams.output_used = 0;
    finish_writes(st.writer);
    discard_temp_file(st.temp);
    st.output_file = nullptr;
}

bool open_level_file(RewriteState& st) {
    st.level_file = LevelFileState();
    ++st.level_number;
    // A level --levels leaves out is walked like any other, into no file.
    if (st.info_only || !level_selected(st.options != nullptr ? st.options->levels : nullptr, st.level_number)) {
        st.output_file = nullptr;
        return true;
    }
    // The temporary file is unbuffered: blocks go to it in whole chunks.
    bool created = create_temp_file(st.temp, st.output_prefix);
    st.output_file = st.temp.file;
    if (!created) {
        console_note_as(NoteCode::write_failed, "Error opening file: %s for writing.\n", st.temp.path);
        st.exit_status = EXIT_STATUS_WRITE_FAILED;
        return false;
    }
    return true;
}

namespace {

// The system writes whole pages of a file faster than pieces that begin or
// end inside one.
constexpr size_t FILE_PAGE = 4096;

// Hands over the first `size` bytes of the chunk being filled and goes on
// in the next chunk of the ring, once its last piece is written, with the
// bytes after them.
void hand_over_chunk(RewriteState& st, size_t size) {
    StreamChunks& chunks = st.streams;
    uint8_t* chunk = chunks.output[chunks.output_filled];
    chunks.last_piece[chunks.output_filled] = queue_behind(st.writer, st.output_file, chunk, size);
    chunks.output_filled = (chunks.output_filled + 1) % OUTPUT_CHUNKS;
    wait_for_piece(st.writer, chunks.last_piece[chunks.output_filled]);
    size_t rest = chunks.output_used - size;
    std::memcpy(chunks.output[chunks.output_filled], chunk + size, rest);
    chunks.output_used = rest;
}

// Hands over a full output chunk up to its last whole page of the file; the
// bytes after that begin the next chunk. Every piece before the level's last
// is a whole number of pages, so each begins on a page of the file.
void hand_over_full_chunk(RewriteState& st) {
    hand_over_chunk(st, st.streams.output_used / FILE_PAGE * FILE_PAGE);
}

}  // namespace

void write_block(RewriteState& st, const uint8_t* messages, int32_t length) {
    if (st.output_file == nullptr || length <= 0 || st.level_file.write_failed) return;
    size_t size = LENGTH_FIELD_SIZE + static_cast<size_t>(length);
    StreamChunks& chunks = st.streams;
    constexpr size_t chunk_size = sizeof chunks.output[0];
    if (size > chunk_size - chunks.output_used) flush_level_file(st);
    if (size > chunk_size) {
        // Larger than a chunk (no block is): written on its own, once the
        // chunks before it are written.
        wait_for_writes(st.writer);
        uint8_t length_field[LENGTH_FIELD_SIZE];
        write_le32(length_field, static_cast<uint32_t>(length));
        if (std::fwrite(length_field, 1, sizeof length_field, st.output_file) != sizeof length_field ||
            std::fwrite(messages, 1, static_cast<size_t>(length), st.output_file) != static_cast<size_t>(length)) {
            st.level_file.write_failed = true;
        }
    } else {
        uint8_t* chunk = chunks.output[chunks.output_filled];
        write_le32(chunk + chunks.output_used, static_cast<uint32_t>(length));
        std::memcpy(chunk + chunks.output_used + LENGTH_FIELD_SIZE, messages, static_cast<size_t>(length));
        chunks.output_used += size;
    }
    ++st.level_file.blocks_written;
    st.level_file.bytes_written += static_cast<int64_t>(size);
    if (chunks.output_used >= OUTPUT_CHUNK_SIZE) hand_over_full_chunk(st);
}

void write_block_run(RewriteState& st, const uint8_t* bytes, size_t size, int32_t blocks) {
    if (st.output_file == nullptr || size == 0 || st.level_file.write_failed) return;
    st.level_file.blocks_written += blocks;
    st.level_file.bytes_written += static_cast<int64_t>(size);
    StreamChunks& chunks = st.streams;
    while (size > 0) {
        // Between blocks a chunk holds less than OUTPUT_CHUNK_SIZE bytes; it
        // is filled to exactly that and handed over whole.
        size_t take = OUTPUT_CHUNK_SIZE - chunks.output_used;
        if (take > size) take = size;
        std::memcpy(chunks.output[chunks.output_filled] + chunks.output_used, bytes, take);
        chunks.output_used += take;
        bytes += take;
        size -= take;
        if (chunks.output_used >= OUTPUT_CHUNK_SIZE) hand_over_full_chunk(st);
        // The chunk's next kilobyte (in the chunk that follows, once this
        // one is full) is asked for with the intent to write it: the
        // writing thread read those lines when it wrote the chunk before,
        // and a store to a line another core holds waits for that core.
        // With the timer on, runs are a few blocks long and that wait was
        // most of the rewrite's time (the split took a seventh longer).
        uint8_t* next = chunks.output[chunks.output_filled] + chunks.output_used;
        for (int line = 0; line < 16; ++line) __builtin_prefetch(next + 512 + 64 * line, 1);
    }
}

void place_output_block(RewriteState& st) {
    StreamChunks& chunks = st.streams;
    // Between blocks a chunk holds less than OUTPUT_CHUNK_SIZE bytes, so an
    // OutputBlock always fits after them.
    st.output.bytes = st.output_file != nullptr ? chunks.output[chunks.output_filled] + chunks.output_used
                                                : st.output.storage;
}

void write_output_block(RewriteState& st) {
    StreamChunks& chunks = st.streams;
    int32_t length = st.write_pos - LENGTH_FIELD_SIZE;
    if (st.output_file == nullptr || length <= 0) return;
    if (st.output.bytes != chunks.output[chunks.output_filled] + chunks.output_used) {
        // Built elsewhere (a level began in it, and the chunk it was built
        // in went to the level before): copied.
        write_block(st, st.output.bytes + LENGTH_FIELD_SIZE, length);
        return;
    }
    write_le32(st.output.bytes, static_cast<uint32_t>(length));
    chunks.output_used += static_cast<size_t>(st.write_pos);
    ++st.level_file.blocks_written;
    st.level_file.bytes_written += st.write_pos;
    if (chunks.output_used >= OUTPUT_CHUNK_SIZE) hand_over_full_chunk(st);
}

void flush_level_file(RewriteState& st) {
    StreamChunks& chunks = st.streams;
    if (st.output_file != nullptr && chunks.output_used > 0) hand_over_chunk(st, chunks.output_used);
    chunks.output_used = 0;
}



namespace {

// Fills the input chunk: from the lookahead's batches while there are any,
// then from the file, from where the batches end. False at the end of the
// input.
bool refill_input(RewriteState& st, DemoStream& input) {
    StreamChunks& chunks = st.streams;
    chunks.input_start = 0;
    const MeasuredAhead& ahead = st.measured_ahead;
    if (ahead.take_batch != nullptr) {
        int64_t resume_offset = 0;
        if (ahead.take_batch(ahead.context, chunks.input_bytes, chunks.input_end, resume_offset)) return true;
        st.lookahead = nullptr;
        st.measured_ahead = MeasuredAhead();
        if (seek_file(input.file, resume_offset) != 0) {
            chunks.input_end = 0;
            return false;
        }
    }
    chunks.input_bytes = chunks.input;
    chunks.input_end = read_demo_stream(input, chunks.input, sizeof chunks.input);
    return chunks.input_end > 0;
}

}  // namespace

size_t read_input(RewriteState& st, DemoStream& input, uint8_t* bytes, size_t count) {
    StreamChunks& chunks = st.streams;
    size_t got = 0;
    while (got < count) {
        if (chunks.input_start == chunks.input_end && !refill_input(st, input)) break;
        size_t take = chunks.input_end - chunks.input_start;
        if (take > count - got) take = count - got;
        std::memcpy(bytes + got, chunks.input_bytes + chunks.input_start, take);
        chunks.input_start += take;
        got += take;
    }
    return got;
}

size_t read_input_in_place(RewriteState& st, DemoStream& input, uint8_t* gathered, size_t count, uint8_t*& bytes) {
    StreamChunks& chunks = st.streams;
    if (chunks.input_start == chunks.input_end && !refill_input(st, input)) {
        bytes = gathered;
        return 0;
    }
    if (chunks.input_end - chunks.input_start >= count) {
        bytes = chunks.input_bytes + chunks.input_start;
        chunks.input_start += count;
        return count;
    }
    bytes = gathered;
    return read_input(st, input, gathered, count);
}

void level_boundary(RewriteState& st) {
    // A level starts unpaused and outside any stall (its block is written
    // even in the middle of a run of equal lengths, and its first frame is
    // never pointed at a frame of the level before), and a frame before its
    // server data in this block belongs to the level before: no slow-motion
    // repeat of it goes to the new level. Everything the rules follow
    // through a level starts afresh.
    st.level = LevelRules();
    st.stalled = 0;
    // A stall that the server data's own block ended is the level before's:
    // the new level's first frame keeps the delta it came with.
    st.stall_ended = 0;
    st.same_length_run = 0;
    st.server_data_in_block = 1;
    st.frame_seen = 0;
    st.frame_pos = 0;
    st.entities_end = 0;
    ++st.levels_seen;
    if (st.first_level) {
        // The first server data starts no new file: the first level's file
        // holds every block from the start of the input.
        st.first_level = 0;
        return;
    }
    // The new level's file begins with this server data: whatever this block
    // wrote before it belongs to neither level.
    set_output_length(st, st.block_length - st.read_pos);
    st.write_pos = LENGTH_FIELD_SIZE;
    close_level_file(st);
    open_level_file(st);
}

void level_report(const RewriteState& st, const uint8_t* level_name, int32_t name_length) {
    std::string name = printable(reinterpret_cast<const char*>(level_name), static_cast<size_t>(name_length));
    // A level is what info mode lists: one for each server data.
    count_level_found();
    console_line("New map found: %s\n", name.c_str());
    console_line("  offset: %lld  block: %lld\n", static_cast<long long>(st.file_offset + st.read_pos),
                static_cast<long long>(st.file_offset - LENGTH_FIELD_SIZE));
}

bool file_exists(const char* name) {
    return path_exists(name);
}

namespace {

// One candidate name for a level on `map_name`: see make_level_file_name.
void format_level_candidate(const char* prefix, const char* map_name, int number, char* name) {
    size_t map_length = std::strlen(map_name);
    const char* dot = static_cast<const char*>(std::memchr(map_name, '.', map_length));
    size_t base_length = dot != nullptr ? static_cast<size_t>(dot - map_name) : map_length;
    // Without a '.' the plain candidate keeps the name as it is; every
    // numbered candidate ends in ".dm2".
    const char* extension = (number == 0 && dot == nullptr) ? "" : ".dm2";
    format_level_path(name, prefix, map_name, base_length, number, extension);
}

}  // namespace

int make_level_file_name(const char* prefix, const char* map_name, char* name, int number) {
    // As far as a number fits: past that the last candidate is returned and
    // its move fails.
    for (;; ++number) {
        format_level_candidate(prefix, map_name, number, name);
        if (!file_exists(name) || number == INT_MAX) return number;
    }
}

LevelCommit commit_level_file(TempFile& temp, const char* prefix, const char* map, char* name,
                              LevelNumbers& numbers) {
    // The search for a name starts where the last one for the same plain
    // name ended, so that many levels on one map cost no more than many
    // maps. A name may be taken between our look and the move (by a
    // parallel run, say); never replace what appeared there, take the next
    // number instead.
    format_level_candidate(prefix, map, 0, name);
    std::string plain = name;
    auto found = numbers.find(plain);
    int number = found == numbers.end() ? 0 : found->second;
    for (;;) {
        number = make_level_file_name(prefix, map, name, number);
        MoveResult moved = commit_temp_file_no_replace(temp, name);
        if (moved == MoveResult::done) {
            numbers[plain] = number < INT_MAX ? number + 1 : number;
            return LevelCommit::named;
        }
        if (moved == MoveResult::failed || number == INT_MAX) break;
        ++number;
    }
    keep_temp_file(temp);
    return LevelCommit::kept;
}

namespace {

// --join: the level's blocks go into the joined demo, and its temporary
// file goes. Each level keeps its server data, with the attract flag the
// rewrite set, so the game plays on through every change of map.
void join_level_file(RewriteState& st) {
    JoinTarget& join = *st.options->join;
    int64_t added = 0;
    // The blocks an input holds before its first server data belong to its
    // first level file, but a joined demo takes each level from the block of
    // its server data on. A cut keeps the blocks before its first frame as
    // they were, so the place holds in a cut file too.
    int64_t skip = st.level_file.server_data_at > 0 ? st.level_file.server_data_at : 0;
    bool joined = !st.level_file.write_failed && append_to_join_target(join, st.temp.path, skip, st.options->input_number, added);
    discard_temp_file(st.temp);
    if (joined && st.report != nullptr && !st.report->levels.empty()) {
        st.report->levels.back().file = join.path;
        st.report->levels.back().file_size = added;
    }
    if (!joined) {
        console_note_as(NoteCode::write_failed,
                        "Error writing file: %s holds the levels only up to the write that failed.\n", join.path);
        st.exit_status = EXIT_STATUS_WRITE_FAILED;
    }
}

// --from, --to: the level, complete in its temporary file, is cut to the
// span into a temporary file of its own, which takes the first one's place.
// False when nothing of it is to be named: no frame lies in the span (said
// in a line), or the cut failed (status 2).
bool cut_level_file(RewriteState& st) {
    TempFile cut;
    if (!create_temp_file(cut, st.output_prefix)) {
        console_note_as(NoteCode::write_failed, "Error opening file: %s for writing.\n", cut.path);
        st.exit_status = EXIT_STATUS_WRITE_FAILED;
        discard_temp_file(st.temp);
        return false;
    }
    Quake2CutResult result = st.level_file.write_failed
                                 ? Quake2CutResult::failed
                                 : cut_quake2_level_file(st.temp.path, cut.file,
                                                         span_of_level(*st.options, st.level_number), st.protocol);
    discard_temp_file(st.temp);
    take_temp_file(st.temp, cut);
    if (result == Quake2CutResult::written) return true;
    discard_temp_file(st.temp);
    // A stop during the cut drops the level, as a stop during its reading would.
    if (result == Quake2CutResult::failed && interrupted()) return false;
    const char* map = st.map_name[0] != '\0' ? st.map_name : UNNAMED_LEVEL_MAP;
    const char* dot = std::strchr(map, '.');
    std::string shown(map, dot != nullptr ? static_cast<size_t>(dot - map) : std::strlen(map));
    if (result == Quake2CutResult::missed) {
        console_note_as(NoteCode::span_missed, "%s\n", span_missed_line(st.level_number, printable(shown.data(), shown.size(), true).c_str(),
                                               *st.options).c_str());
    } else {
        console_note_as(NoteCode::write_failed, "Error writing file: level %lld could not be cut; no file.\n", static_cast<long long>(st.level_number));
        st.exit_status = EXIT_STATUS_WRITE_FAILED;
    }
    return false;
}

}  // namespace

void close_level_file(RewriteState& st) {
    if (st.output_file == nullptr) return;
    flush_level_file(st);
    if (!finish_writes(st.writer)) st.level_file.write_failed = true;
    if (std::fflush(st.output_file) != 0) st.level_file.write_failed = true;
    st.output_file = nullptr;
    if (st.level_file.blocks_written == 0) {
        // Nothing of the level was written (every block paused or stalled,
        // or a second server data in the block that began it): no file.
        discard_temp_file(st.temp);
        return;
    }
    // --levels and --join count levels as info mode does, one for each
    // server data: blocks with none at all before the input's end are no
    // level of theirs.
    if (st.levels_seen == 0 && st.options != nullptr && (st.options->levels != nullptr || st.options->join != nullptr)) {
        discard_temp_file(st.temp);
        return;
    }
    // Beside other inputs (-j), the level is named once every input before
    // this one is done; a stop while it waits drops it.
    if (!wait_for_naming_turn()) {
        discard_temp_file(st.temp);
        return;
    }
    if (st.options != nullptr && has_span(*st.options) && !cut_level_file(st)) return;
    if (st.options != nullptr && st.options->join != nullptr) {
        join_level_file(st);
        return;
    }
    const char* map = st.map_name[0] != '\0' ? st.map_name : UNNAMED_LEVEL_MAP;
    // A cut carries its span in its name, before the map's extension, so
    // that its file is never taken for the whole level's.
    std::string cut_map;
    if (st.options != nullptr && has_span(*st.options)) {
        const char* dot = std::strchr(map, '.');
        size_t base = dot != nullptr ? static_cast<size_t>(dot - map) : std::strlen(map);
        cut_map.assign(map, base);
        if (cut_map.empty()) cut_map = UNNAMED_BASE;
        cut_map += span_name_suffix(*st.options);
        if (dot != nullptr) cut_map += dot;
        map = cut_map.c_str();
    }
    const char* kept_in = st.output_name;
    int64_t written_size = -1;
    if (st.report != nullptr && !file_size(st.temp.file, written_size)) written_size = -1;
    LevelCommit commit = commit_level_file(st.temp, st.output_prefix, map, st.output_name, *st.level_numbers);
    if (commit == LevelCommit::named) {
        // In the words of the Quake split, so that every file is named.
        console_line("Writing demo to: %s\n", printable(st.output_name, std::strlen(st.output_name), true).c_str());
        count_level_file();
    }
    if (commit == LevelCommit::named && st.report != nullptr && !st.report->levels.empty()) {
        st.report->levels.back().file = st.output_name;
        st.report->levels.back().file_size = written_size;
    }
    if (commit != LevelCommit::named) {
        console_note_as(NoteCode::write_failed, "%s", naming_failure_line(st.output_name, st.temp.path).c_str());
        kept_in = st.temp.path;
        st.exit_status = EXIT_STATUS_WRITE_FAILED;
    }
    if (st.level_file.write_failed) {
        console_note_as(NoteCode::write_failed, "%s", write_failure_line(kept_in).c_str());
        st.exit_status = EXIT_STATUS_WRITE_FAILED;
    }
}

void dump_block_once(RewriteState& st) {
    if (st.block_dumped) return;
    st.block_dumped = 1;
    dump_block_hex(st.input.bytes, st.block_length);
}

void dump_block_hex(const uint8_t* bytes, int32_t length) {
    static const char digits[] = "0123456789ABCDEF";
    // The lines are one note: the block's bytes, sixteen a line.
    std::string dump;
    if (length > 0) dump.reserve(static_cast<size_t>(length) * 3 + static_cast<size_t>(length) / 16 + 2);
    for (int32_t i = 0; i < length; ++i) {
        if (i > 0 && i % 16 == 0) dump += '\n';
        dump += digits[bytes[i] >> 4];
        dump += digits[bytes[i] & 0x0F];
        dump += ' ';
    }
    dump += '\n';
    console_note_as(NoteCode::hex_dump, "%s", dump.c_str());
}
