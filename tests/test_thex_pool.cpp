// The kept pool: its roots are the one-thread roots on memory, files and
// pipes, call after call on one pool, also after a failure or a stop; its
// failures are those of the roots it stands in for; a run handed to its
// threads reaches each of them once; threads that cannot start cost nothing
// but speed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "support.h"
#include "thex.h"
#include "thex_fixtures.h"
#include "thex_parallel.h"
#include "thex_pool.h"
#include "thex_pool_internal.h"
#include "thex_reference.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

using namespace test_support;
namespace internal = tth::thex_internal;

constexpr const char* prefix = "thex_pool_";

struct pool_deleter {
    void operator()(tth::thex_pool* pool) const { tth::thex_pool_destroy(pool); }
};
using pool_ptr = std::unique_ptr<tth::thex_pool, pool_deleter>;

pool_ptr make_pool(unsigned threads) {
    pool_ptr pool(tth::thex_pool_create(threads));
    EXPECT_NE(pool, nullptr) << threads << " threads: " << tth::errortext();
    return pool;
}

// How long a wait of these tests may take: far more than any host needs, far
// less than CTest's timeout, so that a lost wake-up fails and says where.
constexpr std::chrono::seconds deadline{60};

// Polls done() until it holds or the deadline has passed; whether it holds.
// Yields at first, then sleeps, so that a wait that fails burns no core.
template <typename Done>
bool wait_until(Done done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= deadline) return done();
        if (waited < std::chrono::milliseconds(10)) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

