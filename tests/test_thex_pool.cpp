// The kept pool: its roots are the one-thread roots on memory, files and
// pipes, call after call on one pool, also after a failure or a stop; its
// failures are those of the roots it stands in for; a run handed to its
// threads reaches each of them once; threads that cannot start cost nothing
// but speed.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "support.h"
#include "thex.h"
#include "thex_parallel.h"
#include "thex_pool.h"
#include "thex_pool_internal.h"
#include "thex_reference.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace test_support;
using test_support::hex;
namespace internal = tth::thex_internal;

constexpr uint64_t untouched[3] = {0x1111111111111111u, 0x2222222222222222u, 0x3333333333333333u};
constexpr unsigned thread_counts[] = {1, 2, 3, 8, 64};

struct pool_deleter {
    void operator()(tth::thex_pool* pool) const { tth::thex_pool_destroy(pool); }
};
using pool_ptr = std::unique_ptr<tth::thex_pool, pool_deleter>;

pool_ptr make_pool(unsigned threads) {
    pool_ptr pool(tth::thex_pool_create(threads));
    EXPECT_NE(pool, nullptr) << threads << " threads: " << tth::errortext();
    return pool;
}

// Random bytes shared by every test, enough for the longest input.
const std::vector<uint8_t>& test_data() {
    static const std::vector<uint8_t> data = [] {
        std::mt19937_64 rng(test_seed());
        return random_bytes(rng, 3u << 20);
    }();
    return data;
}

std::string expected_root(size_t n) {
    static std::map<size_t, std::string> known;
    auto it = known.find(n);
    if (it != known.end()) return it->second;
    return known[n] = reference_root(test_data().data(), n);
}

// Lengths around every multiple m of a unit of leaves (m = 1..top): a leaf
// less, exact, a leaf more, and a short last leaf on each side.
std::vector<size_t> lengths_around(uint64_t unit_leaves, unsigned top) {
    std::vector<size_t> lengths;
    for (unsigned m = 1; m <= top; ++m) {
        const size_t at = m * unit_leaves * 1024;
        for (size_t n : {at - 1024, at - 1023, at - 1, at, at + 1, at + 1024, at + 1025}) lengths.push_back(n);
    }
    return lengths;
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

// A file of our own in the working directory, open for reading, removed at
// the end: the bytes given, or a sparse file of sparse_size bytes.
struct temp_file {
    std::string name;
    int fd = -1;

    explicit temp_file(const uint8_t* data = nullptr, size_t n = 0, uint64_t sparse_size = 0) {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && name.empty(); ++attempt) {
            const std::string candidate = "thex_pool_" + std::to_string(random());
            if (make_sparse_file(candidate, sparse_size)) name = candidate;
        }
        if (name.empty()) return;
        if (n > 0) {
            std::ofstream out(name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
            if (!out.flush()) return;
        }
        fd = open_read(name);
    }
    ~temp_file() {
        if (fd >= 0) close_fd(fd);
        if (!name.empty()) std::remove(name.c_str());
    }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
};

template <typename F>
std::string root_by(F&& f) {
    uint64_t root[3] = {untouched[0], untouched[1], untouched[2]};
    if (f(root) != 0) return std::string("failed: ") + tth::errortext();
    return hex(root);
}

void expect_failure(int rc, const uint64_t result[3], int32_t code, int32_t is_os, const char* context,
                    const std::string& what) {
    EXPECT_EQ(rc, -1) << what;
    EXPECT_EQ(tth::errstate.code, code) << what << ": " << tth::errortext();
    EXPECT_EQ(tth::errstate.is_os, is_os) << what;
    EXPECT_STREQ(tth::errstate.context, context) << what;
    EXPECT_EQ(hex(result), hex(untouched)) << what << ": result written";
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
            internal::pool_start(pool.get(), call, &s);
            internal::pool_wait(pool.get());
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
    internal::pool_start(
        pool.get(),
        [](void* arg, unsigned) {
            auto* g = static_cast<gate*>(arg);
            while (g->open.load() == 0) std::this_thread::yield();
            g->done.fetch_add(1);
        },
        &g);
    EXPECT_EQ(g.done.load(), 0);
    g.open.store(1);
    internal::pool_wait(pool.get());
    EXPECT_EQ(g.done.load(), 2);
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
        const temp_file file(data.data(), n);
        ASSERT_GE(file.fd, 0) << std::strerror(errno);
        for (size_t p = 0; p < pools.size(); ++p) {
            const std::string what = std::to_string(n) + " bytes, " + std::to_string(thread_counts[p]) + " threads";
            tth::thex_job job{};
            EXPECT_EQ(root_by([&](uint64_t r[3]) {
                          return tth::thex_pool_root_file(pools[p].get(), file.name.c_str(), &job, r);
                      }),
                      expected_root(n))
                << what;
            EXPECT_EQ(job.done.load(), n) << what;
            ASSERT_EQ(seek_fd(file.fd, 0, SEEK_SET), 0);
            EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_pool_root_fd(pools[p].get(), file.fd, nullptr, r); }),
                      expected_root(n))
                << what << ", descriptor";
            EXPECT_EQ(seek_fd(file.fd, 0, SEEK_CUR), static_cast<int64_t>(n)) << what << ": not left at the end";
        }
    }
}

