// The kept pool. Each thread has a mailbox of its own, so a run is posted to
// just the threads it needs, one store each, and leaves the rest asleep.
// After a run a thread spins for a while before it parks on its condition
// variable: a caller hashing many inputs posts the next one within
// microseconds, and waking a parked thread costs tens of them. The caller
// waits for a run's last thread the same way.
//
// A root's run is over once its chunks are: a thread that has not taken its
// post by the time the caller has run out of chunks (descheduled on a busy
// host, or slow to wake) has nothing left to do, so the caller takes the post
// back instead of waiting for that thread to come round.
//
// A store of the run or of the caller's wait and the load of the other
// side's "parked" flag are sequentially consistent, so that of a post and a
// thread about to park (or a run's end and the caller about to), one sees
// the other: the thread finds its run, or the poster finds it parked and
// takes its lock to wake it.
#include "thex_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "thex_parallel.h"
#include "thex_pool_internal.h"

namespace tth {

namespace {

constexpr auto spin_time = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// Spins until ready() or spin_time has passed; true when ready.
template <typename Ready>
bool spin_until(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

// What became of the last run posted to a mailbox: the low bits of its ticket.
constexpr uint64_t posted = 0;
constexpr uint64_t taken = 1;     // by its thread, which runs it
constexpr uint64_t revoked = 2;   // by the caller, once it was no longer needed
constexpr uint64_t ticket(uint64_t run, uint64_t state) { return run << 2 | state; }

// Apart, so that a thread spinning on its own does not slow the others'.
struct alignas(64) mailbox {
    std::atomic<uint64_t> ticket{0};  // the last run posted here, and its state
    std::atomic<bool> parked{false};
    std::mutex m;
    std::condition_variable wake;
};

}  // namespace

struct thex_pool {
    std::unique_ptr<mailbox[]> boxes;
    std::vector<std::thread> threads;
    std::atomic<unsigned> keep{~0u};  // threads from this index on end

    // The current run: written by the caller before its posts, read by the
    // threads it was posted to.
    uint64_t runs = 0;
    void (*fn)(void*, unsigned) = nullptr;
    void* arg = nullptr;
    unsigned first = 0;  // what thread 0 is called with

    std::atomic<unsigned> running{0};  // threads of the run not done yet
    std::atomic<bool> waiting{false};  // the caller is parked
    std::mutex m;
    std::condition_variable done;

