// Inside the kept pool: its threads lent to a caller that runs its own
// scheduler on them (the command shares many files out in chunks), and the
// run the parallel roots make on them. Private to the library and its own
// programs.
#pragma once

#include "thex_pool.h"

namespace tth::thex_internal {

// A pool of exactly workers threads of its own (fewer when not all could
// start), none of them the caller's. Null only when nothing can be
// allocated: an OS error (out of memory) with context "thex_pool_create".
thex_pool* pool_create_workers(unsigned workers);

// How many of its threads started.
unsigned pool_workers(const thex_pool* pool);

// Runs fn(arg, w) once on each pool thread w in 0..pool_workers() - 1 and
// returns at once; pool_wait blocks until every one has returned. One run at
// a time, and no root on the pool until pool_wait has returned.
void pool_start(thex_pool* pool, void (*fn)(void* arg, unsigned w), void* arg);
void pool_wait(thex_pool* pool);

// Runs fn(arg, 0) on the calling thread and fn(arg, w) on pool thread w - 1
// for some or all of 0 < w < count (count at most pool_workers() + 1), and
// returns when every one that started has: once fn(arg, 0) has returned,
// the threads that have not taken up the run yet are let off it. For work
// shared out through a counter, where the caller's fn returns only when
// nothing is left to take.
void pool_run(thex_pool* pool, unsigned count, void (*fn)(void* arg, unsigned w), void* arg);

// For tests: fn(arg, w) runs on pool thread w each time its spin has found
// no run and it is about to park, so that a test can post work in that gap,
// where the poster finds the thread not parked and wakes nobody. Null (the
// default) runs nothing. The hook must outlive the pool, since a thread may
// be in it or about to call it.
struct pool_hook {
    void (*fn)(void* arg, unsigned w);
    void* arg;
};
void pool_set_park_hook(thex_pool* pool, const pool_hook* hook);

}  // namespace tth::thex_internal
