// What a pass over one input tells about it: its levels, where they lie,
// what they are called and their clocks. The split fills it when asked to,
// the info mode fills it without writing anything; the console table and
// the JSON report are made from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/console.h"

// A count the demo may or may not tell.
struct LevelCount {
    bool known = false;
    int32_t value = 0;
};

// A player of a level: Quake's scoreboard slot, Quake 2's client number.
struct LevelPlayer {
    int32_t slot = 0;
    std::string name;
    LevelCount frags;  // Quake: the slot's frags at the level's end; Quake 2: unknown
};

// A line of a Quake 2 deathmatch scoreboard: a client and its score, with
// the client's name when the scoreboard was shown, when it had one.
struct LevelScore {
    int32_t client = 0;
    int32_t score = 0;
    bool named = false;
    std::string name;
};

struct LevelInfo {
    int64_t offset = 0;  // the level's start in the input
    int64_t size = 0;    // its bytes in the input, to the next level or the end
    std::string map;     // as the demo names it: no "maps/", no extension
    std::string title;   // Quake: the level title; Quake 2: the level name
    int32_t protocol = 0;
    bool has_game = false;  // Quake 2: the game folder of the server data
    std::string game;
    // Clocks in seconds: Quake's server time, Quake 2's server frame at
    // ten frames a second.
    bool has_times = false;
    double first_time = 0;
    double last_time = 0;
    bool completed = false;
    double completed_time = 0;
    bool has_frames = false;  // Quake 2 counts its frame messages
    int64_t frames = 0;
    // Quake: the status bar's monsters killed and in the level, and secrets
    // found and in the level, at the level's completion or, when it was not
    // completed, at its end. Quake 2 tells none of them.
    LevelCount kills;
    LevelCount monsters;
    LevelCount secrets;
    LevelCount total_secrets;
    // The named players at the level's end, in slot order; at most a game's
    // slots, so a level holds a bounded number.
    std::vector<LevelPlayer> players;
    // The player who recorded the demo: Quake's view entity's slot, Quake
    // 2's client number of the server data; its name when a player of that
    // slot was named at the level's end.
    LevelCount recorder;
    std::string recorder_name;
    bool recorder_named = false;
    LevelCount frags;  // the recorder's frags at the level's end
    // Quake 2: the last deathmatch scoreboard the level showed, its entries
    // in the layout's order; none when it showed none.
    bool has_scores = false;
    std::vector<LevelScore> scores;
    // --from, --to: the clocks above are the span's, and here no frame of
    // the level lies in it: it is neither written nor listed.
    bool span_missed = false;
    // A stop or a failed read ended the input inside the level: its size,
    // clocks and figures are those of the part read, and it has no file.
    bool cut_short = false;
    std::string file;  // the level file written; empty when none
    // The bytes of that file as written (Quake: the level's bytes behind
    // their own "-1" header line; Quake 2: the rewritten blocks); -1 when
    // no file was written or its size could not be read.
    int64_t file_size = -1;
};

struct InputReport;

// Where a report's levels go once each is complete: the driver prints each
// as a table row or a JSON object at once, so that a demo of a million
// levels is never held whole.
using LevelSink = void (*)(void* context, const InputReport& report, const LevelInfo& level, size_t number);

struct InputReport {
    std::string path;
    const char* format = nullptr;  // "dem", "dm2", or nullptr when neither
    int status = 0;
    bool has_size = false;
    int64_t size = 0;
    // A compressed demo's: "gzip" or "zip", else nullptr; a zip member's
    // archive and name. Its size is known once it is read, so the JSON
    // says it after the levels.
    const char* container = nullptr;
    std::string archive;
    std::string member;
    bool size_follows_levels = false;
    NoteList notes;  // the lines said about damage or refusal
    // The levels reported and not yet handed to the sink; with no sink,
    // every level stays here.
    std::vector<LevelInfo> levels;
    size_t levels_handed = 0;  // levels handed to the sink so far
    LevelSink sink = nullptr;
    void* sink_context = nullptr;
};

// The levels reported so far, handed on or not.
inline size_t reported_level_count(const InputReport& report) {
    return report.levels_handed + report.levels.size();
}

// Hands every held level but the last `keep` to the sink, in order, and
// lets go of them. Without a sink the levels stay.
inline void hand_on_levels(InputReport& report, size_t keep) {
    if (report.sink == nullptr || report.levels.size() <= keep) return;
    size_t count = report.levels.size() - keep;
    for (size_t i = 0; i < count; ++i) {
        ++report.levels_handed;
        report.sink(report.sink_context, report, report.levels[i], report.levels_handed);
    }
    report.levels.erase(report.levels.begin(), report.levels.begin() + static_cast<long>(count));
}
