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
#include "quake2/protocol.h"

struct RewriteState;

// The game's frozen movement type.
constexpr int32_t PM_FREEZE = 4;

// The players of a level are its player config strings: client n's is
// config string CS_PLAYERSKINS + n, "name\\model/skin", empty when the
// client is gone. The player's frags are stat 14 of the player state.
constexpr int32_t CS_PLAYERSKINS = 1312;
constexpr int32_t MAX_CLIENTS = 256;
constexpr int STAT_FRAGS = 14;
// A config string holds 64 bytes in the game, its zero byte among them.
constexpr size_t PLAYER_NAME_MAX = 63;

// The client numbers named by the level's player config strings so far.
struct LevelPlayers {
    bool present[MAX_CLIENTS] = {};  // the client's config string is not empty
    uint8_t name_length[MAX_CLIENTS] = {};
    // Only name_length[n] bytes of a name are read: not cleared when a level
    // begins (levels can be tiny and many).
    char names[MAX_CLIENTS][PLAYER_NAME_MAX];
};

// The frames the game keeps to delta from, each in the place of its
// number modulo UPDATE_BACKUP: a player state comes as the changes from
// the frame its frame message names, and a frame names none (-1) when it
// comes whole.
constexpr int32_t FRAG_FRAMES = UPDATE_BACKUP;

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
    // The recorder's frag stat: the current frame's, from the frame it
    // deltas from until its player info says otherwise, and each frame's,
    // kept in its place of FRAG_FRAMES as the game keeps them.
    bool in_frame = false;
    int32_t frame = 0;
    int32_t frame_frags = 0;
    bool frags_known = false;  // a player info came in a frame
    int32_t frags = 0;
    // The frags at the last frame of the current and of the last finished
    // run of frozen frames: a completed level's are those its intermission
    // showed last (a mod may reset them in the frames after it).
    int32_t freeze_frags = 0;
    int32_t last_freeze_frags = 0;
    int16_t kept_frags[FRAG_FRAMES] = {};
    bool outside_span = false;  // the current frame lies outside the span of --from and --to
};

// At a server data: the level before is complete, a new one begins at the
// block whose length field is at `block_offset`.
void report_level_start(RewriteState& st, int64_t block_offset, const uint8_t* game, int32_t game_length,
                        const uint8_t* name, int32_t name_length, int32_t player_number = -1);

// At a frame message with its server frame number and the frame it deltas
// from.
void report_frame(RewriteState& st, int32_t server_frame, int32_t delta_frame);

// At a player-info message: `has_type` when it carries the movement type,
// `has_frags` when it carries the frag stat.
void report_player_state(RewriteState& st, bool has_type, int32_t movement_type, bool has_frags, int32_t frags);

// At a player's config string (`index` from CS_PLAYERSKINS on): its text,
// `length` bytes.
void report_player_config(RewriteState& st, int32_t index, const uint8_t* text, int32_t length);

// At a layout: a deathmatch scoreboard's "client" entries become the
// level's scores.
void report_layout(RewriteState& st, const uint8_t* text, int32_t length);

// At the end of the input, `end` bytes into it: the last level is complete.
void report_input_end(RewriteState& st, int64_t end);
