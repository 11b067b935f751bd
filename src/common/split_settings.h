// What a split is asked to do, the same for every input of a run: the
// splitters and the driver share this record.
#pragma once

#include <cstdint>

struct LevelSelection;
struct JoinTarget;

struct SplitSettings {
    int32_t show_timer = 0;       // -t: the Quake 2 rewriter adds the level timer
    int32_t slow_motion = 0;      // -s<n>: repeats of each frame, 0 when off
    const char* output_dir = "";  // -o: where level files go; "" for the current directory
    // --levels: the levels of each input written, counted from 1; every
    // level without one. The split also says how many levels it found.
    LevelSelection* levels = nullptr;
    // --join: every level written goes into this one demo instead of a
    // file of its own.
    JoinTarget* join = nullptr;
};
