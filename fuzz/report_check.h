// What every info report must hold, whatever the demo: levels in order
// within the input, and a bounded number of players and scores a level,
// each player once, in slot order, with names no longer than the games keep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/level_report.h"
#include "sandbox.h"

inline void check_level_figures(const InputReport& report, size_t input_size) {
    int64_t last_offset = -1;
    for (const LevelInfo& level : report.levels) {
        // Two server datas in one Quake 2 block begin two levels at its offset.
        FUZZ_CHECK(level.offset >= last_offset && level.offset <= static_cast<int64_t>(input_size),
                   "level offset %lld out of order or past the input", static_cast<long long>(level.offset));
        last_offset = level.offset;
        FUZZ_CHECK(level.players.size() <= 256, "%zu players in one level", level.players.size());
        FUZZ_CHECK(level.scores.size() <= 256, "%zu scores in one level", level.scores.size());
        FUZZ_CHECK(level.has_scores || level.scores.empty(), "scores of a level with no scoreboard");
        int32_t last_slot = -1;
        bool recorder_listed = false;
        for (const LevelPlayer& player : level.players) {
            FUZZ_CHECK(player.slot > last_slot && player.slot < 256, "player slot %d out of order or range",
                       static_cast<int>(player.slot));
            FUZZ_CHECK(player.name.size() <= 63, "a player name of %zu bytes", player.name.size());
            last_slot = player.slot;
            if (level.recorder.known && player.slot == level.recorder.value) {
                recorder_listed = true;
                FUZZ_CHECK(level.recorder_named && level.recorder_name == player.name,
                           "the recorder is not named as its player");
            }
        }
        FUZZ_CHECK(!level.recorder_named || recorder_listed, "a named recorder who is no player");
        FUZZ_CHECK(!level.recorder.known || (level.recorder.value >= 0 && level.recorder.value < 256),
                   "recorder slot %d", static_cast<int>(level.recorder.value));
        for (const LevelScore& score : level.scores) {
            FUZZ_CHECK(score.client >= 0 && score.client < 256, "score of client %d", static_cast<int>(score.client));
        }
    }
}