TEST(PoolRoot, DescriptorIsHashedFromItsPosition) {
    const std::vector<uint8_t>& data = test_data();
    const size_t n = (2u << 20) + 333;
    const temp_file file(data.data(), n);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    const pool_ptr pool = make_pool(8);
    for (size_t at : {size_t{1}, size_t{1024}, size_t{5000}, n - 1, n, n + 10}) {
        ASSERT_EQ(seek_fd(file.fd, static_cast<int64_t>(at), SEEK_SET), static_cast<int64_t>(at));
        const size_t left = at < n ? n - at : 0;
        EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_pool_root_fd(pool.get(), file.fd, nullptr, r); }),
                  reference_root(data.data() + (at < n ? at : n), left))
            << "from " << at;
    }
}

TEST(PoolRoot, PipeIsReadInSequence) {
    const std::vector<uint8_t>& data = test_data();
    const pool_ptr pool = make_pool(8);
    for (size_t n : {size_t{0}, size_t{1}, size_t{300} * 1024 + 17}) {
        int ends[2];
        ASSERT_TRUE(make_pipe(ends)) << std::strerror(errno);
        std::thread writer([&] {
            for (size_t at = 0, piece = 1; at < n; piece = piece * 3 % 10007 + 1) {
                const size_t len = std::min(piece, n - at);
                const long w = write_fd(ends[1], data.data() + at, len);
                if (w <= 0) break;
                at += static_cast<size_t>(w);
            }
            close_fd(ends[1]);
        });
        tth::thex_job job{};
        const std::string got =
            root_by([&](uint64_t r[3]) { return tth::thex_pool_root_fd(pool.get(), ends[0], &job, r); });
        writer.join();
        close_fd(ends[0]);
        EXPECT_EQ(got, expected_root(n)) << n << " bytes";
        EXPECT_EQ(job.done.load(), n);
    }
}

// --- failures -----------------------------------------------------------------

TEST(PoolRoot, FailuresOpeningOrReading) {
    const pool_ptr pool = make_pool(4);
    struct row {
        const char* what;
        const char* name;
        int code;
        const char* context;
    };
    const row rows[] = {
        {"a missing file", "thex_pool_no_such_file", error_not_found, "open"},
#if defined(_WIN32)
        {"a directory", ".", error_access_denied, "open"},  // Windows opens none for reading
#else
        {"a directory", ".", error_is_directory, "read"},
#endif
    };
    for (const row& r : rows) {
        tth::seterror(tth::ERR_NONE, "before");
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        expect_failure(tth::thex_pool_root_file(pool.get(), r.name, nullptr, result), result, r.code, 1, r.context,
                       r.what);
    }
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    expect_failure(tth::thex_pool_root_fd(pool.get(), -1, nullptr, result), result, error_bad_descriptor, 1, "fdmode",
                   "no descriptor");
    const temp_file file(test_data().data(), 300 * 1024);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    const int write_only = open_write(file.name);
    ASSERT_GE(write_only, 0) << std::strerror(errno);
#if defined(_WIN32)
    const int write_only_read = error_access_denied;
#else
    const int write_only_read = EBADF;
#endif
    expect_failure(tth::thex_pool_root_fd(pool.get(), write_only, nullptr, result), result, write_only_read, 1, "read",
                   "write-only descriptor");
    close_fd(write_only);
}

