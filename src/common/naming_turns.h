// How far a run of inputs split side by side has come: the inputs done, in
// input order. A split waits here before it names a level file.
#pragma once

#include <cstddef>

#if !defined(_WIN32)
#include <condition_variable>
#include <mutex>
#endif

struct NamingTurns {
#if !defined(_WIN32)
    std::mutex lock;
    std::condition_variable changed;
#endif
    size_t done = 0;  // inputs 0 to done - 1 are complete
};

// The driver, as each input is done, in order.
void mark_inputs_done(NamingTurns& turns, size_t done);

// Waits until the inputs before `input` are done; false when a stop came
// first.
bool wait_for_inputs_done(NamingTurns& turns, size_t input);
