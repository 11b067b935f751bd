#include "quake2/level_clock.h"

#include <cstring>

#include "common/level_selection.h"
#include "common/console.h"
#include "quake2/rewrite_state.h"

namespace {

constexpr double FRAMES_PER_SECOND = 10.0;
constexpr int64_t FRAMES_IN_LAST_SECOND = 10;

// Completes the report's last level: its size, the map it ended with, and
// its completion.
void finish_level(RewriteState& st, int64_t end) {
    if (st.report == nullptr || st.report->levels.empty()) return;
    LevelInfo& level = st.report->levels.back();
    level.size = end - level.offset;
    const char* dot = std::strchr(st.map_name, '.');
    level.map.assign(st.map_name, dot != nullptr ? static_cast<size_t>(dot - st.map_name) : std::strlen(st.map_name));
    const LevelClock& clock = st.level_clock;
    bool has_run = clock.in_freeze || clock.had_freeze;
    double start = clock.in_freeze ? clock.freeze_start : clock.last_freeze_start;
    int64_t run_end = clock.in_freeze ? clock.freeze_end_frame : clock.last_freeze_end_frame;
    if (has_run && level.has_times && level.frames - run_end < FRAMES_IN_LAST_SECOND) {
        level.completed = true;
        level.completed_time = start;
    }
    // A level the span misses is not written, nor listed; the split says so
    // as it cuts, info mode here.
    if (st.options != nullptr && has_span(*st.options) && !level.has_times) {
        level.span_missed = true;
        if (st.info_only) {
            std::string map = printable(level.map.data(), level.map.size(), true);
            console_note("%s\n", span_missed_line(st.level_number, map.c_str(), *st.options).c_str());
        }
    }
}

}  // namespace

void report_level_start(RewriteState& st, int64_t block_offset, const uint8_t* game, int32_t game_length,
                        const uint8_t* name, int32_t name_length) {
    if (st.report == nullptr) return;
    finish_level(st, block_offset);
    // The level before is complete: it goes out now, so that the report
    // holds one level whatever the demo's length.
    hand_on_levels(*st.report, 0);
    st.report->levels.emplace_back();
    LevelInfo& level = st.report->levels.back();
    level.offset = block_offset;
    level.protocol = st.protocol;
    level.has_game = true;
    level.game.assign(reinterpret_cast<const char*>(game), static_cast<size_t>(game_length > 0 ? game_length : 0));
    level.title.assign(reinterpret_cast<const char*>(name), static_cast<size_t>(name_length > 0 ? name_length : 0));
    level.has_frames = true;
    st.level_clock = LevelClock();
}

void report_frame(RewriteState& st, int32_t server_frame) {
    if (st.report == nullptr || st.report->levels.empty()) return;
    LevelInfo& level = st.report->levels.back();
    double time = server_frame / FRAMES_PER_SECOND;
    // With a span (--from, --to) only its frames count, as the cut keeps
    // them; the player states of the others move no freeze.
    st.level_clock.outside_span = st.options != nullptr && !within_span(*st.options, time);
    if (st.level_clock.outside_span) return;
    if (!level.has_times) level.first_time = time;
    level.has_times = true;
    level.last_time = time;
    ++level.frames;
    st.level_clock.has_time = true;
    st.level_clock.time = time;
}

void report_player_state(RewriteState& st, bool has_type, int32_t movement_type) {
    if (st.report == nullptr || st.report->levels.empty()) return;
    LevelClock& clock = st.level_clock;
    if (has_type) clock.movement_type = movement_type;
    if (!clock.has_time || clock.outside_span) return;
    if (clock.movement_type == PM_FREEZE) {
        if (!clock.in_freeze) clock.freeze_start = clock.time;
        clock.in_freeze = true;
        clock.freeze_end_frame = st.report->levels.back().frames;
    } else if (clock.in_freeze) {
        clock.in_freeze = false;
        clock.had_freeze = true;
        clock.last_freeze_start = clock.freeze_start;
        clock.last_freeze_end_frame = clock.freeze_end_frame;
    }
}

void report_input_end(RewriteState& st, int64_t end) {
    finish_level(st, end);
}
