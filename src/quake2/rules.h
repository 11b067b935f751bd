// Clean-up rules and effects of the Quake 2 rewriter: stalls and pauses are
// cut, early "client" layouts dropped; on request a level timer is drawn
// and each frame is repeated for slow motion.
#pragma once

#include <cstdint>

#include "quake2/rewrite_state.h"

// A stall is a long run of blocks of the same length (the server repeating
// itself while the recording client was stuck): the first 11 are kept.
constexpr int32_t STALL_RUN_KEPT = 10;
// A pause ends at the eleventh frame after the last pause layout.
constexpr int32_t PAUSE_END_FRAMES = 10;
// The timer shows from the eleventh frame of a level.
constexpr int32_t TIMER_HOLD_FRAMES = 10;
// A "client" layout before 120 seconds (1200 frames) is a scoreboard flash
// at the level's start; one after it is the intermission.
constexpr int32_t CLIENT_LAYOUT_LATE_FRAMES = 1200;
// Stat 13 of the player state; the timer keeps it at 1 so that the game's
// own layout does not cover it.
constexpr int STAT_TIMER = 13;

// The level timer was asked for.
inline bool timer_on(const RewriteState& st) {
    return st.options != nullptr && st.options->show_timer != 0;
}

// The level timer's layout goes with the block being written: while the
// timer shows, it is drawn anew at every tenth frame, once a second.
inline bool level_timer_due(const RewriteState& st) {
    return timer_on(st) && st.level.timer_visible && st.level.frames > 0 && st.level.frames % 10 == 0;
}

// After every length read, also for lengths of 0 or less. Inline: it runs
// for every block.
inline void stall_bookkeeping(RewriteState& st) {
    if (st.block_length == st.prev_block_length) {
        ++st.same_length_run;
    } else {
        st.same_length_run = 0;
        st.prev_block_length = st.block_length;
        if (st.stalled) st.stall_ended = 1;
        st.stalled = 0;
    }
    if (st.same_length_run > STALL_RUN_KEPT) {
        if (!st.stalled) st.stall_frame = st.last_server_frame;
        st.stalled = 1;
    }
}

// At a frame message, with `read_pos` at its code byte, before any of it is
// copied. May overwrite the delta frame number in the InputBlock.
void apply_frame_rules(RewriteState& st);

// At a layout message: true when it is written, false when it is dropped.
bool layout_is_written(RewriteState& st, const uint8_t* text, int32_t length);

// Before stat 13's value is copied, given the InputBlock index of its
// low-order byte.
void apply_stat13_value_rule(RewriteState& st, int32_t value_index);

// After the last stat value of a player-info message, given its stats mask
// and the OutputBlock index of the copied mask.
void apply_stat13_addition(RewriteState& st, uint32_t stats_mask, int32_t mask_index);

// Writes the time of `tenths` tenths of a second as H:MM:SS; hours of 10
// or more are written in full (10:00:00). Returns the text's length.
size_t format_level_time(char* buffer, int32_t tenths);

// For a block about to be written: appends the timer layout when it is due,
// or holds it for a block of its own when the block would pass the game's
// limit with it.
void apply_level_timer(RewriteState& st);

// Size of the block the game may be given: its limit, or the input block's
// own length when that was already larger.
int32_t block_size_allowed(const RewriteState& st);

// Bytes slow motion repeats after the block: the input bytes from the frame
// message's code byte through the last byte of the packet-entities message,
// or 0 when nothing is repeated.
int32_t slow_motion_span(const RewriteState& st);

// Writes the span `slow_motion` times, each as a block of its own.
void write_slow_motion_repeats(RewriteState& st);