template <typename Done>
testing::AssertionResult eventually(Done done, const std::string& what) {
    if (wait_until(done)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << what << ": still not so after " << deadline.count() << " s";
}

// For the pool's own blocking calls, which a test cannot give a deadline:
// while one watches, a call that has not returned by the deadline ends the
// test program with what it was waiting for, instead of hanging.
class watchdog {
public:
    explicit watchdog(std::string what) : what_(std::move(what)), thread_([this] { watch(); }) {}
    ~watchdog() {
        {
            const std::lock_guard<std::mutex> guard(m_);
            over_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    watchdog(const watchdog&) = delete;
    watchdog& operator=(const watchdog&) = delete;

private:
    void watch() {
        std::unique_lock<std::mutex> lock(m_);
        if (cv_.wait_for(lock, deadline, [this] { return over_; })) return;
        std::fprintf(stderr, "%s: has not returned after %lld s: a wake-up was lost\n", what_.c_str(),
                     static_cast<long long>(deadline.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }

    std::string what_;
    std::mutex m_;
    std::condition_variable cv_;
    bool over_ = false;
    std::thread thread_;  // last: it starts once the rest is there
};

// Random bytes shared by every test, enough for the longest input.
const std::vector<uint8_t>& test_data() {
    static const std::vector<uint8_t> data = seeded_bytes(3u << 20);
    return data;
}

std::string expected_root(size_t n) {
    static std::map<size_t, std::string> known;
    auto it = known.find(n);
    if (it != known.end()) return it->second;
    return known[n] = reference_root(test_data().data(), n);
}

// The lengths where the pool's plan changes: one thread or two, chunks of
// each size it picks for these thread counts, and 1 MiB chunks.
std::vector<size_t> plan_lengths() {
    std::vector<size_t> lengths{0, 1, 1023, 1024, 1025};
    for (uint64_t at : {internal::pool_bytes_per_thread, 2 * internal::pool_bytes_per_thread})
        for (uint64_t n : {at - 1, at, at + 1}) lengths.push_back(static_cast<size_t>(n));
    for (unsigned threads : thread_counts)
        for (size_t n : lengths_around(uint64_t{1} << internal::chunk_log2_for(1u << 20, threads), 2))
            lengths.push_back(n);
    for (size_t n : lengths_around(1024, 2)) lengths.push_back(n);
    return lengths;
}

// --- the pool -----------------------------------------------------------------

TEST(PoolRun, PoolsHaveTheThreadsAskedFor) {
    for (unsigned threads : thread_counts) {
        const pool_ptr pool = make_pool(threads);
        EXPECT_EQ(internal::pool_workers(pool.get()), threads - 1) << threads << " threads, the caller's among them";
    }
    const pool_ptr every = make_pool(0);
    EXPECT_EQ(internal::pool_workers(every.get()), tth::platform::usable_processors() - 1);
    for (unsigned workers : {0u, 1u, 5u}) {
        const pool_ptr own(internal::pool_create_workers(workers));
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(internal::pool_workers(own.get()), workers) << workers << " workers of its own";
    }
}

// Every run reaches every thread once, on the same thread run after run.
TEST(PoolRun, StartReachesEveryWorkerOncePerRun) {
    for (unsigned workers : {0u, 1u, 3u, 8u}) {
        const pool_ptr pool(internal::pool_create_workers(workers));
        ASSERT_NE(pool, nullptr);
        struct seen {
            std::vector<std::atomic<int>> calls;
            std::vector<std::thread::id> ids;
            std::atomic<int> out_of_range{0};
            explicit seen(unsigned n) : calls(n), ids(n) {}
        } s(workers);
        const auto call = [](void* arg, unsigned w) {
            auto* s = static_cast<seen*>(arg);
            if (w >= s->calls.size()) {
                s->out_of_range.fetch_add(1);
                return;
            }
            s->calls[w].fetch_add(1);
            if (s->ids[w] == std::thread::id()) s->ids[w] = std::this_thread::get_id();
            else if (s->ids[w] != std::this_thread::get_id()) s->out_of_range.fetch_add(1000);
        };
        constexpr int runs = 200;
        for (int run = 1; run <= runs; ++run) {
            {
                const watchdog dog(std::to_string(workers) + " workers, run " + std::to_string(run));
                internal::pool_start(pool.get(), call, &s);
                internal::pool_wait(pool.get());
            }
            for (unsigned w = 0; w < workers; ++w)
                ASSERT_EQ(s.calls[w].load(), run) << "worker " << w << " of " << workers << ", run " << run;
            // Some runs find the threads parked, some still spinning.
            if (run % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(s.out_of_range.load(), 0) << workers << " workers";
        for (unsigned w = 0; w < workers; ++w) EXPECT_NE(s.ids[w], std::this_thread::get_id()) << "worker " << w;
    }
}

// The call that waits is the one that blocks: a slow run is still going
// when pool_start has returned.
TEST(PoolRun, StartReturnsBeforeTheRunEnds) {
    const pool_ptr pool(internal::pool_create_workers(2));
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(internal::pool_workers(pool.get()), 2u);
    struct gate {
        std::atomic<int> open{0};
        std::atomic<int> done{0};
    } g;
    const watchdog dog("a run held until pool_start has returned");
    internal::pool_start(
        pool.get(),
        [](void* arg, unsigned) {
            auto* g = static_cast<gate*>(arg);
            if (wait_until([&] { return g->open.load() != 0; })) g->done.fetch_add(1);
        },
        &g);
    EXPECT_EQ(g.done.load(), 0);
    g.open.store(1);
    internal::pool_wait(pool.get());
    EXPECT_EQ(g.done.load(), 2);
}

// A run posted while a thread stands between its spin and its park is taken:
// the poster finds the thread not parked yet and wakes nobody, so the thread
// must look for a run once more after it has said that it parks.
TEST(PoolRun, RunPostedBetweenTheSpinAndTheParkIsTaken) {
    struct gap {
        std::atomic<bool> armed{false};
        std::atomic<bool> reached{false};  // the thread stands in the gap
        std::atomic<bool> posted{false};   // the run is posted: the thread may go on to park
        std::atomic<int> runs{0};
    } g;
    const internal::pool_hook hook{[](void* arg, unsigned) {
                                       auto* g = static_cast<gap*>(arg);
                                       if (!g->armed.exchange(false)) return;
                                       g->reached.store(true);
                                       wait_until([&] { return g->posted.load(); });
                                   },
                                   &g};
    // After g and hook: the thread may be in the hook until the pool is gone.
    const pool_ptr pool(internal::pool_create_workers(1));
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(internal::pool_workers(pool.get()), 1u);
    internal::pool_set_park_hook(pool.get(), &hook);
    const auto count = [](void* arg, unsigned) { static_cast<gap*>(arg)->runs.fetch_add(1); };
    {
        // Armed by the thread itself: the gap it stands in next is the one after this run.
        const watchdog dog("the run that arms the gap");
        internal::pool_start(
            pool.get(),
            [](void* arg, unsigned) {
                auto* g = static_cast<gap*>(arg);
                g->armed.store(true);
                g->runs.fetch_add(1);
            },
            &g);
        internal::pool_wait(pool.get());
    }
    ASSERT_TRUE(eventually([&] { return g.reached.load(); }, "the thread never came to park"));
    internal::pool_start(pool.get(), count, &g);
    g.posted.store(true);
    ASSERT_TRUE(eventually([&] { return g.runs.load() == 2; },
                           "a run posted between the thread's spin and its park was never taken: its wake-up "
                           "was lost"));
    const watchdog dog("the run posted in the gap");
    internal::pool_wait(pool.get());
}

// A root's run ends with the caller's share: threads that had not taken it
// up by then are let off, and none runs it after pool_run has returned.
TEST(PoolRun, RunEndsWithTheCallersShare) {
    const pool_ptr pool = make_pool(8);
    const unsigned count = internal::pool_workers(pool.get()) + 1;
    struct run_state {
        std::atomic<int> calls{0};
        std::atomic<int> bad{0};
        std::atomic<bool> over{false};
        unsigned count = 0;
    };
    std::deque<run_state> runs(3000);  // kept to the end: a late thread still finds its run
    for (size_t r = 0; r < runs.size(); ++r) {
        run_state& st = runs[r];
        st.count = count;
        const watchdog dog("pool_run " + std::to_string(r));
        internal::pool_run(
            pool.get(), count,
            [](void* arg, unsigned w) {
                auto* st = static_cast<run_state*>(arg);
                if (w == 0) return;  // the caller has nothing to do: the others are let off
                if (w >= st->count || st->over.load()) st->bad.fetch_add(1);
                st->calls.fetch_add(1);
            },
            &st);
        st.over.store(true);
        if (r % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int calls = 0;
    for (const run_state& st : runs) {
        EXPECT_EQ(st.bad.load(), 0);
        EXPECT_LE(st.calls.load(), static_cast<int>(count) - 1);
        calls += st.calls.load();
    }
    std::printf("%d of %zu posts taken up\n", calls, runs.size() * (count - 1));
}

// --- memory -------------------------------------------------------------------

TEST(PoolRoot, MemoryMatchesForEveryChunkSizeAndThreadCount) {
    const std::vector<uint8_t>& data = test_data();
    for (unsigned threads : thread_counts) {
        const pool_ptr pool = make_pool(threads);
        for (unsigned chunk_log2 : {0u, 1u, 4u}) {
            for (size_t n : lengths_around(uint64_t{1} << chunk_log2, 5)) {
                EXPECT_EQ(root_by([&](uint64_t r[3]) {
                              return internal::root_of_memory(data.data(), n, threads, chunk_log2, pool.get(), "test", r);
                          }),
                          expected_root(n))
                    << n << " bytes, chunks of 2^" << chunk_log2 << " leaves, " << threads << " threads";
            }
        }
        for (size_t n : plan_lengths()) {
            EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_pool_root_mem(pool.get(), data.data(), n, r); }),
                      expected_root(n))
                << n << " bytes, " << threads << " threads";
        }
    }
}

// With the threads already there, a 1 MiB input is worth sharing out over
// every one of fifteen.
TEST(PoolRoot, OneMibIsSharedOverFifteenThreads) {
    const unsigned threads = internal::pool_threads_for(1u << 20, 15);
    EXPECT_EQ(threads, 15u);
    const uint64_t chunks = (uint64_t{1} << 10) >> internal::chunk_log2_for(1u << 20, threads);
    EXPECT_GE(chunks, 15u);
    EXPECT_EQ(internal::pool_threads_for(internal::pool_bytes_per_thread * 2 - 1, 15), 1u);
}

TEST(PoolRoot, MemoryRefusesMoreThan2To42Leaves) {
    const pool_ptr pool = make_pool(3);
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    const uint8_t byte = 0;
    expect_failure(tth::thex_pool_root_mem(pool.get(), &byte, internal::max_length + 1, result), result,
                   tth::ERR_UNKNOWN, 0, "thex_pool_root_mem", "2^42 leaves");
    EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_pool_root_mem(pool.get(), nullptr, 0, r); }),
              expected_root(0));
}

// --- files --------------------------------------------------------------------

TEST(PoolRoot, FileByNameAndDescriptorMatchAndCountTheBytesDone) {
    const std::vector<uint8_t>& data = test_data();
    std::vector<pool_ptr> pools;
    for (unsigned threads : thread_counts) pools.push_back(make_pool(threads));
    for (size_t n : plan_lengths()) {
        const temp_file file(prefix, data.data(), n);
        ASSERT_GE(file.fd, 0) << std::strerror(errno);
        for (size_t p = 0; p < pools.size(); ++p) {
            const std::string what = std::to_string(n) + " bytes, " + std::to_string(thread_counts[p]) + " threads";
            tth::thex_pool* pool = pools[p].get();
            ASSERT_NO_FATAL_FAILURE(expect_file_roots(
                file, n, expected_root(n), what,
                [&](const char* name, tth::thex_job* job, uint64_t r[3]) {
                    return tth::thex_pool_root_file(pool, name, job, r);
                },
                [&](int fd, uint64_t r[3]) { return tth::thex_pool_root_fd(pool, fd, nullptr, r); }));
        }
    }
}

TEST(PoolRoot, DescriptorIsHashedFromItsPosition) {
    const pool_ptr pool = make_pool(8);
    expect_hashed_from_position(prefix, test_data(), [&](int fd, uint64_t r[3]) {
        return tth::thex_pool_root_fd(pool.get(), fd, nullptr, r);
    });
}

TEST(PoolRoot, PipeIsReadInSequence) {
    const std::vector<uint8_t>& data = test_data();
    const pool_ptr pool = make_pool(8);
    for (size_t n : {size_t{0}, size_t{1}, size_t{300} * 1024 + 17}) {
        ASSERT_NO_FATAL_FAILURE(
            expect_pipe_root(data.data(), n, expected_root(n), [&](int fd, tth::thex_job* job, uint64_t r[3]) {
                return tth::thex_pool_root_fd(pool.get(), fd, job, r);
            }));
    }
}

// --- failures -----------------------------------------------------------------

TEST(PoolRoot, FailuresOpeningOrReading) {
    const pool_ptr pool = make_pool(4);
    expect_open_failures(
        prefix,
        [&](const char* name, uint64_t r[3]) { return tth::thex_pool_root_file(pool.get(), name, nullptr, r); },
        [&](int fd, uint64_t r[3]) { return tth::thex_pool_root_fd(pool.get(), fd, nullptr, r); });
    const temp_file file(prefix, test_data().data(), 300 * 1024);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    const int write_only = open_write(file.name);
    ASSERT_GE(write_only, 0) << std::strerror(errno);
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    expect_failure(tth::thex_pool_root_fd(pool.get(), write_only, nullptr, result), result, write_only_read, 1, "read",
                   "write-only descriptor");
    close_fd(write_only);
}

// A size taken before the file shrank or grew: every chunk plan on every
// pool says so by its code, never with a root.
TEST(PoolRoot, FileThatChangedSizeSinceItsSizeWasTakenFails) {
    std::map<unsigned, pool_ptr> pools;
    for (unsigned threads : thread_counts) pools[threads] = make_pool(threads);
    expect_changed_sizes_fail(prefix, test_data(),
                              [&](unsigned threads, int fd, uint64_t start, uint64_t size, uint64_t r[3]) {
                                  return internal::root_of_range(fd, start, size, threads, 1, pools[threads].get(),
                                                                 nullptr, "test", r);
                              });
}

#if !defined(_WIN32)
// sysfs files report a size of a page and read less.
TEST(PoolRoot, FileThatReadsLessThanItsSizeFails) {
    const char* name = short_reading_file();
    if (name == nullptr) GTEST_SKIP() << "no sysfs file here that reads less than its size";
    const pool_ptr pool = make_pool(2);
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    expect_failure(tth::thex_pool_root_file(pool.get(), name, nullptr, result), result, tth::ERR_CHANGED, 0,
                   "thex_pool_root_file", name);
}
#endif

TEST(PoolRoot, StopRequestedBeforeTheStart) {
    const temp_file file(prefix, test_data().data(), (1u << 20) + 7);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    int ends[2];
    ASSERT_TRUE(make_pipe(ends));
    for (unsigned threads : thread_counts) {
        const pool_ptr pool = make_pool(threads);
        expect_stopped_before_the_start(
            file, ends[0], threads, "thex_pool_root_file", "thex_pool_root_fd",
            [&](const char* name, tth::thex_job* job, uint64_t r[3]) {
                return tth::thex_pool_root_file(pool.get(), name, job, r);
            },
            [&](int fd, tth::thex_job* job, uint64_t r[3]) { return tth::thex_pool_root_fd(pool.get(), fd, job, r); });
    }
    close_fd(ends[0]);
    close_fd(ends[1]);
}

TEST(PoolRoot, StopRequestedWhileHashing) {
    const temp_file sparse(prefix, nullptr, 0, uint64_t{1} << 40);  // 1 TiB of holes
    if (sparse.fd < 0) GTEST_SKIP() << "no sparse file here";
    for (unsigned threads : {1u, 8u}) {
        const pool_ptr pool = make_pool(threads);
        expect_stopped_while_hashing("thex_pool_root_file", std::to_string(threads) + " threads",
                                     [&](tth::thex_job* job, uint64_t r[3]) {
                                         return tth::thex_pool_root_file(pool.get(), sparse.name.c_str(), job, r);
                                     });
    }
}

// One pool for many calls: nothing of a call, a failed or stopped one
// included, is left for the next to trip over.
TEST(PoolRoot, ManyCallsOnOnePool) {
    const std::vector<uint8_t>& data = test_data();
    const pool_ptr pool = make_pool(8);
    const size_t file_size = (1u << 20) + 3000;
    const temp_file file(prefix, data.data(), file_size);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    std::mt19937_64 rng(test_seed());
    for (int call = 0; call < 300; ++call) {
        const std::string what = "call " + std::to_string(call);
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        switch (call % 5) {
        case 0: {
            const size_t n = rng() % (1u << 20);
            EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_pool_root_mem(pool.get(), data.data(), n, r); }),
                      expected_root(n))
                << what << ", " << n << " bytes";
            break;
        }
        case 1:
            EXPECT_EQ(root_by([&](uint64_t r[3]) {
                          return tth::thex_pool_root_file(pool.get(), file.name.c_str(), nullptr, r);
                      }),
                      expected_root(file_size))
                << what;
            break;
        case 2:
            expect_failure(internal::root_of_range(file.fd, 0, file_size + 1, 8, 2, pool.get(), nullptr, "test", result),
                           result, tth::ERR_CHANGED, 0, "test", what);
            break;
        case 3: {
            tth::thex_job job{};
            job.stop = 1;
            expect_failure(tth::thex_pool_root_file(pool.get(), file.name.c_str(), &job, result), result,
                           tth::ERR_UNKNOWN, 0, "thex_pool_root_file", what);
            break;
        }
        default:
            // Sometimes the threads have parked by the next call.
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_pool_root_mem(pool.get(), data.data(), 3u << 20, r); }),
                      expected_root(3u << 20))
                << what;
        }
    }
}

