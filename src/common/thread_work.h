// The work record of a split (its chunk and block buffers, about a
// megabyte) kept from one input to the next on the thread that splits
// them: a folder of small demos would otherwise map that memory anew and
// fault its pages in for every demo.
#pragma once

#include <memory>
#include <new>

// This thread's T, built anew in place for each call, just as a fresh one
// would be: only the memory is kept. nullptr when there is no memory for
// it. One use at a time on a thread: the next call rebuilds it.
template <typename T>
T* take_thread_work() {
    // Only a pointer lives in the thread's storage: a large thread_local
    // would take the room of every thread's stack.
    thread_local std::unique_ptr<T> kept;
    if (kept == nullptr) {
        kept.reset(new (std::nothrow) T);
        return kept.get();
    }
    kept->~T();
    new (kept.get()) T;
    return kept.get();
}
