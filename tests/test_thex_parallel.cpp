// The parallel roots: every plan of chunks and threads gives the one-thread
// root, on memory, files and pipes; a file that changes size, a stop request
// and the other failures give -1 and leave the result alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "errors.h"
#include "rofile.h"
#include "support.h"
#include "thex.h"
#include "thex_parallel.h"
#include "thex_reference.h"
#include "tiger.h"
#include "tiger_lanes.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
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

// Both references for a length: the level-by-level tree and the one-thread
// thex_tiger_root through a memory handle. They must agree before anything
// is compared with them.
std::string expected_root(const std::vector<uint8_t>& data, size_t n) {
    static std::map<size_t, std::string> known;  // one data buffer per program
    auto it = known.find(n);
    if (it != known.end()) return it->second;
    const std::string level = test_support::reference_root(data.data(), n);
    tth::rofile* handle = tth::rofopen_mem(data.data(), static_cast<uint32_t>(n));
    uint64_t root[3];
    const bool ok = handle != nullptr && tth::thex_tiger_root(handle, root) == 0;
    if (handle != nullptr) tth::rofclose(handle);
    EXPECT_TRUE(ok);
    EXPECT_EQ(hex(root), level) << n << " bytes: thex_tiger_root and the level-by-level tree differ";
    return known[n] = level;
}

// Random bytes shared by every test, enough for the longest input.
const std::vector<uint8_t>& test_data() {
    static const std::vector<uint8_t> data = [] {
        std::mt19937_64 rng(test_support::test_seed());
        return test_support::random_bytes(rng, 5u << 20);
    }();
    return data;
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

std::string error_text() { return tth::errortext(); }

// A file of our own in the working directory, open for reading, removed at
// the end: the bytes given, or a sparse file of sparse_size bytes.
struct temp_file {
    std::string name;
    int fd = -1;

    explicit temp_file(const uint8_t* data = nullptr, size_t n = 0, uint64_t sparse_size = 0) {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && name.empty(); ++attempt) {
            const std::string candidate = "thex_parallel_" + std::to_string(random());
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

// A root computed by f(result), or the error it gave.
template <typename F>
std::string root_by(F&& f) {
    uint64_t root[3] = {untouched[0], untouched[1], untouched[2]};
    if (f(root) != 0) return "failed: " + error_text();
    return hex(root);
}

void expect_failure(int rc, const uint64_t result[3], int32_t code, int32_t is_os, const char* context,
                    const std::string& what) {
    EXPECT_EQ(rc, -1) << what;
    EXPECT_EQ(tth::errstate.code, code) << what << ": " << error_text();
    EXPECT_EQ(tth::errstate.is_os, is_os) << what;
    EXPECT_STREQ(tth::errstate.context, context) << what;
    EXPECT_EQ(hex(result), hex(untouched)) << what << ": result written";
}

// --- one buffer ---------------------------------------------------------------

// Leaves go through the lanes in groups of tiger_lanes, and blocks of
// 2^block_log2 leaves level by level; counts around every group, every
// power of two and the first blocks, with full and short last leaves.
TEST(SubtreeRoot, MatchesTheReferenceAroundGroupsBlocksAndPowersOfTwo) {
    const std::vector<uint8_t>& data = test_data();
    std::vector<size_t> lengths{0, 1, 1023, 1024};
    for (size_t leaves = 1; leaves <= 4 * tth::tiger_lanes + 1; ++leaves)
        for (size_t n : {leaves * 1024 - 1, leaves * 1024, leaves * 1024 + 1}) lengths.push_back(n);
    for (unsigned k = 2; k <= 11; ++k)
        for (size_t n : lengths_around(uint64_t{1} << k, 1)) lengths.push_back(n);
    for (size_t n : lengths_around(uint64_t{1} << internal::block_log2, 5)) lengths.push_back(n);
    for (size_t n : lengths) {
        uint64_t root[3];
        internal::subtree_root(data.data(), n, root);
        EXPECT_EQ(hex(root), expected_root(data, n)) << n << " bytes";
    }
}

// --- memory -------------------------------------------------------------------

TEST(ParallelRoot, MemoryMatchesForEveryChunkSizeAndThreadCount) {
    const std::vector<uint8_t>& data = test_data();
    for (unsigned chunk_log2 : {0u, 1u, 2u, 4u}) {
        for (size_t n : lengths_around(uint64_t{1} << chunk_log2, 5)) {
            const std::string expected = expected_root(data, n);
            for (unsigned threads : thread_counts) {
                EXPECT_EQ(root_by([&](uint64_t r[3]) {
                              return internal::root_of_memory(data.data(), n, threads, chunk_log2, nullptr, "test", r);
                          }),
                          expected)
                    << n << " bytes, chunks of 2^" << chunk_log2 << " leaves, " << threads << " threads";
            }
        }
    }
}

// The plan the public function makes: one thread below the threshold, and
// chunks that shrink for inputs with too few of them to share.
TEST(ParallelRoot, MemoryMatchesAroundThePlansBoundaries) {
    const std::vector<uint8_t>& data = test_data();
    std::vector<size_t> lengths{0, 1, 1024, 1025, internal::parallel_threshold - 1, internal::parallel_threshold,
                                internal::parallel_threshold + 1};
    for (size_t n : lengths_around(1024, 4)) lengths.push_back(n);  // 1 MiB chunks
    for (unsigned threads : {0u, 1u, 2u, 3u, 8u, 64u}) {
        const unsigned workers = internal::threads_for(4u << 20, threads);
        for (size_t n : lengths_around(uint64_t{1} << internal::chunk_log2_for(4u << 20, workers), 3))
            lengths.push_back(n);
    }
    for (size_t n : lengths) {
        const std::string expected = expected_root(data, n);
        for (unsigned threads : {0u, 1u, 2u, 3u, 8u, 64u}) {
            EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_mem(data.data(), n, threads, r); }),
                      expected)
                << n << " bytes, " << threads << " threads";
        }
    }
}

