// Which levels of each input a run writes (--levels), and the one demo
// every level written goes into (--join).
//
// Levels are numbered from 1 in each input, as info mode lists them. A list
// is numbers and ranges separated by commas: "2", "1,3", "2-4", "3-" (from
// 3 on). The levels left out are read (their clocks, the names of the
// levels after them) but no file of theirs is written.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <mutex>

#include "common/file_system.h"

// The most items a list may hold; a longer one is refused.
constexpr size_t LEVEL_LIST_MAX = 64;

// A range's end when the list says "3-": every level from 3 on.
constexpr int64_t LEVEL_LIST_OPEN = INT64_MAX;

struct LevelRange {
    int64_t first = 0;
    int64_t last = 0;  // LEVEL_LIST_OPEN for an open range
};

struct LevelSelection {
    LevelRange ranges[LEVEL_LIST_MAX];
    size_t count = 0;
    // The most levels one input held, over the inputs read so far: a number
    // above it is a level no input has. Inputs split side by side add to it
    // at once.
    std::atomic<int64_t> most_levels{0};
};

// Reads a list into `selection`; false when it is no list (an empty item,
// a 0, a range that runs backwards, a number beyond 18 digits, more than
// LEVEL_LIST_MAX items, any other character).
bool parse_level_list(const char* text, LevelSelection& selection);

// True when level `number` is to be written; every level is without a
// selection.
bool level_selected(const LevelSelection* selection, int64_t number);

// An input held `count` levels.
void note_input_levels(LevelSelection* selection, int64_t count);

// The items, or the parts of them, that name levels no input had, as the
// list writes them ("5", "7-9", "12-"); empty when every number was found.
std::string missing_levels(const LevelSelection& selection);

// Reads a time of a level's clock as --from and --to take it: seconds
// ("75.5"), "M:SS.ss" or "H:MM:SS.ss" (minutes and seconds after a colon
// below 60, two digits each, decimals optional), with a '-' in front for a
// time counted back from the level's last clock ("-10", never "-0"): it
// is then negative. False for anything else.
bool parse_clock_time(const char* text, double& seconds);

struct SplitSettings;

// The line said of level `number` on `map` when no frame of it lies in the
// span of --from and --to, so that no file of it is written.
std::string span_missed_line(int64_t number, const char* map, const SplitSettings& settings);

// What the name of a level file written by --from and --to carries after
// its map, so that a cut never takes the whole level's name: "_from39s32",
// "_to90s", "_from-10s_to-5s" (seconds, the point written as an 's' so that
// the name holds no second '.'; a '-' counts back from the level's end).
// Empty without a span.
std::string span_name_suffix(const SplitSettings& settings);

// The demo that --join writes: the levels written go into it one after
// another, in input order, instead of into files of their own.
// A Quake demo's closing block: its length (1), the view angles, and a
// lone disconnect message, which ends a real engine's playback.
constexpr size_t QUAKE_CLOSING_BLOCK_SIZE = 4 + 12 + 1;
constexpr uint8_t QUAKE_CLOSING_MESSAGE = 2;  // svc_disconnect

struct JoinTarget {
    char path[LEVEL_PATH_SIZE] = {};  // the name taken
    FILE* file = nullptr;
    bool quake = false;       // a .dem: one header line, then each level's blocks
    bool failed = false;      // a write failed: nothing more goes in
    int64_t size = 0;         // bytes written so far
    int64_t levels = 0;       // levels joined so far
    // Quake: the closing block of the last level joined, held back until it
    // is known whether a level of a later input follows it (then it goes)
    // or not (then it ends the joined demo).
    uint8_t closing[QUAKE_CLOSING_BLOCK_SIZE] = {};
    bool closing_held = false;
    int64_t closing_input = 0;  // the input whose level it closed
    uint8_t buffer[64 * 1024];  // a level on its way in, under the lock
    std::mutex lock;
};

// Creates the joined demo: `requested`, or when anything exists under that
// name the first free "<name>_1<ext>", "<name>_2<ext>", ... (the extension
// is what follows the last '.' of the file's name). Never replaces
// anything. A Quake demo gets its "-1" header line at once. False when no
// name could be created; `target.path` then holds the name tried last.
bool open_join_target(JoinTarget& target, const char* requested, bool quake);

// Appends the level file `level_path` of the run's input `input` to the
// joined demo, its first `skip` bytes (a Quake level file's header line)
// left out. A Quake level whose blocks end in a closing block holds it
// back: a level of the same input that follows takes it in first, one of a
// later input drops it, and the close writes it. `added` receives the bytes
// the level took there, a closing block held back not counted. False when
// reading or writing failed; the joined demo then takes nothing more.
bool append_to_join_target(JoinTarget& target, const char* level_path, int64_t skip, int64_t input, int64_t& added);

// Closes the joined demo, a closing block still held back written last;
// false when its last writes failed.
bool close_join_target(JoinTarget& target);
