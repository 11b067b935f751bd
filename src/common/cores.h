// How many cores this process may run on.
#pragma once

#include <cstdint>

// The cores of the process's affinity where the system says (Linux), the
// machine's otherwise; at least 1.
int64_t usable_cores();