// Chunk roots are folded a window of chunks at a time: one-leaf chunks
// around the end of the first window, on memory and on a file.
TEST(ParallelRoot, MatchesAcrossWindowsOfChunks) {
    const std::vector<uint8_t>& data = test_data();
    for (size_t n : lengths_around(internal::window_chunks, 1)) {
        const std::string expected = expected_root(data, n);
        const temp_file file(data.data(), n);
        ASSERT_GE(file.fd, 0) << std::strerror(errno);
        for (unsigned threads : {1u, 3u, 8u}) {
            EXPECT_EQ(root_by([&](uint64_t r[3]) { return internal::root_of_memory(data.data(), n, threads, 0, nullptr, "test", r); }),
                      expected)
                << n << " bytes in memory, " << threads << " threads";
            EXPECT_EQ(root_by([&](uint64_t r[3]) {
                          return internal::root_of_range(file.fd, 0, n, threads, 0, nullptr, nullptr, "test", r);
                      }),
                      expected)
                << n << " bytes from a file, " << threads << " threads";
        }
    }
}

TEST(ParallelRoot, MemoryNeedsNoDataForAnEmptyInput) {
    EXPECT_EQ(root_by([](uint64_t r[3]) { return tth::thex_tiger_root_mem(nullptr, 0, 8, r); }),
              expected_root(test_data(), 0));
}

TEST(ParallelRoot, MemoryRefusesMoreThan2To42Leaves) {
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    const uint8_t byte = 0;
    const int rc = tth::thex_tiger_root_mem(&byte, internal::max_length + 1, 1, result);
    expect_failure(rc, result, tth::ERR_UNKNOWN, 0, "thex_tiger_root_mem", "2^42 leaves");
}

// --- files --------------------------------------------------------------------

TEST(ParallelRoot, FileMatchesForEveryChunkSizeAndThreadCount) {
    const std::vector<uint8_t>& data = test_data();
    for (unsigned chunk_log2 : {0u, 1u, 3u}) {
        for (size_t n : lengths_around(uint64_t{1} << chunk_log2, 4)) {
            const temp_file file(data.data(), n);
            ASSERT_GE(file.fd, 0) << std::strerror(errno);
            const std::string expected = expected_root(data, n);
            for (unsigned threads : thread_counts) {
                EXPECT_EQ(root_by([&](uint64_t r[3]) {
                              return internal::root_of_range(file.fd, 0, n, threads, chunk_log2, nullptr, nullptr, "test", r);
                          }),
                          expected)
                    << n << " bytes, chunks of 2^" << chunk_log2 << " leaves, " << threads << " threads";
            }
        }
    }
}

