// The Quake 2 demo rewriter's entry.
#pragma once

#include <cstdio>

#include "driver/options.h"

// Splits and rewrites the .dm2 demo open in `input` into one file per level
// in the current directory. Leaves `input` open. Returns the exit status.
int split_quake2_demo(FILE* input, const Options& options);
