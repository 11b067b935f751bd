#include "quake2/block_loop.h"

#include "common/bytes.h"
#include "common/console.h"
#include <cstring>
#include <memory>
#include <new>

#include "common/exit_status.h"
#include "common/interrupt.h"
#include "common/level_selection.h"
#include "common/thread_work.h"
#include "quake2/lookahead.h"
#include "quake2/message_walker.h"
#include "quake2/rewrite_state.h"
#include "quake2/rules.h"

namespace {

void write_rewritten_block(RewriteState& st) {
    apply_level_timer(st);
    // The game's player stops at a block of length 0; a block left with no
    // message is not written at all.
    if (st.write_pos > LENGTH_FIELD_SIZE) write_output_block(st);
    if (st.timer_block_length > 0) write_block(st, st.timer_layout, st.timer_block_length);
    write_slow_motion_repeats(st);
}

// Plain blocks that leave the rules as they came follow each other in the
// input as they go to the output: length field, then messages. A run of
// them is written in one piece from the lookahead's batch, the rules
// applied to each block in place and the stall and pause rules deciding
// which blocks the run holds; a block the timer adds its layout to goes
// through the general writing. Stops at the first block that has no plan
// or that may grow (then the general loop rewrites it), at the end of the
// batch, and at a stop; the input goes on from the next length field.
void rewrite_plain_runs(RewriteState& st) {
    Lookahead* ahead = st.lookahead;
    // With a report every block is walked; slow motion writes repeats after
    // nearly every block, so runs would be a block long.
    if (ahead == nullptr || ahead->current == nullptr || st.report != nullptr || st.options == nullptr ||
        st.options->slow_motion > 0) {
        return;
    }
    // A run ends within its batch, a few microseconds of work: a stop is
    // looked at before it.
    if (interrupted()) return;
    const LookaheadSlot& slot = *ahead->current;
    StreamChunks& chunks = st.streams;
    if (chunks.input_bytes != slot.bytes) return;
    uint8_t* bytes = chunks.input_bytes;
    size_t pos = chunks.input_start;  // the next length field
    size_t run_start = pos;           // the first input byte the output has not yet taken
    int32_t run_blocks = 0;
    int32_t cursor = ahead->plan_cursor;
    // The bytes from run_start to pos go to the output as they are.
    auto write_run = [&] {
        note_failed_writes(st);
        write_block_run(st, bytes + run_start, pos - run_start, run_blocks);
        ahead->blocks_in_runs += run_blocks;
        run_blocks = 0;
    };
    for (;;) {
        size_t start = pos + LENGTH_FIELD_SIZE;
        while (cursor < slot.plan_count && static_cast<size_t>(slot.plans[cursor].start) < start) ++cursor;
        int32_t length;
        if (cursor < slot.plan_count && static_cast<size_t>(slot.plans[cursor].start) == start) {
            // The planned block's length field is the one at `pos`: the
            // plan has its value, and the block's bytes are not touched
            // before they are copied.
            length = static_cast<int32_t>(slot.plans[cursor].block_length);
        } else {
            if (chunks.input_end - pos < LENGTH_FIELD_SIZE) break;
            length = read_le32_signed(bytes + pos);
            if (length > 0) break;  // a block with no plan: the general loop walks it
            // No bytes, and not written.
            write_run();
            st.block_length = length;
            st.stall_ended = 0;
            stall_bookkeeping(st);
            pos = start;
            st.file_offset += LENGTH_FIELD_SIZE;
            run_start = pos;
            continue;
        }
        const PlannedBlock& planned = slot.plans[cursor];
        if (!same_layouts(planned.plan.protocol, st.protocol) || plain_block_may_grow(st, planned.plan)) break;
        ++cursor;
        st.block_length = length;
        st.file_offset += LENGTH_FIELD_SIZE;
        st.input.bytes = bytes + start;
        st.stall_ended = 0;
        stall_bookkeeping(st);
        apply_plain_block_rules(st, planned.plan);
        size_t block_end = start + static_cast<size_t>(length);
        if (st.level.paused || st.stalled) {
            write_run();
            run_start = block_end;
        } else if (level_timer_due(st)) {
            write_run();
            place_output_block(st);
            set_output_length(st, length);
            std::memcpy(st.output.bytes + LENGTH_FIELD_SIZE, st.input.bytes, static_cast<size_t>(length));
            st.write_pos = LENGTH_FIELD_SIZE + length;
            note_failed_writes(st);
            write_rewritten_block(st);
            run_start = block_end;
        } else {
            ++run_blocks;
        }
        pos = block_end;
        st.file_offset += length;
    }
    write_run();
    chunks.input_start = pos;
    ahead->plan_cursor = cursor;
}

// A read that came up short because of a stop or a failed read, not the end
// of the input: the level being written is dropped. Returns the status, or
// EXIT_STATUS_OK when the input simply ended.
int stop_for_failed_read(RewriteState& st, DemoStream& input, int64_t offset) {
    // The level under way is reported as far as it was read, its map
    // named; it has no file.
    if (interrupted() || demo_stream_failed(input)) {
        report_input_end(st, offset);
        if (st.report != nullptr && !st.report->levels.empty()) st.report->levels.back().cut_short = true;
    }
    if (interrupted()) {
        discard_level_file(st);
        print_interrupted();
        return EXIT_STATUS_INTERRUPTED;
    }
    if (demo_stream_failed(input)) {
        discard_level_file(st);
        print_demo_stream_failure(input, st.input_path, offset);
        return EXIT_STATUS_CANNOT_OPEN;
    }
    return EXIT_STATUS_OK;
}

// Where the input ends, for the last level's size, once the rewrite has
// stopped before its end at `position`: a file tells its size, and a pipe
// is read through to its end, so that both give the level the same size.
int64_t input_end_after_stop(RewriteState& st, DemoStream& input, int64_t position) {
    int64_t size = 0;
    if (demo_stream_size(input, size)) return size;
    StreamChunks& chunks = st.streams;
    int64_t end = position + static_cast<int64_t>(chunks.input_end - chunks.input_start);
    chunks.input_start = chunks.input_end;
    while (!interrupted()) {
        size_t got = read_demo_stream(input, chunks.input, sizeof chunks.input);
        if (got == 0) break;
        end += static_cast<int64_t>(got);
    }
    return end;
}

int rewrite_blocks(RewriteState& st, DemoStream& input) {
    if (!open_level_file(st)) return EXIT_STATUS_WRITE_FAILED;
    rewind_demo_stream(input);
    // The last level runs to the input's end, bytes that are no whole block
    // included.
    int64_t input_end = -1;

    for (;;) {
        rewrite_plain_runs(st);
        uint8_t length_field[LENGTH_FIELD_SIZE];
        size_t got;
        StreamChunks& chunks = st.streams;
        if (chunks.input_end - chunks.input_start >= sizeof length_field) {
            // The common case, without the general read's loop.
            std::memcpy(length_field, chunks.input_bytes + chunks.input_start, sizeof length_field);
            chunks.input_start += sizeof length_field;
            got = sizeof length_field;
        } else {
            got = read_input(st, input, length_field, sizeof length_field);
        }
        if (interrupted() || got < sizeof length_field) {
            int status = stop_for_failed_read(st, input, st.file_offset + static_cast<int64_t>(got));
            if (status != EXIT_STATUS_OK) return status;
        }
        if (got == 0) {
            input_end = st.file_offset;
            break;
        }
        if (got < sizeof length_field) {
            console_note_as(NoteCode::cut_short, "Demo ends inside a block length at offset %lld; the last %zu bytes are dropped.\n",
                        static_cast<long long>(st.file_offset), got);
            input_end = st.file_offset + static_cast<int64_t>(got);
            break;
        }
        st.block_length = read_le32_signed(length_field);
        st.file_offset += LENGTH_FIELD_SIZE;
        st.stall_ended = 0;
        stall_bookkeeping(st);
        if (st.block_length <= 0) continue;
        if (st.block_length > MAX_BLOCK_LENGTH) {
            console_note_as(NoteCode::damaged_block, "Block length %d at offset %lld is beyond %d bytes: the demo is damaged "
                        "there; stopping.\n",
                        st.block_length, static_cast<long long>(st.file_offset - LENGTH_FIELD_SIZE),
                        MAX_BLOCK_LENGTH);
            if (st.report != nullptr) input_end = input_end_after_stop(st, input, st.file_offset);
            break;
        }
        got = read_input_in_place(st, input, st.input.storage, static_cast<size_t>(st.block_length), st.input.bytes);
        if (got < static_cast<size_t>(st.block_length)) {
            int status = stop_for_failed_read(st, input, st.file_offset + static_cast<int64_t>(got));
            if (status != EXIT_STATUS_OK) return status;
            console_note_as(NoteCode::cut_short, "Demo ends inside the block at offset %lld (%zu of its %d bytes); the block "
                        "is dropped.\n",
                        static_cast<long long>(st.file_offset - LENGTH_FIELD_SIZE), got, st.block_length);
            input_end = st.file_offset + static_cast<int64_t>(got);
            break;
        }

        place_output_block(st);
        set_output_length(st, st.block_length);
        st.write_pos = LENGTH_FIELD_SIZE;
        st.read_pos = 0;
        st.frame_seen = 0;
        st.server_data_in_block = 0;
        st.block_dumped = 0;
        st.entities_end = 0;
        // A block the helpers found plain is rewritten from their plan; a
        // report reads every message, so it walks them all.
        BlockPlan plan;
        if (st.lookahead != nullptr && st.report == nullptr &&
            recall_plain_block(*st.lookahead, st.file_offset, st.block_length, st.protocol, plan)) {
            rewrite_plain_block(st, plan);
        } else {
            walk_block(st);
        }
        if (st.rewrite_stopped) {
            if (st.report != nullptr) {
                report_input_end(st, input_end_after_stop(st, input, st.file_offset + st.block_length));
            }
            // The refused level's map is not read.
            if (st.report != nullptr && !st.report->levels.empty()) st.report->levels.back().map.clear();
            return st.exit_status;
        }
        st.file_offset += st.block_length;
        // Info mode has no file to write the block to.
        if (st.info_only) continue;

        note_failed_writes(st);
        if (st.server_data_in_block && st.level_file.server_data_at < 0) {
            st.level_file.server_data_at = st.level_file.bytes_written;
        }
        if ((!st.level.paused && !st.stalled) || st.server_data_in_block) write_rewritten_block(st);
    }

    close_level_file(st);
    report_input_end(st, input_end);
    return st.exit_status;
}

}  // namespace