TEST(ParallelRoot, FileByNameAndDescriptorMatchAndCountTheBytesDone) {
    const std::vector<uint8_t>& data = test_data();
    std::vector<size_t> lengths{0, 1, 1025, internal::parallel_threshold + 1};
    for (size_t n : lengths_around(1024, 2)) lengths.push_back(n);
    for (size_t n : lengths) {
        const temp_file file(data.data(), n);
        ASSERT_GE(file.fd, 0) << std::strerror(errno);
        const std::string expected = expected_root(data, n);
        for (unsigned threads : {0u, 1u, 2u, 3u, 8u, 64u}) {
            const std::string what = std::to_string(n) + " bytes, " + std::to_string(threads) + " threads";
            tth::thex_job job{};
            EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_file(file.name.c_str(), threads, &job, r); }),
                      expected)
                << what;
            EXPECT_EQ(job.done.load(), n) << what;
            ASSERT_EQ(seek_fd(file.fd, 0, SEEK_SET), 0);
            EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_fd(file.fd, threads, nullptr, r); }),
                      expected)
                << what << ", descriptor";
            EXPECT_EQ(seek_fd(file.fd, 0, SEEK_CUR), static_cast<int64_t>(n)) << what << ": not left at the end";
        }
    }
}

// Like rofopen_fd, the descriptor is read from where it stands, leaf
// boundaries counted from there.
TEST(ParallelRoot, DescriptorIsHashedFromItsPosition) {
    const std::vector<uint8_t>& data = test_data();
    const size_t n = (2u << 20) + 333;
    const temp_file file(data.data(), n);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    for (size_t at : {size_t{1}, size_t{1024}, size_t{5000}, n - 1, n, n + 10}) {
        ASSERT_EQ(seek_fd(file.fd, static_cast<int64_t>(at), SEEK_SET), static_cast<int64_t>(at));
        const size_t left = at < n ? n - at : 0;
        const std::string expected = test_support::reference_root(data.data() + (at < n ? at : n), left);
        EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_fd(file.fd, 8, nullptr, r); }), expected)
            << "from " << at;
    }
}

// A pipe is read in sequence, however its writer cuts the data.
TEST(ParallelRoot, PipeIsReadInSequence) {
    const std::vector<uint8_t>& data = test_data();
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
            root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_fd(ends[0], 8, &job, r); });
        writer.join();
        close_fd(ends[0]);
        EXPECT_EQ(got, expected_root(data, n)) << n << " bytes";
        EXPECT_EQ(job.done.load(), n);
    }
}

#if !defined(_WIN32)
// /proc reports a size of 0 for files that read more: they are read in
// sequence like a pipe.
TEST(ParallelRoot, FileOfSizeZeroThatReadsMoreIsReadInSequence) {
    const char* name = "/proc/self/cmdline";
    tth::rofile* handle = tth::rofopen_sysfile(name);
    if (handle == nullptr) GTEST_SKIP() << name << ": " << error_text();
    uint64_t root[3];
    ASSERT_EQ(tth::thex_tiger_root(handle, root), 0);
    tth::rofclose(handle);
    EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_file(name, 4, nullptr, r); }), hex(root));
}
#endif

// --- failures -----------------------------------------------------------------

TEST(ParallelRoot, FailuresOpeningOrReading) {
    struct row {
        const char* what;
        const char* name;
        int code;
        const char* context;
    };
    const row rows[] = {
        {"a missing file", "thex_parallel_no_such_file", error_not_found, "open"},
#if defined(_WIN32)
        {"a directory", ".", error_access_denied, "open"},  // Windows opens none for reading
#else
        {"a directory", ".", error_is_directory, "read"},
#endif
    };
    for (const row& r : rows) {
        tth::seterror(tth::ERR_NONE, "before");
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        const int rc = tth::thex_tiger_root_file(r.name, 4, nullptr, result);
        expect_failure(rc, result, r.code, 1, r.context, r.what);
    }
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    expect_failure(tth::thex_tiger_root_fd(-1, 4, nullptr, result), result, error_bad_descriptor, 1, "fdmode",
                   "no descriptor");
    // A regular file with a size, open for writing only: the positional reads fail.
    const std::vector<uint8_t>& data = test_data();
    const temp_file file(data.data(), 300 * 1024);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    const int write_only = open_write(file.name);
    ASSERT_GE(write_only, 0) << std::strerror(errno);
#if defined(_WIN32)
    const int write_only_read = error_access_denied;
#else
    const int write_only_read = EBADF;
#endif
    for (unsigned threads : thread_counts) {
        expect_failure(tth::thex_tiger_root_fd(write_only, threads, nullptr, result), result, write_only_read, 1,
                       "read", "write-only descriptor, " + std::to_string(threads) + " threads");
    }
    close_fd(write_only);
}

