// The parallel roots: every plan of chunks and threads gives the one-thread
// root, on memory, files and pipes; a file that changes size, a stop request
// and the other failures give -1 and leave the result alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "errors.h"
#include "rofile.h"
#include "support.h"
#include "thex.h"
#include "thex_fixtures.h"
#include "thex_parallel.h"
#include "thex_reference.h"
#include "tiger.h"
#include "tiger_lanes.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#endif

namespace {

using namespace test_support;
namespace internal = tth::thex_internal;

constexpr const char* prefix = "thex_parallel_";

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
    static const std::vector<uint8_t> data = seeded_bytes(5u << 20);
    return data;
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
        const temp_file file(prefix, data.data(), n);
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
            const temp_file file(prefix, data.data(), n);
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
        const temp_file file(prefix, data.data(), n);
        ASSERT_GE(file.fd, 0) << std::strerror(errno);
        const std::string expected = expected_root(data, n);
        for (unsigned threads : {0u, 1u, 2u, 3u, 8u, 64u}) {
            const std::string what = std::to_string(n) + " bytes, " + std::to_string(threads) + " threads";
            ASSERT_NO_FATAL_FAILURE(expect_file_roots(
                file, n, expected, what,
                [&](const char* name, tth::thex_job* job, uint64_t r[3]) {
                    return tth::thex_tiger_root_file(name, threads, job, r);
                },
                [&](int fd, uint64_t r[3]) { return tth::thex_tiger_root_fd(fd, threads, nullptr, r); }));
        }
    }
}

// Like rofopen_fd, the descriptor is read from where it stands, leaf
// boundaries counted from there.
TEST(ParallelRoot, DescriptorIsHashedFromItsPosition) {
    expect_hashed_from_position(prefix, test_data(), [](int fd, uint64_t r[3]) {
        return tth::thex_tiger_root_fd(fd, 8, nullptr, r);
    });
}

// A pipe is read in sequence, however its writer cuts the data.
TEST(ParallelRoot, PipeIsReadInSequence) {
    const std::vector<uint8_t>& data = test_data();
    for (size_t n : {size_t{0}, size_t{1}, size_t{300} * 1024 + 17}) {
        ASSERT_NO_FATAL_FAILURE(
            expect_pipe_root(data.data(), n, expected_root(data, n), [](int fd, tth::thex_job* job, uint64_t r[3]) {
                return tth::thex_tiger_root_fd(fd, 8, job, r);
            }));
    }
}

#if !defined(_WIN32)
// /proc reports a size of 0 for files that read more: they are read in
// sequence like a pipe.
TEST(ParallelRoot, FileOfSizeZeroThatReadsMoreIsReadInSequence) {
    const char* name = "/proc/self/cmdline";
    tth::rofile* handle = tth::rofopen_sysfile(name);
    if (handle == nullptr) GTEST_SKIP() << name << ": " << tth::errortext();
    uint64_t root[3];
    ASSERT_EQ(tth::thex_tiger_root(handle, root), 0);
    tth::rofclose(handle);
    EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_file(name, 4, nullptr, r); }), hex(root));
}
#endif

// --- failures -----------------------------------------------------------------

TEST(ParallelRoot, FailuresOpeningOrReading) {
    expect_open_failures(
        prefix, [](const char* name, uint64_t r[3]) { return tth::thex_tiger_root_file(name, 4, nullptr, r); },
        [](int fd, uint64_t r[3]) { return tth::thex_tiger_root_fd(fd, 4, nullptr, r); });
    // A regular file with a size, open for writing only: the positional reads fail.
    const std::vector<uint8_t>& data = test_data();
    const temp_file file(prefix, data.data(), 300 * 1024);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    const int write_only = open_write(file.name);
    ASSERT_GE(write_only, 0) << std::strerror(errno);
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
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
    expect_changed_sizes_fail(prefix, test_data(),
                              [](unsigned threads, int fd, uint64_t start, uint64_t size, uint64_t r[3]) {
                                  return internal::root_of_range(fd, start, size, threads, 1, nullptr, nullptr, "test", r);
                              });
}

#if !defined(_WIN32)
// sysfs files report a size of a page and read less: the kernel's own file
// that shrinks between the size check and the reads.
TEST(ParallelRoot, FileThatReadsLessThanItsSizeFails) {
    const char* name = short_reading_file();
    if (name == nullptr) GTEST_SKIP() << "no sysfs file here that reads less than its size";
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    const int rc = tth::thex_tiger_root_file(name, 2, nullptr, result);
    expect_failure(rc, result, tth::ERR_CHANGED, 0, "thex_tiger_root_file", name);
}
#endif

TEST(ParallelRoot, StopRequestedBeforeTheStart) {
    const std::vector<uint8_t>& data = test_data();
    const size_t n = (1u << 20) + 7;
    const temp_file file(prefix, data.data(), n);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    int ends[2];
    ASSERT_TRUE(make_pipe(ends));
    for (unsigned threads : thread_counts) {
        expect_stopped_before_the_start(
            file, ends[0], threads, "thex_tiger_root_file", "thex_tiger_root_fd",
            [&](const char* name, tth::thex_job* job, uint64_t r[3]) {
                return tth::thex_tiger_root_file(name, threads, job, r);
            },
            [&](int fd, tth::thex_job* job, uint64_t r[3]) { return tth::thex_tiger_root_fd(fd, threads, job, r); });
    }
    close_fd(ends[0]);
    close_fd(ends[1]);
}

// Inputs that would take minutes or never end: the stop, asked for once some
// bytes are done, is the only way the call returns -1 soon.
TEST(ParallelRoot, StopRequestedWhileHashing) {
    const temp_file sparse(prefix, nullptr, 0, uint64_t{1} << 40);  // 1 TiB of holes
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
        expect_stopped_while_hashing("thex_tiger_root_file", r.what, [&](tth::thex_job* job, uint64_t result[3]) {
            return tth::thex_tiger_root_file(r.name, r.threads, job, result);
        });
    }
}

#if !defined(_WIN32)  // setrlimit and /proc: POSIX only
// With no room left in the address space for a thread's stack, no thread
// starts: the calling thread hashes every chunk itself. The address space is
// capped just above what is in use, in a fresh process of its own: one that
// has run threads before keeps their stacks for new ones. The sanitizers
// reserve far more address space than the cap leaves.
[[noreturn]] void hash_without_room_for_threads(const uint8_t* data, size_t n, const uint64_t expected[3]) {
    if (!cap_address_space(2u << 20)) std::_Exit(3);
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
    if (!address_space_cap_holds()) GTEST_SKIP() << "RLIMIT_AS does not hold here (qemu-user keeps no cap)";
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
    const temp_file file(prefix);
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
