/*
 * Counts the usable cores afresh on each call and keeps a per-thread switch.
 */
#include "common/cores.h"

#if defined(__linux__)
#include <sched.h>
#endif
#include <thread>

int64_t usable_cores() {
#if defined(__linux__)
    cpu_set_t cores;
    // Fails if the kernel's mask outgrows cpu_set_t; the count below then serves.
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) return CPU_COUNT(&cores);
#endif
    unsigned int count = std::thread::hardware_concurrency();
    return count > 0 ? static_cast<int64_t>(count) : 1;
}

namespace {
// A new thread starts at true, whatever its creator set.
thread_local bool split_threads = true;
}  // namespace

bool split_threads_allowed() {
    return split_threads;
}

void allow_split_threads(bool allowed) {
    split_threads = allowed;
}
