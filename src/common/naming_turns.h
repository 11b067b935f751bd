// Inputs split side by side (-j) name their level files in input order, so
// that the names come out as they would one input after another: a split
// names a file only once every input before it is done. This is how far
// the run has come, and which input each splitting thread splits.
#pragma once

#include <cstddef>

#include <condition_variable>
#include <mutex>

struct NamingTurns {
    std::mutex lock;
    std::condition_variable changed;
    size_t done = 0;  // inputs 0 to done - 1 are complete
};

// The driver, as each input is done, in order.
void mark_inputs_done(NamingTurns& turns, size_t done);

// Waits until the inputs before `input` are done; false when a stop came
// first.
bool wait_for_inputs_done(NamingTurns& turns, size_t input);

// The driver says which input this thread splits (nullptr: none side by
// side).
void take_naming_turns(NamingTurns* turns, size_t input);

// Waits until every input before this thread's is done; false when a stop
// came first. At once true when no turns were set.
bool wait_for_naming_turn();
