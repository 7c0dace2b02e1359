// A pool of hashing threads that its caller keeps: started once, used for
// many roots, so that a program hashing many inputs pays for its threads
// once and small inputs are worth sharing out too. There is no process-wide
// state: one pool serves one calling thread at a time (two threads that
// hash at once need a pool each); pools are independent of each other.
#pragma once

#include <cstdint>

#include "api.h"
#include "thex.h"

namespace tth {

struct thex_pool;

// A pool of threads threads that hash, the calling thread's own among them:
// threads - 1 are started now and kept until thex_pool_destroy; 0 means
// every processor the process may run on. Threads that cannot be started
// are no failure: the pool works with fewer (half of those that did, to
// leave room for the buffers of its roots), the caller's at least. Null
// only when nothing can be allocated: an OS error (out of memory) with
// context "thex_pool_create".
TTHKIT_API thex_pool* thex_pool_create(unsigned threads);

// Stops and joins the pool's threads and frees it; null is allowed.
TTHKIT_API void thex_pool_destroy(thex_pool* pool);

// The roots of thex.h on the pool's threads and the caller's (pool not
// null): the same roots, the same failures with these functions' names as
// context, the same handling of pipes, positions and jobs as
// thex_tiger_root_mem, thex_tiger_root_file and thex_tiger_root_fd. Nothing
// is started per call, so inputs from 64 KiB on are shared out, up to every
// thread of the pool at 32 KiB each.
TTHKIT_API int thex_pool_root_mem(thex_pool* pool, const void* data, uint64_t length, uint64_t result[3]);
TTHKIT_API int thex_pool_root_file(thex_pool* pool, const char* name, thex_job* job, uint64_t result[3]);
TTHKIT_API int thex_pool_root_fd(thex_pool* pool, int fd, thex_job* job, uint64_t result[3]);

}  // namespace tth