// The size taken at the start is what the chunks are cut from. Handing the
// chunk reader a size that is no longer the file's is the file changing
// between the size check and the reads: shrunk, a read meets the end early;
// grown, a byte lies past the end. Either is an error, never a root, and
// says so by its code.
TEST(ParallelRoot, FileThatChangedSizeSinceItsSizeWasTakenFails) {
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
        {"shrunk by a byte", 0, n + 1},
        {"shrunk by chunks", 0, n + 9 * 1024},
        {"shrunk to nothing past the start", n, 1},
        {"grown by a byte", 0, n - 1},
        {"grown by chunks", 0, n - 9 * 1024},
        {"grown from nothing", 0, 0},
        {"grown past a start inside", 1000, n - 1001},
    };
    for (const row& r : rows) {
        for (unsigned threads : thread_counts) {
            const std::string what = std::string(r.what) + ", " + std::to_string(threads) + " threads";
            tth::seterror(tth::ERR_NONE, "before");
            uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
            const int rc = internal::root_of_range(file.fd, r.start, r.size, threads, 1, nullptr, nullptr, "test", result);
            expect_failure(rc, result, tth::ERR_CHANGED, 0, "test", what);
        }
    }
}

#if !defined(_WIN32)
// sysfs files report a size of a page and read less: the kernel's own file
// that shrinks between the size check and the reads.
TEST(ParallelRoot, FileThatReadsLessThanItsSizeFails) {
    const char* name = "/sys/devices/system/cpu/online";
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 4096) GTEST_SKIP() << name << " not here";
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    const int rc = tth::thex_tiger_root_file(name, 2, nullptr, result);
    expect_failure(rc, result, tth::ERR_CHANGED, 0, "thex_tiger_root_file", name);
}
#endif

TEST(ParallelRoot, StopRequestedBeforeTheStart) {
    const std::vector<uint8_t>& data = test_data();
    const size_t n = (1u << 20) + 7;
    const temp_file file(data.data(), n);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    int ends[2];
    ASSERT_TRUE(make_pipe(ends));
    for (unsigned threads : thread_counts) {
        tth::thex_job job{};
        job.stop = 1;
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        expect_failure(tth::thex_tiger_root_file(file.name.c_str(), threads, &job, result), result, tth::ERR_UNKNOWN,
                       0, "thex_tiger_root_file", "file, " + std::to_string(threads) + " threads");
        expect_failure(tth::thex_tiger_root_fd(ends[0], threads, &job, result), result, tth::ERR_UNKNOWN, 0,
                       "thex_tiger_root_fd", "pipe, " + std::to_string(threads) + " threads");
        EXPECT_EQ(job.done.load(), 0u);
    }
    close_fd(ends[0]);
    close_fd(ends[1]);
}

// Inputs that would take minutes or never end: the stop, asked for once some
// bytes are done, is the only way the call returns -1 soon.
TEST(ParallelRoot, StopRequestedWhileHashing) {
    const temp_file sparse(nullptr, 0, uint64_t{1} << 40);  // 1 TiB of holes
    const bool have_sparse = sparse.fd >= 0;
    struct row {
        const char* what;
        const char* name;
        unsigned threads;
    };
    const row rows[] = {
#if !defined(_WIN32)
        {"/dev/zero, in sequence", "/dev/zero", 8},  // Windows has no endless device
#endif
        {"1 TiB sparse file, one thread", sparse.name.c_str(), 1},
        {"1 TiB sparse file, eight threads", sparse.name.c_str(), 8},
    };
    for (const row& r : rows) {
        if (r.name == sparse.name.c_str() && !have_sparse) continue;
        tth::thex_job job{};
        std::thread stopper([&] {
            while (job.done.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
            job.stop.store(1, std::memory_order_relaxed);
        });
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        const int rc = tth::thex_tiger_root_file(r.name, r.threads, &job, result);
        stopper.join();
        expect_failure(rc, result, tth::ERR_UNKNOWN, 0, "thex_tiger_root_file", r.what);
    }
}

#if !defined(_WIN32)  // setrlimit and /proc: POSIX only
// With no room left in the address space for a thread's stack, no thread
// starts: the calling thread hashes every chunk itself. The address space is
// capped just above what is in use, in a fresh process of its own: one that
// has run threads before keeps their stacks for new ones. The sanitizers
// reserve far more address space than the cap leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool sanitized = false;
#endif

[[noreturn]] void hash_without_room_for_threads(const uint8_t* data, size_t n, const uint64_t expected[3]) {
    unsigned long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2u << 20);
    const rlimit limit{cap, cap};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fprintf(stderr, "cannot cap the address space\n");
        std::_Exit(3);
    }
    try {
        std::thread probe([] {});
        probe.join();
        std::fprintf(stderr, "a thread still starts: the fixture shows nothing\n");
        std::_Exit(2);
    } catch (const std::exception&) {
    }
    uint64_t root[3];
    const int rc = internal::root_of_memory(data, n, 8, 4, nullptr, "test", root);
    std::_Exit(rc == 0 && std::memcmp(root, expected, sizeof root) == 0 ? 0 : 1);
}

