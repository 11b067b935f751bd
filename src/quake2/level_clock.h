// What the Quake 2 rewrite reports of each level when a report is asked
// for (info mode, --json): where the level starts, its names, its clock and
// whether it was finished.
//
// The clock is the server frame number of each frame message (code 20) at
// ten frames a second. A level counts as finished in the demo when its last
// run of frames in which the player's movement type is the frozen type the
// game uses for its intermission (PM_FREEZE, 4) lasts into the level's last
// second: the intermission is the level's last thing, and the frame that
// closes a level may already show the type reset. The last second is
// counted in frames (ten), not by the clock, which a damaged or spliced
// demo may turn back. Freezes earlier in the
// level (a mod's time out, say) are no completion. The movement type is the
// first field of a player-info message (code 17), present when bit 0 of its
// flags is set, and stays as it was otherwise.
#pragma once

#include <cstdint>

#include "common/level_report.h"

struct RewriteState;

// The game's frozen movement type.
constexpr int32_t PM_FREEZE = 4;

// What is followed through one level for its report.
struct LevelClock {
    int32_t movement_type = 0;  // the game's PM_NORMAL until a player info says otherwise
    bool has_time = false;
    double time = 0;            // the current frame's clock
    bool in_freeze = false;     // the current frames are frozen
    double freeze_start = 0;
    int64_t freeze_end_frame = 0;  // the level's frame count at the run's last frame
    bool had_freeze = false;    // an earlier run of frozen frames ended
    double last_freeze_start = 0;
    int64_t last_freeze_end_frame = 0;
    bool outside_span = false;  // the current frame lies outside the span of --from and --to
};

// At a server data: the level before is complete, a new one begins at the
// block whose length field is at `block_offset`.
void report_level_start(RewriteState& st, int64_t block_offset, const uint8_t* game, int32_t game_length,
                        const uint8_t* name, int32_t name_length);

// At a frame message with its server frame number.
void report_frame(RewriteState& st, int32_t server_frame);

// At a player-info message: `has_type` when it carries the movement type.
void report_player_state(RewriteState& st, bool has_type, int32_t movement_type);

// At the end of the input, `end` bytes into it: the last level is complete.
void report_input_end(RewriteState& st, int64_t end);
