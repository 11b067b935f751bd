#include "quake2/rules.h"

#include "common/interrupt.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "quake2/block_io.h"
#include "quake2/message_layouts.h"
#include "quake2/protocol.h"

namespace {

constexpr int32_t LAYOUT_PAUSE_OFFSET = 18;
constexpr int32_t SHORT_PAUSE_LAYOUT_MAX = 24;
constexpr int32_t RULES_LAYOUT_MIN = 23;
constexpr const char* TIMER_LAYOUT_TEXT = "xr -60 yb -10 string2 \"";

// Builds the timer layout message in `timer_layout`; returns its size. It
// is built once a second of the demo, so it is put together by hand rather
// than through the C library's formatting.
int32_t build_timer_layout(RewriteState& st) {
    size_t time = format_level_time(st.timer_text, st.level.frames);
    constexpr size_t lead = std::char_traits<char>::length(TIMER_LAYOUT_TEXT);
    static_assert(1 + lead + TIMER_TEXT_SIZE + 3 <= TIMER_LAYOUT_SIZE, "the timer layout fits its buffer");
    uint8_t* out = st.timer_layout;
    *out++ = SVC_LAYOUT;
    std::memcpy(out, TIMER_LAYOUT_TEXT, lead);
    out += lead;
    std::memcpy(out, st.timer_text, time);
    out += time;
    *out++ = '"';
    *out++ = ' ';
    *out++ = '\0';
    // Code, text and its zero byte.
    return static_cast<int32_t>(out - st.timer_layout);
}

}  // namespace

int32_t block_size_allowed(const RewriteState& st) {
    return st.block_length > GAME_MAX_MESSAGE ? st.block_length : GAME_MAX_MESSAGE;
}

void apply_frame_rules(RewriteState& st) {
    st.frame_pos = st.read_pos;
    st.frame_seen = 1;
    int32_t was_paused = st.level.paused;
    if (!was_paused) ++st.level.frames;
    ++st.level.pause_frames;
    if (was_paused && st.level.pause_frames > PAUSE_END_FRAMES) st.level.paused = false;
    ++st.level.timer_hold_frames;
    if (!st.level.over && st.level.timer_hold_frames > TIMER_HOLD_FRAMES) st.level.timer_visible = true;
    if (st.stall_ended) {
        // The first frame after a cut stall is delta-compressed against a
        // frame the player never saw; point it at the last frame shown.
        int32_t delta_pos = st.read_pos + FRAME_DELTA_FRAME_AT;
        for (int i = 0; i < FRAME_NUMBER_BYTES; ++i) {
            if (delta_pos + i < st.block_length) {
                st.input.bytes[delta_pos + i] = static_cast<uint8_t>(static_cast<uint32_t>(st.stall_frame) >> (8 * i));
            }
        }
    }
}

bool layout_is_written(RewriteState& st, const uint8_t* text, int32_t length) {
    if (length < RULES_LAYOUT_MIN) return true;
    if (has_prefix_nocase(text + LAYOUT_PAUSE_OFFSET, static_cast<size_t>(length - LAYOUT_PAUSE_OFFSET), "pause", 5)) {
        if (length <= SHORT_PAUSE_LAYOUT_MAX) {
            st.level.paused = true;
            st.level.pause_frames = 0;
        } else {
            st.level.timer_hold_frames = 0;
        }
        return true;
    }
    if (has_prefix_nocase(text, static_cast<size_t>(length), "client", 6)) {
        if (st.level.frames < CLIENT_LAYOUT_LATE_FRAMES) return false;
        st.level.timer_visible = false;
        st.level.over = true;
    }
    return true;
}

void apply_stat13_value_rule(RewriteState& st, int32_t value_index) {
    if (!timer_on(st) || value_index < 0 || value_index >= st.block_length) return;
    if (st.level.paused && st.input.bytes[value_index] == 0) st.level.paused = false;
    st.input.bytes[value_index] = 1;
}

void apply_stat13_addition(RewriteState& st, uint32_t stats_mask, int32_t mask_index) {
    if (!timer_on(st) || !st.level.stat_patch || stats_mask != 0) return;
    // Wait for a later player-info message rather than push the block past
    // what the game will play.
    if (output_length(st) + 2 > block_size_allowed(st)) return;
    st.output.bytes[mask_index + 1] = 1 << (STAT_TIMER - 8);
    put_u8(st, 1);
    put_u8(st, 0);
    adjust_output_length(st, 2);
    st.level.stat_patch = false;
}

size_t format_level_time(char* buffer, int32_t tenths) {
    if (tenths < 0) {
        // No level has a negative time; formatted as the C library does.
        int32_t s = tenths / 10;
        std::snprintf(buffer, TIMER_TEXT_SIZE, "%d:%02d:%02d", s / 60 / 60, s / 60 % 60, s % 60);
        return std::strlen(buffer);
    }
    int32_t s = tenths / 10;
    int32_t seconds = s % 60;
    int32_t m = s / 60;
    int32_t minutes = m % 60;
    int32_t hours = m / 60;
    // "H:MM:SS", the hours in as many digits as they take.
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + hours % 10);
        hours /= 10;
    } while (hours > 0);
    char* out = buffer;
    while (count > 0) *out++ = digits[--count];
    *out++ = ':';
    *out++ = static_cast<char>('0' + minutes / 10);
    *out++ = static_cast<char>('0' + minutes % 10);
    *out++ = ':';
    *out++ = static_cast<char>('0' + seconds / 10);
    *out++ = static_cast<char>('0' + seconds % 10);
    *out = '\0';
    return static_cast<size_t>(out - buffer);
}

void apply_level_timer(RewriteState& st) {
    st.timer_block_length = 0;
    if (!level_timer_due(st)) return;
    int32_t size = build_timer_layout(st);
    if (output_length(st) + size > block_size_allowed(st)) {
        st.timer_block_length = size;
        return;
    }
    // As put_u8 byte by byte: what does not fit the OutputBlock is dropped.
    int32_t room = OUTPUT_BLOCK_SIZE - st.write_pos;
    int32_t fits = size < room ? size : room;
    if (fits > 0) {
        std::memcpy(st.output.bytes + st.write_pos, st.timer_layout, static_cast<size_t>(fits));
        st.write_pos += fits;
    }
    adjust_output_length(st, size);
}

// The repeats carry the frame and the world as the InputBlock holds them
// after the walk (with the stall's delta frame and stat 13 set in place),
// without the rewriter's additions.
int32_t slow_motion_span(const RewriteState& st) {
    if (st.options == nullptr || st.options->slow_motion <= 0 || !st.frame_seen || st.entities_end == 0) return 0;
    int32_t span = st.entities_end - st.frame_pos + 1;
    return span > 0 ? span : 0;
}

void write_slow_motion_repeats(RewriteState& st) {
    int32_t span = slow_motion_span(st);
    if (span == 0) return;
    for (int32_t i = 0; i < st.options->slow_motion; ++i) {
        // A large -s repeats a frame for minutes: a stop is looked at before
        // every repeat, and the block loop then ends the level at once.
        if (interrupted()) return;
        // A level whose writing failed gets no more repeats.
        if (st.level_file.write_failed || writes_failed(st.writer)) {
            st.level_file.write_failed = true;
            return;
        }
        write_block(st, st.input.bytes + st.frame_pos, span);
    }
}
