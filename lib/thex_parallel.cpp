// The roots over many cores: chunks of 2^k leaves, each a perfect subtree,
// hashed by workers that take them in order from one counter, their roots
// folded in order by the calling thread. The workers are threads started for
// the call or a kept pool's; the chunk loop is the same.
//
// The error state is one per process without a lock, so workers never touch
// it: each keeps what went wrong (the chunk, the OS error value, the context)
// and the calling thread records the failure of the lowest chunk after every
// worker has stopped. A failure or a stop request makes the others stop
// taking chunks.
#include "thex_parallel.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <thread>

#include "bytes.h"
#include "errors.h"
#include "platform.h"
#include "thex_pool_internal.h"
#include "tiger.h"
#include "tiger_lanes.h"

namespace tth {

namespace thex_internal {

namespace {

struct failure {
    uint64_t chunk = UINT64_MAX;  // none
    int code = 0;                 // the OS error value, or a library code
    bool is_os = true;
    const char* context = nullptr;
};

// The allocation of the engine failed; nothing is recorded.
constexpr int no_memory = -2;

using worker_fn = void (*)(void* arg, unsigned w);

struct tree_start {
    std::thread* threads;
    unsigned count;
    worker_fn fn;
    void* arg;
};

// Thread w starts threads 2w + 1 and 2w + 2 before it works, and joins them
// after: starting a thread takes tens of microseconds, so n of them started
// by one thread would keep the last idle for n of those. A thread that
// cannot be had leaves its share (and its children's) to the others; the
// calling thread, w = 0, is always there.
void run_from(const tree_start& run, unsigned w) {
    for (unsigned c = 2 * w + 1; c <= 2 * w + 2 && c < run.count; ++c) {
        try {
            run.threads[c] = std::thread(run_from, std::cref(run), c);
        } catch (const std::exception&) {  // system_error, or bad_alloc for its state
        }
    }
    run.fn(run.arg, w);
    for (unsigned c = 2 * w + 1; c <= 2 * w + 2 && c < run.count; ++c)
        if (run.threads[c].joinable()) run.threads[c].join();
}

// Hashes the chunks of length (> 0) bytes with up to workers threads, the
// calling one among them, from pool or started per window of chunks when
// pool is null: work(worker, chunk, bytes, root, failed) hashes one chunk and
// returns true, or fills in failed's code and context and returns false.
// Then folds the chunk roots into result. 0, -1 with the error state set, or
// no_memory.
template <typename Work>
int run_chunks(uint64_t length, unsigned workers, unsigned chunk_log2, thex_pool* pool, thex_job* job,
               const char* name, Work& work, uint64_t result[3]) {
    const uint64_t chunk_bytes = uint64_t{leaf_size} << chunk_log2;
    const uint64_t chunks = (length - 1) / chunk_bytes + 1;
    if (workers > chunks) workers = static_cast<unsigned>(chunks);
    if (pool != nullptr && workers > pool_workers(pool) + 1) workers = pool_workers(pool) + 1;
    if (workers == 0) workers = 1;
    const uint64_t window = chunks < window_chunks ? chunks : window_chunks;
    auto* roots = static_cast<uint8_t*>(std::malloc(window * entry_size));
    failure* failed = new (std::nothrow) failure[workers];
    std::thread* threads = pool == nullptr ? new (std::nothrow) std::thread[workers] : nullptr;
    if (roots == nullptr || failed == nullptr || (pool == nullptr && threads == nullptr)) {
        std::free(roots);
        delete[] failed;
        delete[] threads;
        return no_memory;
    }

    std::atomic<uint64_t> next{0};
    std::atomic<int> quit{0};
    std::atomic<int> stopped{0};
    uint64_t first = 0;
    uint64_t end = 0;
    auto worker = [&](unsigned w) {
        uint64_t root[3];
        for (;;) {
            if (quit.load(std::memory_order_relaxed) != 0) return;
            if (job != nullptr && job->stop.load(std::memory_order_relaxed) != 0) {
                stopped.store(1, std::memory_order_relaxed);
                quit.store(1, std::memory_order_relaxed);
                return;
            }
            const uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= end) return;
            const uint64_t at = i * chunk_bytes;
            const auto bytes = static_cast<uint32_t>(length - at < chunk_bytes ? length - at : chunk_bytes);
            if (!work(w, i, bytes, root, failed[w])) {
                failed[w].chunk = i;
                quit.store(1, std::memory_order_relaxed);
                return;
            }
            hash_to_bytes(root, roots + (i - first) * entry_size);
            if (job != nullptr) job->done.fetch_add(bytes, std::memory_order_relaxed);
        }
    };
    const worker_fn call = [](void* arg, unsigned w) { (*static_cast<decltype(worker)*>(arg))(w); };

