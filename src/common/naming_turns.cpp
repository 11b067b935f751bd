/*
 * Splitting threads wait here on a mutex-guarded count of finished inputs, and each keeps its own
 * input number in thread-local storage, so wait_for_naming_turn needs no arguments.
 */
#include "common/naming_turns.h"

#include <chrono>

#include "common/interrupt.h"

void mark_inputs_done(NamingTurns& turns, size_t done) {
    std::lock_guard<std::mutex> hold(turns.lock);
    turns.done = done;
    turns.changed.notify_all();
}

// For input 2 the wait ends once `done` reaches 2; input 0 does not wait.
bool wait_for_inputs_done(NamingTurns& turns, size_t input) {
    std::unique_lock<std::mutex> hold(turns.lock);
    // A stop is looked at often: the wait must not outlast it.
    while (turns.done < input) {
        if (interrupted()) return false;
        turns.changed.wait_for(hold, std::chrono::milliseconds(20));
    }
    return true;
}

namespace {
thread_local NamingTurns* naming_turns = nullptr;
thread_local size_t naming_input = 0;
}  // namespace

void take_naming_turns(NamingTurns* turns, size_t input) {
    naming_turns = turns;
    naming_input = input;
}

bool wait_for_naming_turn() {
    return naming_turns == nullptr || wait_for_inputs_done(*naming_turns, naming_input);
}
