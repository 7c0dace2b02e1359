// The kept pool: threads parked on a condition variable between runs, each
// run a function every thread calls once.
#include "thex_pool.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "thex_pool_internal.h"

namespace tth {

struct thex_pool {
    std::vector<std::thread> threads;
    std::mutex m;
    std::condition_variable wake;
    std::condition_variable idle;
    uint64_t generation = 0;  // runs started
    unsigned busy = 0;        // threads still in the current run
    bool stopping = false;
    unsigned keep = ~0u;      // threads from this index on are to end
    void (*fn)(void*, unsigned) = nullptr;
    void* arg = nullptr;
    unsigned hashing = 1;     // threads that hash in a root, the caller's among them
};

namespace thex_internal {

namespace {

void pool_thread(thex_pool* pool, unsigned w) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(pool->m);
    for (;;) {
        pool->wake.wait(lock, [&] { return pool->stopping || w >= pool->keep || pool->generation != seen; });
        if (pool->stopping || w >= pool->keep) return;
        seen = pool->generation;
        auto* fn = pool->fn;
        void* arg = pool->arg;
        lock.unlock();
        fn(arg, w);
        lock.lock();
        if (--pool->busy == 0) pool->idle.notify_all();
    }
}

}  // namespace

thex_pool* pool_create_workers(unsigned workers) {
    auto* pool = new (std::nothrow) thex_pool;
    if (pool == nullptr) {
        platform::set_last_error(platform::error_out_of_memory());
        seterror(-1, "thex_pool_create");
        return nullptr;
    }
    try {
        pool->threads.reserve(workers);
    } catch (const std::exception&) {
        workers = 0;
    }
    unsigned started = 0;
    for (; started < workers; ++started) {
        try {
            pool->threads.emplace_back(pool_thread, pool, started);
        } catch (const std::exception&) {  // system_error, or bad_alloc for its state
            break;
        }
    }
    if (started < workers && started > 1) {
        // A thread that cannot start says that the address space or the
        // process's threads ran out: a quarter of those that did start go
        // again, so that the work has room for its buffers.
        const unsigned keep = started - started / 4;
        {
            std::lock_guard<std::mutex> guard(pool->m);
            pool->keep = keep;
            pool->wake.notify_all();
        }
        for (unsigned w = keep; w < started; ++w) pool->threads[w].join();
        pool->threads.resize(keep);
    }
    return pool;
}

unsigned pool_workers(const thex_pool* pool) { return static_cast<unsigned>(pool->threads.size()); }

void pool_start(thex_pool* pool, void (*fn)(void*, unsigned), void* arg) {
    std::lock_guard<std::mutex> guard(pool->m);
    pool->fn = fn;
    pool->arg = arg;
    pool->busy = static_cast<unsigned>(pool->threads.size());
    ++pool->generation;
    pool->wake.notify_all();
}

void pool_wait(thex_pool* pool) {
    std::unique_lock<std::mutex> lock(pool->m);
    pool->idle.wait(lock, [&] { return pool->busy == 0; });
}

}  // namespace thex_internal

thex_pool* thex_pool_create(unsigned threads) {
    if (threads == 0) threads = platform::usable_processors();
    thex_pool* pool = thex_internal::pool_create_workers(threads - 1);
    if (pool != nullptr) pool->hashing = thex_internal::pool_workers(pool) + 1;
    return pool;
}

void thex_pool_destroy(thex_pool* pool) {
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(pool->m);
        pool->stopping = true;
        pool->wake.notify_all();
    }
    for (std::thread& t : pool->threads) t.join();
    delete pool;
}

}  // namespace tth