    std::atomic<const thex_internal::pool_hook*> before_park{nullptr};  // tests only
};

namespace thex_internal {

namespace {

void pool_thread(thex_pool* pool, unsigned w) {
    mailbox& box = pool->boxes[w];
    uint64_t seen = 0;  // the last run looked at
    const auto news = [&] { return box.ticket.load() >> 2 != seen || w >= pool->keep.load(); };
    for (;;) {
        if (!spin_until(news)) {
            if (const pool_hook* hook = pool->before_park.load(std::memory_order_acquire)) hook->fn(hook->arg, w);
            std::unique_lock<std::mutex> lock(box.m);
            box.parked.store(true);
            while (!news()) box.wake.wait(lock);
            box.parked.store(false);
        }
        if (w >= pool->keep.load()) return;
        uint64_t t = box.ticket.load();
        seen = t >> 2;
        if ((t & 3) != posted || !box.ticket.compare_exchange_strong(t, ticket(seen, taken))) continue;
        pool->fn(pool->arg, pool->first + w);
        if (pool->running.fetch_sub(1) == 1 && pool->waiting.load()) {
            const std::lock_guard<std::mutex> guard(pool->m);
            pool->done.notify_one();
        }
    }
}

void wake(mailbox& box) {
    if (!box.parked.load()) return;
    const std::lock_guard<std::mutex> guard(box.m);
    box.wake.notify_one();
}

// Hands fn to threads 0..count - 1 of the pool.
void post(thex_pool* pool, unsigned count, void (*fn)(void*, unsigned), void* arg, unsigned first) {
    if (count == 0) return;
    pool->fn = fn;
    pool->arg = arg;
    pool->first = first;
    pool->running.store(count);
    ++pool->runs;
    for (unsigned w = 0; w < count; ++w) {
        pool->boxes[w].ticket.store(ticket(pool->runs, posted));
        wake(pool->boxes[w]);
    }
}

// Takes back the posts of the current run to threads 0..count - 1 that
// their threads have not taken yet.
void revoke(thex_pool* pool, unsigned count) {
    for (unsigned w = 0; w < count; ++w) {
        uint64_t t = ticket(pool->runs, posted);
        if (pool->boxes[w].ticket.compare_exchange_strong(t, ticket(pool->runs, revoked))) pool->running.fetch_sub(1);
    }
}

void wait_for_run(thex_pool* pool) {
    const auto finished = [&] { return pool->running.load() == 0; };
    if (spin_until(finished)) return;
    std::unique_lock<std::mutex> lock(pool->m);
    pool->waiting.store(true);
    while (!finished()) pool->done.wait(lock);
    pool->waiting.store(false);
}

// The address space a run over threads wants left beside their stacks: a
// buffer and a heap for each (glibc's heap of a thread holds 64 MiB of it
// on a 64-bit system, 1 MiB on a 32-bit one), and the caller's own.
constexpr uint64_t heap_room = sizeof(void*) >= 8 ? uint64_t{64} << 20 : uint64_t{1} << 20;
constexpr uint64_t room_for_work(size_t threads) {
    return uint64_t{threads} * (heap_room + (uint64_t{1} << 20)) + (uint64_t{16} << 20);
}

// Ends threads keep.. and joins them.
void end_threads(thex_pool* pool, unsigned keep) {
    pool->keep.store(keep);
    for (unsigned w = keep; w < pool->threads.size(); ++w) {
        const std::lock_guard<std::mutex> guard(pool->boxes[w].m);
        pool->boxes[w].wake.notify_one();
    }
    for (unsigned w = keep; w < pool->threads.size(); ++w) pool->threads[w].join();
    pool->threads.resize(keep);
}

}  // namespace

thex_pool* pool_create_workers(unsigned workers) {
    auto* pool = new (std::nothrow) thex_pool;
    if (pool == nullptr) {
        platform::set_last_error(platform::error_out_of_memory());
        seterror(-1, "thex_pool_create");
        return nullptr;
    }
    pool->boxes.reset(new (std::nothrow) mailbox[workers]);
    try {
        if (pool->boxes != nullptr) pool->threads.reserve(workers);
    } catch (const std::exception&) {
    }
    unsigned started = 0;
    for (; started < pool->threads.capacity() && started < workers; ++started) {
        try {
            // Through a lambda of this file: a thread state over a plain
            // function pointer would be a type the shared library exports.
            pool->threads.emplace_back([pool, started] { pool_thread(pool, started); });
        } catch (const std::exception&) {  // system_error, or bad_alloc for its state
            break;
        }
    }
    // A thread that cannot start says that the address space or the
    // process's threads ran out: half of those that did start go again, so
    // that the work has room for its buffers and each thread's heap. Threads
    // that all started may have left no more room than that: half go too.
    if (started < workers && started > 1) end_threads(pool, started - started / 2);
    for (size_t n = pool->threads.size(); n > 1 && !platform::address_space_room(room_for_work(n));
         n = pool->threads.size())
        end_threads(pool, static_cast<unsigned>(n - n / 2));
    return pool;
}

void pool_set_park_hook(thex_pool* pool, const pool_hook* hook) {
    pool->before_park.store(hook, std::memory_order_release);
}

unsigned pool_workers(const thex_pool* pool) { return static_cast<unsigned>(pool->threads.size()); }

void pool_start(thex_pool* pool, void (*fn)(void*, unsigned), void* arg) {
    post(pool, pool_workers(pool), fn, arg, 0);
}

void pool_wait(thex_pool* pool) { wait_for_run(pool); }

void pool_run(thex_pool* pool, unsigned count, void (*fn)(void*, unsigned), void* arg) {
    unsigned helpers = count > 1 ? count - 1 : 0;
    if (helpers > pool_workers(pool)) helpers = pool_workers(pool);
    post(pool, helpers, fn, arg, 1);
    fn(arg, 0);
    if (helpers == 0) return;
    revoke(pool, helpers);
    wait_for_run(pool);
}

}  // namespace thex_internal

using namespace thex_internal;

thex_pool* thex_pool_create(unsigned threads) {
    if (threads == 0) threads = platform::usable_processors();
    return pool_create_workers(threads - 1);
}

void thex_pool_destroy(thex_pool* pool) {
    if (pool == nullptr) return;
    end_threads(pool, 0);
    delete pool;
}

int thex_pool_root_mem(thex_pool* pool, const void* data, uint64_t length, uint64_t result[3]) {
    return root_of_buffer(data, length, 0, pool, "thex_pool_root_mem", result);
}

int thex_pool_root_file(thex_pool* pool, const char* name, thex_job* job, uint64_t result[3]) {
    return root_of_name(name, 0, pool, job, "thex_pool_root_file", result);
}

int thex_pool_root_fd(thex_pool* pool, int fd, thex_job* job, uint64_t result[3]) {
    return root_of_fd(fd, 0, pool, job, "thex_pool_root_fd", result);
}

}  // namespace tth
