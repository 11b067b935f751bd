// A Quake level cut to a span of its clock (--from, --to).
//
// A Quake level plays from its sign-on: the server info and precaches
// (sign-on stage 1), the baselines and static entities (stage 2), the
// player's first state (stage 3); the client's sign-on ends with the first
// entity update. After it, every block is one server frame, stamped with a
// time message, and each frame's entity updates are whole (each against
// the entity's baseline, never against an earlier frame), so a frame needs
// nothing of the frames before it but what the server said once and the
// client keeps: light styles, player names, frags and colours, stats (the
// kills and secrets counted up by their own messages), the CD track and
// the view entity.
//
// So the cut keeps the sign-on, through the block of its last sign-on
// stage, then, when frames were cut away before the span, one block that
// gives the client that state as it stood at the cut, then the frames of
// the span. A frame's clock is its block's first time message; a block
// without one belongs to the frame before it. A sign-on block's own time
// messages are dropped when their clock lies outside the span, so that the
// cut level's clock begins with the span.
#pragma once

#include <cstdio>

#include "common/split_settings.h"

enum class QuakeCutResult {
    written,  // the cut level is in `out`
    missed,   // no frame lies in the span: nothing to write
    failed    // reading the level or writing the cut failed
};

// The largest block the state at the cut is given in: the size of the
// message buffer id's client reads a demo block into. More state (64 long
// light styles, 16 players) goes on in a second block.
constexpr size_t QUAKE_CUT_STATE_BLOCK_MAX = 8000;

// Cuts the level file `level_path` (a "-1" header line, then the level's
// blocks, as the split writes it) to the span of `settings` and writes the
// cut level, with its own header line, to `out`. Blocks after a damaged
// length are dropped, as the clock's walk drops them. A stop (interrupted())
// ends the cut before its next block: failed.
QuakeCutResult cut_quake_level_file(const char* level_path, FILE* out, const SplitSettings& settings);