TEST(ParallelRoot, ThreadsThatCannotStartLeaveTheirChunksToTheCaller) {
    if (sanitized) GTEST_SKIP() << "the sanitizers need far more address space than the cap leaves";
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no threads run before
    const std::vector<uint8_t>& data = test_data();
    const size_t n = (1u << 20) + 100;
    uint64_t expected[3];
    internal::subtree_root(data.data(), n, expected);
    EXPECT_EXIT(hash_without_room_for_threads(data.data(), n, expected), ::testing::ExitedWithCode(0), "");
}
#endif

// --- past 4 GiB ---------------------------------------------------------------

// 4 GiB of zeros (2^22 leaves) and then tail: the root is the node of the
// zeros' subtree, folded from one leaf by doubling, and the tail's root.
std::string root_after_4_gib_of_zeros(const std::vector<uint8_t>& tail) {
    uint64_t h[3];
    const std::vector<uint8_t> leaf(1024, 0);
    tth::tiger_bp(0x00, leaf.data(), 1024, h);
    uint8_t node[48];
    for (int level = 0; level < 22; ++level) {
        tth::hash_to_bytes(h, node);
        tth::hash_to_bytes(h, node + 24);
        tth::tiger_bp(0x01, node, 48, h);
    }
    tth::hash_to_bytes(h, node);
    const std::string tail_root = test_support::reference_root(tail.data(), tail.size());
    for (int i = 0; i < 24; ++i) node[24 + i] = static_cast<uint8_t>(std::stoi(tail_root.substr(2 * i, 2), nullptr, 16));
    tth::tiger_bp(0x01, node, 48, h);
    return hex(h);
}

// Offsets past 32 bits, also in the 32-bit build: a truncated offset would
// read the zeros at the start instead of the tail.
TEST(ParallelRoot, FilePast4GiB) {
    const std::vector<uint8_t> tail(test_data().begin(), test_data().begin() + 5000);
    const temp_file file;
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    const int64_t at = int64_t{1} << 32;
    const int w = open_write(file.name);
    ASSERT_GE(w, 0);
    const bool written = seek_fd(w, at, SEEK_SET) == at &&
                         write_fd(w, tail.data(), tail.size()) == static_cast<long>(tail.size());
    close_fd(w);
    if (!written) GTEST_SKIP() << "no sparse file past 4 GiB here: " << std::strerror(errno);
    tth::thex_job job{};
    EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_file(file.name.c_str(), 0, &job, r); }),
              root_after_4_gib_of_zeros(tail));
    EXPECT_EQ(job.done.load(), (uint64_t{1} << 32) + tail.size());
}

#if !defined(_WIN32)
// (The Windows build is a 32-bit one.)
TEST(ParallelRoot, MemoryPast4GiB) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "no 4 GiB buffer in a 32-bit process";
    const std::vector<uint8_t> tail(test_data().begin(), test_data().begin() + 5000);
    const auto gib4 = static_cast<size_t>(uint64_t{1} << 32);  // reached only where it fits
    const size_t n = gib4 + tail.size();
    // Untouched anonymous pages all read as the one zero page: no 4 GiB of memory.
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "no 4 GiB of address space: " << std::strerror(errno);
    auto* bytes = static_cast<uint8_t*>(p);
    std::memcpy(bytes + gib4, tail.data(), tail.size());
    EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_mem(bytes, n, 0, r); }),
              root_after_4_gib_of_zeros(tail));
    munmap(p, n);
}
#endif

}  // namespace
