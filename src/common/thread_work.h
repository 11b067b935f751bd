// The work record of a split (its chunk and block buffers, about a
// megabyte) kept from one input to the next on the thread that splits
// them: a folder of small demos would otherwise map that memory anew and
// fault its pages in for every demo.
#pragma once

#include <memory>
#include <new>

#if defined(_WIN32)
#include <pthread.h>
#endif

// This thread's T, built anew in place for each call, just as a fresh one
// would be: only the memory is kept. nullptr when there is no memory for
// it. One use at a time on a thread: the next call rebuilds it.
template <typename T>
T* take_thread_work() {
#if defined(_WIN32)
    // MinGW keeps thread_local variables in storage that winpthreads frees
    // at a thread's end before the C++ runtime runs their destructors, so a
    // thread_local with a destructor reads freed memory as its thread ends.
    // A thread key hands its destructor the record itself instead.
    static pthread_key_t key;
    static const bool has_key = pthread_key_create(&key, [](void* kept) { delete static_cast<T*>(kept); }) == 0;
    if (!has_key) return nullptr;
    T* kept = static_cast<T*>(pthread_getspecific(key));
    if (kept == nullptr) {
        kept = new (std::nothrow) T;
        if (kept != nullptr && pthread_setspecific(key, kept) != 0) {
            delete kept;
            kept = nullptr;
        }
        return kept;
    }
    kept->~T();
    new (kept) T;
    return kept;
#else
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
#endif
}
