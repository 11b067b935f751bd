// What a split is asked to do, the same for every input of a run: the
// splitters and the driver share this record.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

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
    // The input's place in the run, from 0: a join tells its inputs apart.
    int64_t input_number = 0;
    // --from and --to: each level written keeps only this span of its own
    // clock, in seconds.
    int32_t has_from = 0;
    double from = 0;
    int32_t has_to = 0;
    double to = 0;
    // A negative --from or --to counts back from the level's last clock:
    // the last clock of each level of the input being split, by its
    // number from 1 (NaN for a level without one), read before the split.
    const std::vector<double>* level_ends = nullptr;
};

inline bool span_counts_from_end(const SplitSettings& settings) {
    return (settings.has_from && settings.from < 0) || (settings.has_to && settings.to < 0);
}

// The span of level `number` in clocks of its own: an end counted back
// from the level's last clock made absolute. A level whose last clock is
// not known has no frame in such a span.
inline SplitSettings span_of_level(const SplitSettings& settings, int64_t number) {
    SplitSettings level = settings;
    if (!span_counts_from_end(settings)) return level;
    double last = NAN;
    if (settings.level_ends != nullptr && number >= 1 && static_cast<size_t>(number) <= settings.level_ends->size()) {
        last = (*settings.level_ends)[static_cast<size_t>(number - 1)];
    }
    if (level.has_from && level.from < 0) level.from = last + level.from;
    if (level.has_to && level.to < 0) level.to = last + level.to;
    return level;
}

// Clocks are read from the demo's floats and the span from decimal text:
// a clock this close to an end of the span lies on it.
constexpr double SPAN_SLACK = 1e-6;

inline bool has_span(const SplitSettings& settings) {
    return settings.has_from || settings.has_to;
}

// True when the clock `seconds` lies within the span.
inline bool within_span(const SplitSettings& settings, double seconds) {
    return (!settings.has_from || seconds >= settings.from - SPAN_SLACK) &&
           (!settings.has_to || seconds <= settings.to + SPAN_SLACK);
}