    tree_stack stack;
    int rc = 0;
    for (first = 0; first < chunks && rc == 0; first = end) {
        end = chunks - first < window ? chunks : first + window;
        next.store(first, std::memory_order_relaxed);
        const uint64_t here = end - first;
        const unsigned count = here < workers ? static_cast<unsigned>(here) : workers;
        if (pool != nullptr) {
            pool_run(pool, count, call, &worker);
        } else {
            const tree_start run{threads, count, call, &worker};
            run_from(run, 0);
        }

        const failure* lowest = nullptr;
        for (unsigned w = 0; w < workers; ++w) {
            const failure& f = failed[w];
            if (f.chunk != UINT64_MAX && (lowest == nullptr || f.chunk < lowest->chunk)) lowest = &f;
        }
        if (lowest != nullptr) {
            if (lowest->is_os) {
                platform::set_last_error(lowest->code);
                seterror(-1, lowest->context);
            } else {
                seterror(lowest->code, lowest->context);
            }
            rc = -1;
        } else if (stopped.load(std::memory_order_relaxed) != 0) {
            seterror(ERR_UNKNOWN, name);
            rc = -1;
        } else {
            for (uint64_t i = 0; i < here; ++i) {
                uint64_t root[3];
                hash_from_bytes(roots + i * entry_size, root);
                stack_push(stack, root);
            }
        }
    }
    if (rc == 0) stack_root(stack, result);
    std::free(roots);
    delete[] failed;
    delete[] threads;
    return rc;
}

// out[i] = tiger_bp(prefix, the length bytes at in + i * length) as digest
// bytes, for i < count, through the lanes where they fill.
void hash_row(uint8_t prefix, const uint8_t* in, uint32_t length, unsigned count, uint8_t* out) {
    uint64_t hash[tiger_lanes][3];
    unsigned i = 0;
    for (; i + tiger_lanes <= count; i += tiger_lanes) {
        const uint8_t* lanes[tiger_lanes];
        for (int l = 0; l < tiger_lanes; ++l) lanes[l] = in + (i + l) * length;
        tiger_bp_lanes(prefix, lanes, length, hash);
        for (int l = 0; l < tiger_lanes; ++l) hash_to_bytes(hash[l], out + (i + l) * entry_size);
    }
    for (; i < count; ++i) {
        tiger_bp(prefix, in + i * length, length, hash[0]);
        hash_to_bytes(hash[0], out + i * entry_size);
    }
}

constexpr uint64_t block_bytes = uint64_t{leaf_size} << block_log2;

// The root of length (1 .. block_bytes) bytes at data, the last leaf maybe
// short, hashed level by level: a level's digests lie side by side, each
// pair one node's 48-byte message, an unpaired last one carried up. Unless
// level is null, row level_log2 (the roots of the pieces of 2^level_log2
// leaves, or the root when there are fewer) is copied to level.
void block_level(const uint8_t* data, uint32_t length, unsigned level_log2, uint8_t* level, uint64_t result[3]) {
    // The lanes read leaves 1 KiB apart, which the hardware prefetchers
    // follow poorly: a sweep over the block first brings it in at full speed.
    for (uint32_t at = 0; at < length; at += 64) __builtin_prefetch(data + at);
    uint8_t row[2][(1u << block_log2) * entry_size];
    unsigned n = length / leaf_size;
    hash_row(0x00, data, leaf_size, n, row[0]);
    if (length % leaf_size != 0) {
        uint64_t leaf[3];
        tiger_bp(0x00, data + n * leaf_size, length % leaf_size, leaf);
        hash_to_bytes(leaf, row[0] + n * entry_size);
        ++n;
    }
    int at = 0;
    unsigned r = 0;
    for (; n > 1; ++r, at ^= 1) {
        if (level != nullptr && r == level_log2) std::memcpy(level, row[at], n * entry_size);
        hash_row(0x01, row[at], 2 * entry_size, n / 2, row[at ^ 1]);
        if (n % 2 != 0) std::memcpy(row[at ^ 1] + n / 2 * entry_size, row[at] + (n - 1) * entry_size, entry_size);
        n = (n + 1) / 2;
    }
    if (level != nullptr && r <= level_log2) std::memcpy(level, row[at], entry_size);
    hash_from_bytes(row[at], result);
}

void block_root(const uint8_t* data, uint64_t result[3]) { block_level(data, block_bytes, 0, nullptr, result); }

}  // namespace

int merge_top(uint8_t* entries, int depth) {
    uint64_t node[3];
    uint8_t* left = entries + (depth - 2) * entry_size;
    tiger_bp(0x01, left, 2 * entry_size, node);
    hash_to_bytes(node, left);
    return depth - 1;
}

void stack_push(tree_stack& stack, const uint64_t hash[3], unsigned log2_size) {
    hash_to_bytes(hash, stack.entries + stack.depth * entry_size);
    ++stack.depth;
    // One complete subtree closes for each trailing zero bit of the count,
    // counted in subtrees of this size.
    stack.count += uint64_t{1} << log2_size;
    for (uint64_t c = stack.count >> log2_size; (c & 1) == 0; c >>= 1) stack.depth = merge_top(stack.entries, stack.depth);
}

void stack_root(tree_stack& stack, uint64_t result[3]) {
    while (stack.depth > 1) stack.depth = merge_top(stack.entries, stack.depth);
    hash_from_bytes(stack.entries, result);
}

void push_leaves(tree_stack& stack, const uint8_t* data, uint64_t length) {
    constexpr uint64_t group = uint64_t{tiger_lanes} * leaf_size;
    uint64_t leaf[tiger_lanes][3];
    while (length >= group) {
        const uint8_t* lanes[tiger_lanes];
        for (int i = 0; i < tiger_lanes; ++i) lanes[i] = data + i * leaf_size;
        tiger_bp_lanes(0x00, lanes, leaf_size, leaf);
        for (int i = 0; i < tiger_lanes; ++i) stack_push(stack, leaf[i]);
        data += group;
        length -= group;
    }
    while (length != 0) {
        const uint32_t n = length < leaf_size ? static_cast<uint32_t>(length) : leaf_size;
        tiger_bp(0x00, data, n, leaf[0]);
        stack_push(stack, leaf[0]);
        data += n;
        length -= n;
    }
}

void subtree_root(const uint8_t* data, uint64_t length, uint64_t result[3]) {
    if (length == 0) {
        tiger_bp(0x00, nullptr, 0, result);
        return;
    }
    tree_stack stack;
    for (; length >= block_bytes; data += block_bytes, length -= block_bytes) {
        uint64_t root[3];
        block_root(data, root);
        stack_push(stack, root, block_log2);
    }
    if (length != 0) push_leaves(stack, data, length);
    stack_root(stack, result);
}

// Pieces of a block at most go through block_level, which hands out the
// rows inside a block; larger ones are subtree roots. Either way each piece
// is a perfect subtree (the last one maybe short, pushed the same way: it is
// the last), so their roots fold into the whole one.
void subtree_level(const uint8_t* data, uint64_t length, unsigned level_log2, uint8_t* level,
                   uint64_t result[3]) {
    const unsigned piece_log2 = level_log2 < block_log2 ? block_log2 : level_log2;
    const uint64_t piece = uint64_t{leaf_size} << piece_log2;
    const uint64_t level_block = uint64_t{leaf_size} << level_log2;
    tree_stack stack;
    uint64_t at = 0;
    do {
        const uint64_t n = length - at < piece ? length - at : piece;
        uint64_t root[3];
        if (level_log2 < block_log2 && n != 0) {
            block_level(data + at, static_cast<uint32_t>(n), level_log2, level, root);
            level += (n - 1) / level_block * entry_size + entry_size;
        } else {
            subtree_root(data + at, n, root);
            hash_to_bytes(root, level);
            level += entry_size;
        }
        if (at == 0 && n == length) {
            for (int i = 0; i < 3; ++i) result[i] = root[i];
            return;
        }
        stack_push(stack, root, piece_log2);
        at += n;
    } while (at < length);
    stack_root(stack, result);
}

unsigned threads_for(uint64_t length, unsigned threads) {
    if (length < parallel_threshold) return 1;
    if (threads == 0) threads = platform::usable_processors();
    const uint64_t most = length / bytes_per_thread < 2 ? 2 : length / bytes_per_thread;
    return threads < most ? threads : static_cast<unsigned>(most);
}

unsigned pool_threads_for(uint64_t length, unsigned hashing) {
    const uint64_t most = length / pool_bytes_per_thread;
    if (most <= 1) return 1;
    return hashing < most ? hashing : static_cast<unsigned>(most);
}

unsigned chunk_log2_for(uint64_t length, unsigned threads) {
    unsigned k = max_chunk_log2;
    if (threads <= 1) return k;
    // Four chunks a worker at least, so that the last chunk to finish leaves
    // the others idle only briefly.
    const uint64_t leaves = (length + leaf_size - 1) / leaf_size;
    while (k > min_chunk_log2 && (leaves >> k) < uint64_t{4} * threads) --k;
    return k;
}

int root_of_memory(const uint8_t* data, uint64_t length, unsigned threads, unsigned chunk_log2,
                   thex_pool* pool, const char* name, uint64_t result[3]) {
    if (threads > 1 && length > (uint64_t{leaf_size} << chunk_log2)) {
        auto work = [&](unsigned, uint64_t chunk, uint32_t bytes, uint64_t root[3], failure&) {
            subtree_root(data + chunk * (uint64_t{leaf_size} << chunk_log2), bytes, root);
            return true;
        };
        const int rc = run_chunks(length, threads, chunk_log2, pool, nullptr, name, work, result);
        // Without room for the chunk roots the caller's thread does it all.
        if (rc != no_memory) return rc;
    }
    subtree_root(data, length, result);
    return 0;
}

int root_of_range(int fd, uint64_t start, uint64_t size, unsigned threads, unsigned chunk_log2,
                  thex_pool* pool, thex_job* job, const char* name, uint64_t result[3], bool to_end) {
    if (size == 0) {
        uint8_t past;
        const int32_t n = platform::fd_pread(fd, &past, 1, start);
        if (n != 0) {
            if (n > 0) seterror(ERR_CHANGED, name);
            else seterror(-1, "read");
            return -1;
        }
        subtree_root(nullptr, 0, result);
        return 0;
    }
    const uint64_t chunk_bytes = uint64_t{leaf_size} << chunk_log2;
    const uint64_t chunks = (size - 1) / chunk_bytes + 1;
    const auto buffer_size = static_cast<size_t>(size < chunk_bytes ? size : chunk_bytes);
    if (threads == 0) threads = 1;
    if (threads > chunks) threads = static_cast<unsigned>(chunks);

    // One buffer a worker; a worker without one is a worker fewer.
    auto** buffers = static_cast<uint8_t**>(std::malloc(threads * sizeof(uint8_t*)));
    unsigned workers = 0;
    if (buffers != nullptr) {
        for (; workers < threads; ++workers) {
            buffers[workers] = static_cast<uint8_t*>(std::malloc(buffer_size));
            if (buffers[workers] == nullptr) break;
        }
    }
    const uint64_t end = start + size;
    auto work = [&](unsigned w, uint64_t chunk, uint32_t bytes, uint64_t root[3], failure& failed) {
        uint8_t* buf = buffers[w];
        const uint64_t at = start + chunk * chunk_bytes;
        // Meeting the end early says that the file shrank since its size
        // was taken, a byte past the end that it grew.
        auto fail = [&](int32_t n) {
            failed.is_os = n < 0;
            failed.code = n < 0 ? platform::last_error() : ERR_CHANGED;
            failed.context = n < 0 ? "read" : name;
            return false;
        };
        for (uint32_t got = 0; got < bytes;) {
            const int32_t n = platform::fd_pread(fd, buf + got, bytes - got, at + got);
            if (n <= 0) return fail(n);
            got += static_cast<uint32_t>(n);
        }
        if (to_end && at + bytes == end) {
            uint8_t past;
            const int32_t n = platform::fd_pread(fd, &past, 1, end);
            if (n != 0) return fail(n);
        }
        subtree_root(buf, bytes, root);
        return true;
    };
    int rc = workers == 0 ? no_memory : run_chunks(size, workers, chunk_log2, pool, job, name, work, result);
    if (rc == no_memory) {
        platform::set_last_error(platform::error_out_of_memory());
        seterror(-1, "malloc");
        rc = -1;
    }
    for (unsigned w = 0; w < workers; ++w) std::free(buffers[w]);
    std::free(buffers);
    return rc;
}

namespace {

unsigned workers_for(uint64_t length, unsigned threads, thex_pool* pool) {
    return pool != nullptr ? pool_threads_for(length, pool_workers(pool) + 1) : threads_for(length, threads);
}

// One reader in sequence, for what has no size: pipes, devices, and regular
// files with nothing left by their size (those of /proc read more than that).
int root_in_sequence(int fd, thex_job* job, const char* name, uint64_t result[3]) {
    rofile* handle = rofopen_fd(fd);
    if (handle == nullptr) return -1;
    tree_stack stack;
    uint64_t total = 0;
    int rc = 0;
    for (;;) {
        if (job != nullptr && job->stop.load(std::memory_order_relaxed) != 0) {
            seterror(ERR_UNKNOWN, name);
            rc = -1;
            break;
        }
        const uint8_t* block;
        uint32_t length;
        const int got = rofread(handle, &block, &length);
        if (got == 0) break;
        if (got < 0) {
            rc = -1;
            break;
        }
        if (length > max_length - total) {
            seterror(ERR_UNKNOWN, name);
            rc = -1;
            break;
        }
        // Every block but the last is whole leaves, so leaves never straddle two.
        push_leaves(stack, block, length);
        total += length;
        if (job != nullptr) job->done.fetch_add(length, std::memory_order_relaxed);
    }
    rofclose(handle);
    if (rc == 0) {
        if (total == 0) subtree_root(nullptr, 0, result);
        else stack_root(stack, result);
    }
    return rc;
}

}  // namespace

int root_of_fd(int fd, unsigned threads, thex_pool* pool, thex_job* job, const char* name, uint64_t result[3]) {
    uint64_t size;
    uint64_t start;
    if (platform::fd_size(fd, &size) != 0 || platform::fd_position(fd, &start) != 0 || start >= size)
        return root_in_sequence(fd, job, name, result);
    const uint64_t left = size - start;
    if (left > max_length) {
        seterror(ERR_UNKNOWN, name);
        return -1;
    }
    const unsigned workers = workers_for(left, threads, pool);
    uint64_t root[3];
    if (root_of_range(fd, start, left, workers, chunk_log2_for(left, workers), pool, job, name, root) != 0)
        return -1;
    // A size that changed since the start means that some chunk may have
    // been read from the file as it was and another from the file as it is.
    uint64_t now = size;
    if (platform::fd_size(fd, &now) != 0) {
        seterror(-1, "read");
        return -1;
    }
    if (now != size) {
        seterror(ERR_CHANGED, name);
        return -1;
    }
    // Left where a sequential reader would have left it: at the end.
    if (platform::fd_seek(fd, size) != 0) {
        seterror(-1, "seek");
        return -1;
    }
    for (int i = 0; i < 3; ++i) result[i] = root[i];
    return 0;
}

int root_of_buffer(const void* data, uint64_t length, unsigned threads, thex_pool* pool, const char* name,
                   uint64_t result[3]) {
    if (length > max_length || length > SIZE_MAX) {
        seterror(ERR_UNKNOWN, name);
        return -1;
    }
    const unsigned workers = workers_for(length, threads, pool);
    return root_of_memory(static_cast<const uint8_t*>(data), length, workers, chunk_log2_for(length, workers), pool,
                          name, result);
}

int root_of_name(const char* file, unsigned threads, thex_pool* pool, thex_job* job, const char* name,
                 uint64_t result[3]) {
    const int fd = platform::fd_open_read(file);
    if (fd < 0) {
        seterror(-1, "open");
        return -1;
    }
    const int rc = root_of_fd(fd, threads, pool, job, name, result);
    // Nothing was written through it, so a failed close loses nothing.
    platform::fd_close(fd);
    return rc;
}

}  // namespace thex_internal

using namespace thex_internal;

int thex_tiger_root_mem(const void* data, uint64_t length, unsigned threads, uint64_t result[3]) {
    return root_of_buffer(data, length, threads, nullptr, "thex_tiger_root_mem", result);
}

int thex_tiger_root_file(const char* name, unsigned threads, thex_job* job, uint64_t result[3]) {
    return root_of_name(name, threads, nullptr, job, "thex_tiger_root_file", result);
}

int thex_tiger_root_fd(int fd, unsigned threads, thex_job* job, uint64_t result[3]) {
    return root_of_fd(fd, threads, nullptr, job, "thex_tiger_root_fd", result);
}

}  // namespace tth
