// A short wait by polling before a thread sleeps on a condition variable.
//
// The threads of one split hand each other work every few tens of
// microseconds: a batch measured, a chunk to write, a slot free again. A
// thread that sleeps between them has to be woken by a system call in the
// thread that hands the work over, and on a virtual machine that call (and
// the wake-up after it) takes longer than the gap itself: in a profile of
// the Quake 2 split, the rewrite spent an eighth of its time waking the
// writer and the helpers. A thread that finds nothing to do therefore watches a
// counter that the other side raises with every hand-over, for a bounded
// time, and sleeps only when nothing came; a hand-over then finds nobody
// asleep, and notifying costs no system call. Only where every thread of the
// split has a processor of its own, as the system counts them (a
// hyperthread is one): polling on a shared one takes time from the thread
// it waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// How long a thread polls before it sleeps: a few of the gaps the split's
// threads leave between hand-overs.
constexpr std::chrono::microseconds SPIN_WAIT_LIMIT{200};

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls `counter` until it differs from `seen` or `deadline` has passed;
// true when it changed. The caller then looks at what it waits for under its
// lock, as it would after a wake-up.
inline bool spin_until_changed(const std::atomic<uint64_t>& counter, uint64_t seen,
                               std::chrono::steady_clock::time_point deadline) {
    for (uint32_t round = 1;; ++round) {
        if (counter.load(std::memory_order_acquire) != seen) return true;
        spin_pause();
        if (round % 64 == 0 && std::chrono::steady_clock::now() > deadline) return false;
    }
}

// Waits on `changed` under `hold` until `ready()`, as a condition variable's
// wait with a predicate does; with `spin`, first by polling `turns` while
// the lock is let go, for SPIN_WAIT_LIMIT at most. Whoever makes `ready()`
// true raises `turns`, and notifies `changed` unless a later notification
// is sure to come (a thread that polls sees the raise, one that sleeps waits
// for that notification).
template <typename Ready>
void wait_polling_first(std::condition_variable& changed, std::unique_lock<std::mutex>& hold,
                        const std::atomic<uint64_t>& turns, bool spin, Ready ready) {
    if (ready()) return;
    if (spin) {
        auto deadline = std::chrono::steady_clock::now() + SPIN_WAIT_LIMIT;
        do {
            uint64_t seen = turns.load(std::memory_order_relaxed);
            hold.unlock();
            bool moved = spin_until_changed(turns, seen, deadline);
            hold.lock();
            if (!moved) break;
        } while (!ready());
    }
    changed.wait(hold, ready);
}