// Pools are independent: two callers, a pool each, at the same time.
TEST(PoolRoot, TwoPoolsAtOnce) {
    const std::vector<uint8_t>& data = test_data();
    const std::string expected = expected_root(data.size());
    std::atomic<int> wrong{0};
    auto caller = [&] {
        const pool_ptr pool(tth::thex_pool_create(4));
        for (int i = 0; i < 20 && pool != nullptr; ++i) {
            uint64_t r[3];
            if (tth::thex_pool_root_mem(pool.get(), data.data(), data.size(), r) != 0 || hex(r) != expected) ++wrong;
        }
        if (pool == nullptr) ++wrong;
    };
    const watchdog dog("two pools at once");
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

#if !defined(_WIN32)  // setrlimit and /proc: POSIX only
// With room in the address space for a few thread stacks or none, or for
// all of them and little more, a pool of eight threads has fewer of its
// own, and its roots are still right. The
// address space is capped in a fresh process of its own: one that has run
// threads before keeps their stacks for new ones. The sanitizers reserve
// far more address space than the cap leaves.

// The child's own copy of the file goes with it.
[[noreturn]] void leave(const char* file, int code) {
    std::remove(file);
    std::_Exit(code);
}

[[noreturn]] void pool_in_capped_space(rlim_t room, const char* file, size_t n, const std::string& expected) {
    if (!cap_address_space(room)) leave(file, 3);
    tth::thex_pool* pool = tth::thex_pool_create(8);
    if (pool == nullptr) leave(file, 4);
    if (internal::pool_workers(pool) >= 7) {
        std::fprintf(stderr, "every thread started: the fixture shows nothing\n");
        leave(file, 2);
    }
    uint64_t mem[3];
    uint64_t disk[3];
    const bool ok = tth::thex_pool_root_mem(pool, test_data().data(), n, mem) == 0 && hex(mem) == expected &&
                    tth::thex_pool_root_file(pool, file, nullptr, disk) == 0 && hex(disk) == expected;
    tth::thex_pool_destroy(pool);
    leave(file, ok ? 0 : 1);
}

TEST(PoolRoot, ThreadsThatCannotStartLeaveTheirShareToTheOthers) {
    if (sanitized) GTEST_SKIP() << "the sanitizers need far more address space than the cap leaves";
    if (!address_space_cap_holds()) GTEST_SKIP() << "RLIMIT_AS does not hold here (qemu-user keeps no cap)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no threads run before
    const size_t n = (1u << 20) + 100;
    const temp_file file(prefix, test_data().data(), n);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    const std::string expected = expected_root(n);
    // Room for the stacks of all seven threads and little more: they all
    // start, and leave the work none.
    rlim_t stack = 8u << 20;
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        if (pthread_attr_getstacksize(&attr, &size) == 0 && size != 0) stack = size;
        pthread_attr_destroy(&attr);
    }
    for (rlim_t room : {rlim_t{2} << 20, rlim_t{24} << 20, 7 * (stack + 4096) + (rlim_t{2} << 20)}) {
        EXPECT_EXIT(pool_in_capped_space(room, file.name.c_str(), n, expected), ::testing::ExitedWithCode(0), "")
            << (room >> 20) << " MiB of room";
    }
}
#endif

}  // namespace