// A size taken before the file shrank or grew: every chunk plan on every
// pool says so by its code, never with a root.
TEST(PoolRoot, FileThatChangedSizeSinceItsSizeWasTakenFails) {
    const std::vector<uint8_t>& data = test_data();
    const size_t n = 40 * 1024 + 5;
    const temp_file file(data.data(), n);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    struct row {
        const char* what;
        uint64_t start;
        uint64_t size;
    };
    const row rows[] = {
        {"shrunk by a byte", 0, n + 1},           {"shrunk by chunks", 0, n + 9 * 1024},
        {"shrunk to nothing past the start", n, 1}, {"grown by a byte", 0, n - 1},
        {"grown by chunks", 0, n - 9 * 1024},     {"grown from nothing", 0, 0},
        {"grown past a start inside", 1000, n - 1001},
    };
    for (unsigned threads : thread_counts) {
        const pool_ptr pool = make_pool(threads);
        for (const row& r : rows) {
            const std::string what = std::string(r.what) + ", " + std::to_string(threads) + " threads";
            tth::seterror(tth::ERR_NONE, "before");
            uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
            const int rc =
                internal::root_of_range(file.fd, r.start, r.size, threads, 1, pool.get(), nullptr, "test", result);
            expect_failure(rc, result, tth::ERR_CHANGED, 0, "test", what);
        }
    }
}

#if !defined(_WIN32)
// sysfs files report a size of a page and read less.
TEST(PoolRoot, FileThatReadsLessThanItsSizeFails) {
    const char* name = "/sys/devices/system/cpu/online";
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 4096) GTEST_SKIP() << name << " not here";
    const pool_ptr pool = make_pool(2);
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    expect_failure(tth::thex_pool_root_file(pool.get(), name, nullptr, result), result, tth::ERR_CHANGED, 0,
                   "thex_pool_root_file", name);
}
#endif

TEST(PoolRoot, StopRequestedBeforeTheStart) {
    const temp_file file(test_data().data(), (1u << 20) + 7);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    int ends[2];
    ASSERT_TRUE(make_pipe(ends));
    for (unsigned threads : thread_counts) {
        const pool_ptr pool = make_pool(threads);
        tth::thex_job job{};
        job.stop = 1;
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        expect_failure(tth::thex_pool_root_file(pool.get(), file.name.c_str(), &job, result), result, tth::ERR_UNKNOWN,
                       0, "thex_pool_root_file", "file, " + std::to_string(threads) + " threads");
        expect_failure(tth::thex_pool_root_fd(pool.get(), ends[0], &job, result), result, tth::ERR_UNKNOWN, 0,
                       "thex_pool_root_fd", "pipe, " + std::to_string(threads) + " threads");
        EXPECT_EQ(job.done.load(), 0u);
    }
    close_fd(ends[0]);
    close_fd(ends[1]);
}

TEST(PoolRoot, StopRequestedWhileHashing) {
    const temp_file sparse(nullptr, 0, uint64_t{1} << 40);  // 1 TiB of holes
    if (sparse.fd < 0) GTEST_SKIP() << "no sparse file here";
    for (unsigned threads : {1u, 8u}) {
        const pool_ptr pool = make_pool(threads);
        tth::thex_job job{};
        std::thread stopper([&] {
            while (job.done.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
            job.stop.store(1, std::memory_order_relaxed);
        });
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        const int rc = tth::thex_pool_root_file(pool.get(), sparse.name.c_str(), &job, result);
        stopper.join();
        expect_failure(rc, result, tth::ERR_UNKNOWN, 0, "thex_pool_root_file", std::to_string(threads) + " threads");
    }
}

// One pool for many calls: nothing of a call, a failed or stopped one
// included, is left for the next to trip over.
TEST(PoolRoot, ManyCallsOnOnePool) {
    const std::vector<uint8_t>& data = test_data();
    const pool_ptr pool = make_pool(8);
    const size_t file_size = (1u << 20) + 3000;
    const temp_file file(data.data(), file_size);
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
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(wrong.load(), 0);
}

#if !defined(_WIN32)  // setrlimit and /proc: POSIX only
// With room in the address space for a few thread stacks or none, a pool of
// eight threads has fewer of its own, and its roots are still right. The
// address space is capped in a fresh process of its own: one that has run
// threads before keeps their stacks for new ones. The sanitizers reserve
// far more address space than the cap leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool sanitized = false;
#endif

// The child's own copy of the file goes with it.
[[noreturn]] void leave(const char* file, int code) {
    std::remove(file);
    std::_Exit(code);
}

[[noreturn]] void pool_in_capped_space(rlim_t room, const char* file, size_t n, const std::string& expected) {
    unsigned long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
    const rlimit limit{cap, cap};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fprintf(stderr, "cannot cap the address space\n");
        leave(file, 3);
    }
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
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no threads run before
    const size_t n = (1u << 20) + 100;
    const temp_file file(test_data().data(), n);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    const std::string expected = expected_root(n);
    for (rlim_t room : {rlim_t{2} << 20, rlim_t{24} << 20}) {
        EXPECT_EXIT(pool_in_capped_space(room, file.name.c_str(), n, expected), ::testing::ExitedWithCode(0), "")
            << (room >> 20) << " MiB of room";
    }
}
#endif

}  // namespace
