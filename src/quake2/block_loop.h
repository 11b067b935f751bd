// The Quake 2 demo rewriter's entry.
#pragma once

#include <cstdio>

#include "common/level_report.h"
#include "quake2/rewrite_state.h"
#include "common/split_settings.h"

// Splits and rewrites the .dm2 demo open in `input`, whose name is
// `input_path`, into one file per level in the output folder of
// `settings`. Leaves `input` open. Returns the exit status:
// EXIT_STATUS_CANNOT_OPEN when reading failed part way,
// EXIT_STATUS_INTERRUPTED when a stop was asked for; the levels completed
// before either are kept, the one being written is not.
//
// With a `report`, each level is added to it with its clock (see
// level_clock.h) and the file written; with `info_only` no file at all is
// written.
// `numbers`, when given, is the run's record of where each plain name's
// search for a free number starts, shared by its inputs.
int split_quake2_demo(DemoStream& input, const char* input_path, const SplitSettings& settings,
                      InputReport* report = nullptr, bool info_only = false, LevelNumbers* numbers = nullptr);
