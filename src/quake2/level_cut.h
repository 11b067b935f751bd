// A Quake 2 level cut to a span of its clock (--from, --to).
//
// A Quake 2 frame is a delta: its player state and its entities are given
// as changes from an earlier frame (its delta frame) that the client still
// holds, or from nothing and the entities' baselines when the delta frame
// is -1. The client keeps the last 16 frames; a frame whose delta frame it
// does not hold is not shown. So a level cut at a frame plays only when
// the first frame kept is made whole, and when every later frame that
// deltas from a frame cut away is given anew against a frame kept.
//
// The cut file holds: the level's sign-on (every block before its first
// frame: server data, config strings, baselines, the precache), as the
// rewrite wrote it; then, when frames were cut away before the span, the
// config strings that changed or were set since the sign-on, as they stand
// at the cut; the span's first frame written whole (delta frame -1: the
// full player state, every entity against its baseline), with the other
// messages of its block; the latest layout and inventory before the cut;
// then the span's blocks, a frame among them that deltas from a frame cut
// away given against the last frame kept. A frame's clock is its server
// frame at ten frames a second; a block's clock is that of its first frame,
// and a block without a frame belongs to the frame before it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/split_settings.h"

enum class Quake2CutResult {
    written,  // the cut level is in `out`
    missed,   // no frame lies in the span: nothing to write
    failed    // reading the level or writing the cut failed
};

// Cuts the level file `level_path` (the rewritten blocks of one level, from
// its server data) to the span of `settings` and writes the cut level to
// `out`. `protocol` is the level's, which its server data says again. A stop
// (interrupted()) ends the cut before its next block: failed.
Quake2CutResult cut_quake2_level_file(const char* level_path, FILE* out, const SplitSettings& settings,
                                      int32_t protocol);

// The state the client follows through the level file `level_path`, read
// as the cut reads it: for each frame whose clock lies from `from` to `to`
// seconds, one text of its server frame, player state, stats, entities,
// config strings, layout and inventory. The tests hold a cut file's frames
// to the original's with it.
std::vector<std::string> follow_quake2_level_file(const char* level_path, int32_t protocol, double from, double to);
