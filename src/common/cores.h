// How many cores this process may run on.
#pragma once

#include <cstdint>

// The cores of the process's affinity where the system says (Linux), the
// machine's otherwise; at least 1.
int64_t usable_cores();

// Whether a split on this thread may start threads of its own (the Quake 2
// helpers, the writer, the Quake clock workers): yes, unless the split runs
// beside others, each on a core of its own, when its work is done inline.
bool split_threads_allowed();
void allow_split_threads(bool allowed);