int split_quake2_demo(DemoStream& input, const char* input_path, const SplitSettings& settings, InputReport* report,
                      bool info_only, LevelNumbers* numbers) {
    // The state holds the block and chunk buffers, about a megabyte: each
    // split has its own.
    RewriteState* state = take_thread_work<RewriteState>();
    Lookahead* ahead = take_thread_work<Lookahead>();
    if (state == nullptr || ahead == nullptr) {
        console_note_as(NoteCode::out_of_memory, "Unable to allocate buffer.\n");
        return EXIT_STATUS_WRITE_FAILED;
    }
    RewriteState& st = *state;
    start_rewrite_state(st, &settings);
    st.input_path = input_path;
    if (numbers != nullptr) st.level_numbers = numbers;
    st.report = report;
    st.info_only = info_only ? 1 : 0;
    ahead->plan_blocks = report == nullptr;
    start_lookahead(*ahead, demo_stream_random_access(input), input.file_length);
    start_write_behind(st.writer, ahead->helper_count);
    st.lookahead = ahead->running ? ahead : nullptr;
    if (st.lookahead != nullptr) st.measured_ahead = measured_ahead_of(*st.lookahead);
    int status = rewrite_blocks(st, input);
    note_input_levels(settings.levels, st.levels_seen);
    stop_lookahead(*ahead);
    st.lookahead = nullptr;
    st.measured_ahead = MeasuredAhead();
    stop_write_behind(st.writer);
    return status;
}
