// The Quake 2 demo rewriter's entry.
#pragma once

#include <cstdio>

#include "common/split_settings.h"

// Splits and rewrites the .dm2 demo open in `input`, whose name is
// `input_path`, into one file per level in the output folder of
// `settings`. Leaves `input` open. Returns the exit status:
// EXIT_STATUS_CANNOT_OPEN when reading failed part way,
// EXIT_STATUS_INTERRUPTED when a stop was asked for; the levels completed
// before either are kept, the one being written is not.
int split_quake2_demo(FILE* input, const char* input_path, const SplitSettings& settings);
