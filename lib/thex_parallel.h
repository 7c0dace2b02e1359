// Inside the parallel roots: the tree over one buffer and the chunk plan.
// Private to the library; the tests reach the seams through this header.
//
// A chunk of 2^k leaves that starts at a multiple of 2^k leaves is a perfect
// subtree, so its root can be computed anywhere, at any time; the chunk roots
// pushed in order onto a pending stack, by the same rule as leaves, fold into
// the root of the whole input. Only the last chunk may be short.
#pragma once

#include <cstdint>

#include "thex.h"
#include "thex_pool.h"

namespace tth::thex_internal {

constexpr uint32_t leaf_size = 1024;
constexpr int max_depth = 42;                                     // 2^42 - 1 leaves at most
constexpr uint64_t max_length = ((uint64_t{1} << 42) - 1) * 1024;  // bytes of that many leaves

// Starting a thread costs tens of microseconds (about 40 on the 15-core
// guest measured), the time to hash some 30 KiB: below parallel_threshold
// one thread is faster than several, and above it each thread past the
// second is given at least bytes_per_thread (1 MiB ran fastest on 3 or 4).
constexpr uint64_t parallel_threshold = 128 * 1024;
constexpr uint64_t bytes_per_thread = 256 * 1024;

// A kept pool's threads are woken, not started, in well under a
// microsecond while they still wait for work: each is worth two of the
// smallest chunks.
constexpr uint64_t pool_bytes_per_thread = 32 * 1024;

// Chunks of 2^10 leaves (1 MiB) at most, 2^4 (16 KiB) at least.
constexpr unsigned max_chunk_log2 = 10;
constexpr unsigned min_chunk_log2 = 4;

// Chunk roots are kept for this many chunks at a time (96 KiB of them, 4 GiB
// of input in 1 MiB chunks), then folded, so that memory stays bounded on
// inputs of any size.
constexpr uint64_t window_chunks = 4096;

// Within a buffer, blocks of 2^block_log2 full leaves are hashed level by
// level, so that inner nodes too go through the lanes.
constexpr unsigned block_log2 = 6;

constexpr int entry_size = 24;  // a hash value's bytes

// On a stack of digest bytes with depth entries, the parent of the top two
// takes the lower one's place; returns the new depth.
int merge_top(uint8_t* entries, int depth);

// Pending subtree roots: entries[i] is the root of a complete subtree, each
// smaller than the one below it, covering consecutive stretches in order.
// Entries are digest bytes, so that the top two are an inner node's message.
struct tree_stack {
    uint8_t entries[max_depth * entry_size];
    int depth = 0;
    uint64_t count = 0;  // units pushed
};

// Pushes the root of the next subtree, of 2^log2_size units (leaves, or
// chunks), and merges what it completes. The count so far must be a multiple
// of 2^log2_size and stays below 2^42.
void stack_push(tree_stack& stack, const uint64_t hash[3], unsigned log2_size = 0);

// Folds the pending subtrees into the root; the stack must not be empty.
void stack_root(tree_stack& stack, uint64_t result[3]);

// Hashes the leaves of length bytes at data and pushes each; every leaf is
// full but the last of the input, so only the input's last call may end in a
// short one.
void push_leaves(tree_stack& stack, const uint8_t* data, uint64_t length);

// The root of length (< max_length) bytes at data, read in place; for an
// empty input the hash of an empty leaf.
void subtree_root(const uint8_t* data, uint64_t length, uint64_t result[3]);

// The root of length bytes at data, as subtree_root gives it, and the roots
// of its blocks of 2^level_log2 leaves (the last one short) written side by
// side as digest bytes to level: ceil(length / block) of them, 1 (the empty
// root) for an empty input. data starts at a multiple of the block in its
// input. As fast as subtree_root: the leaves and the inner nodes go through
// the lanes whatever level_log2 (0..42).
void subtree_level(const uint8_t* data, uint64_t length, unsigned level_log2, uint8_t* level,
                   uint64_t result[3]);

// The threads worth starting for length bytes (threads 0: every processor
// the process may run on): one below parallel_threshold, two or one per
// bytes_per_thread at most above it, before the limit of one per chunk.
unsigned threads_for(uint64_t length, unsigned threads);

// The threads of a pool of hashing threads (the caller's among them) worth
// waking for length bytes: one per pool_bytes_per_thread, at least one.
unsigned pool_threads_for(uint64_t length, unsigned hashing);

// log2 of the leaves of a chunk for length bytes over threads workers: 1 MiB
// chunks when there are enough of them to share out, smaller ones otherwise.
unsigned chunk_log2_for(uint64_t length, unsigned threads);

// Below, pool gives the workers: the calling thread and pool's own, those
// threads minus one at most; null starts them for the call (and joins them
// before it returns). name is the error context.

// thex_tiger_root_mem with the plan given: chunks of 2^chunk_log2 leaves over
// up to threads workers.
int root_of_memory(const uint8_t* data, uint64_t length, unsigned threads, unsigned chunk_log2,
                   thex_pool* pool, const char* name, uint64_t result[3]);

// The root of size bytes of the regular file fd from offset start, read in
// chunks of 2^chunk_log2 leaves with positional reads by up to threads
// workers. size is what the caller found at its size check: a file that
// delivers less (a read meets the end early) or more (a byte lies past
// start + size) fails with ERR_CHANGED and name. The caller re-checks the
// size after. With to_end false the range is inside the file, and what lies
// past it is not looked at.
int root_of_range(int fd, uint64_t start, uint64_t size, unsigned threads, unsigned chunk_log2,
                  thex_pool* pool, thex_job* job, const char* name, uint64_t result[3], bool to_end = true);

// The public roots, planned for pool's threads, or for threads started per
// call when pool is null (threads 0: every processor the process may run on).
int root_of_buffer(const void* data, uint64_t length, unsigned threads, thex_pool* pool, const char* name,
                   uint64_t result[3]);
int root_of_fd(int fd, unsigned threads, thex_pool* pool, thex_job* job, const char* name, uint64_t result[3]);
int root_of_name(const char* file, unsigned threads, thex_pool* pool, thex_job* job, const char* name,
                 uint64_t result[3]);

}  // namespace tth::thex_internal
