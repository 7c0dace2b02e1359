#include "thex.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "errors.h"
#include "rofile.h"
#include "tiger.h"
#include "support.h"
#include "thex_reference.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using test_support::digest;
using test_support::fold_level;
using test_support::hex;
using test_support::oracle_tiger;
using test_support::reference_root;

// The root through a memory handle whose block size is set to blocksize.
std::string root_of(const uint8_t* data, uint32_t n, uint32_t blocksize = 8192) {
    tth::rofile* handle = tth::rofopen_mem(data, n);
    if (handle == nullptr) return "rofopen_mem failed";
    handle->blocksize = blocksize;
    uint64_t root[3];
    const int result = tth::thex_tiger_root(handle, root);
    tth::rofclose(handle);
    return result == 0 ? hex(root) : "thex_tiger_root failed: " + std::string(tth::errortext());
}

constexpr uint64_t untouched[3] = {0x1111111111111111u, 0x2222222222222222u, 0x3333333333333333u};

TEST(ThexRoot, KnownRoots) {
    std::vector<uint8_t> letters(1025, 'A');
    const uint8_t zero = 0;
    struct row {
        const char* name;
        const uint8_t* data;
        uint32_t n;
        const char* root;
    };
    const row rows[] = {
        {"empty", nullptr, 0, "5D9ED00A030E638BDB753A6A24FB900E5A63B8E73E6C25B6"},
        {"one zero byte", &zero, 1, "AABBCCA084ACECD0511D1F6232A17BFAEFA441B2982E5548"},
        {"1024 A: one full leaf", letters.data(), 1024, "5FBD0E62AD016D596B77D1D28883B94FED78ECBAF4640914"},
        {"1025 A: two leaves, one node", letters.data(), 1025, "7E591C1CD8F2E6121FDBCD8071BA279626B771642D10A3DB"},
    };
    for (const row& r : rows) EXPECT_EQ(root_of(r.data, r.n), r.root) << r.name;
}

TEST(ThexRoot, MatchesALevelByLevelTree) {
    std::mt19937_64 rng(test_support::test_seed());
    const std::vector<uint8_t> data = test_support::random_bytes(rng, 1025 * 1024);
    std::vector<uint32_t> leaf_counts;
    for (uint32_t n = 0; n <= 40; ++n) leaf_counts.push_back(n);
    for (uint32_t n : {63u, 64u, 65u, 1023u, 1024u, 1025u}) leaf_counts.push_back(n);
    for (uint32_t leaves : leaf_counts) {
        const uint32_t full = leaves * 1024;
        EXPECT_EQ(root_of(data.data(), full), reference_root(data.data(), full)) << leaves << " full leaves";
        if (leaves == 0) continue;
        const uint32_t short_length = full - 1024 + 1 + static_cast<uint32_t>(rng() % 1023);
        EXPECT_EQ(root_of(data.data(), short_length), reference_root(data.data(), short_length))
            << leaves << " leaves, the last of " << short_length % 1024;
    }
}

TEST(ThexRoot, BlockSizeDoesNotChangeTheRoot) {
    std::mt19937_64 rng(test_support::test_seed());
    // Past 16 MiB, so that the largest block size also yields two blocks.
    const std::vector<uint8_t> data = test_support::random_bytes(rng, (16u << 20) + 3 * 1024 + 5);
    const uint32_t n = static_cast<uint32_t>(data.size());
    const std::string expected = reference_root(data.data(), n);
    for (uint32_t blocksize : {1024u, 2048u, 8192u, 16u << 20})
        EXPECT_EQ(root_of(data.data(), n, blocksize), expected) << "block size " << blocksize;
}

// Full leaves are hashed in groups that may span blocks: block sizes that are
// no whole number of groups end each block in mid-group, 1024 holds one leaf,
// and the last block may end in a short leaf or a lone full one.
TEST(ThexRoot, LeafGroupsFollowTheBlocks) {
    std::mt19937_64 rng(test_support::test_seed());
    const std::vector<uint8_t> data = test_support::random_bytes(rng, 11 * 3072);
    for (uint32_t blocksize : {1024u, 3072u, 5120u, 7168u}) {
        for (uint32_t n : {2048u, 3072u, 3073u, 4095u, 4096u, 5121u, 9216u, 9216u + 700, 10u * 3072 + 5, 11u * 3072}) {
            EXPECT_EQ(root_of(data.data(), n, blocksize), reference_root(data.data(), n))
                << "block size " << blocksize << ", " << n << " bytes";
        }
    }
}

// The descriptor backend reads every block into one buffer, so a leaf held
// back past the next read by pointer, not copied, would be hashed from the
// next block's bytes. Two and three leaves a block leave some waiting for
// groups of two and of three lanes.
TEST(ThexRoot, NoLeafIsHashedAfterTheNextRead) {
    std::mt19937_64 rng(test_support::test_seed());
    const std::vector<uint8_t> data = test_support::random_bytes(rng, 7 * 3072 + 1500);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr) << std::strerror(errno);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    ASSERT_EQ(std::fflush(file), 0);
    const int fd = fileno(file);
    for (uint32_t blocksize : {2048u, 3072u}) {  // within the 8192-byte buffer
        ASSERT_EQ(test_support::seek_fd(fd, 0, SEEK_SET), 0);
        tth::rofile* handle = tth::rofopen_fd(fd);
        ASSERT_NE(handle, nullptr);
        handle->blocksize = blocksize;
        uint64_t root[3];
        EXPECT_EQ(tth::thex_tiger_root(handle, root), 0);
        EXPECT_EQ(hex(root), reference_root(data.data(), data.size())) << "block size " << blocksize;
        tth::rofclose(handle);
    }
    std::fclose(file);
}

TEST(ThexRoot, RejectsBlockSizesThatAreNoMultipleOf1024BeforeReading) {
    const std::vector<uint8_t> data(5000, 'x');
    // 0 would make a memory handle hand out empty blocks for ever.
    for (uint32_t blocksize : {1000u, 1536u, 1025u, 0u}) {
        tth::rofile* handle = tth::rofopen_mem(data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_NE(handle, nullptr);
        handle->blocksize = blocksize;
        tth::seterror(tth::ERR_UTF8, "before");
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        EXPECT_EQ(tth::thex_tiger_root(handle, result), -1) << blocksize;
        EXPECT_EQ(tth::errstate.code, tth::ERR_BLOCKSIZE) << blocksize;
        EXPECT_EQ(tth::errstate.is_os, 0) << blocksize;
        EXPECT_STREQ(tth::errstate.context, "thex_tiger_root") << blocksize;
        EXPECT_EQ(hex(result), hex(untouched)) << blocksize;
        EXPECT_EQ(handle->mem.left, data.size()) << "block size " << blocksize << ": something was read";
        tth::rofclose(handle);
    }
}

#if !defined(_WIN32)
// A descriptor on /proc/self/mem reads this process's own memory. Over a
// region whose tail has been unmapped, it delivers two good 8192-byte blocks
// and then fails with EIO: a real read error of the descriptor backend in the
// middle of the input, with nothing added to the library to cause it. Windows
// has no such file; its read failures are tested with the handle tests.
struct failing_memory {
    uint8_t* region = nullptr;
    size_t good = 0;

    failing_memory() {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        good = (2 * 8192 + page - 1) / page * page;
        void* p = mmap(nullptr, good + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        region = static_cast<uint8_t*>(p);
        std::memset(region, 'x', good);
        munmap(region + good, page);
    }

    ~failing_memory() {
        if (region != nullptr) munmap(region, good);
    }

    // A descriptor that reads from the region's start, or -1.
    int open_fd() const {
        if (region == nullptr) return -1;
        const int fd = ::open("/proc/self/mem", O_RDONLY);
        const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(region));
        if (fd >= 0 && lseek(fd, at, SEEK_SET) != at) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Whether the descriptor shows the region: under qemu-user /proc/self/mem
    // is the host's process, where a 32-bit guest's addresses are others.
    // No descriptor at all is the test's to report.
    bool descriptor_shows_region() const {
        const int fd = open_fd();
        if (fd < 0) return true;
        uint8_t head[16];
        const bool shown = ::read(fd, head, sizeof head) == sizeof head && std::memcmp(head, region, sizeof head) == 0;
        ::close(fd);
        return shown;
    }
};

constexpr const char* proc_mem_elsewhere = "/proc/self/mem shows other memory here (qemu-user's is the host's)";

TEST(ThexRoot, ReadFailureMidStreamLeavesResultUntouched) {
    const failing_memory memory;
    if (!memory.descriptor_shows_region()) GTEST_SKIP() << proc_mem_elsewhere;
    {
        // The fixture itself: two blocks, then the failure.
        const int fd = memory.open_fd();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        tth::rofile* probe = tth::rofopen_fd(fd);
        ASSERT_NE(probe, nullptr);
        const uint8_t* block;
        uint32_t length;
        EXPECT_EQ(tth::rofread(probe, &block, &length), 1);
        EXPECT_EQ(tth::rofread(probe, &block, &length), 1);
        EXPECT_EQ(tth::rofread(probe, &block, &length), -1);
        tth::rofclose(probe);
        ::close(fd);
    }
    const int fd = memory.open_fd();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    tth::rofile* handle = tth::rofopen_fd(fd);
    ASSERT_NE(handle, nullptr);
    tth::seterror(tth::ERR_NONE, "before");
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    EXPECT_EQ(tth::thex_tiger_root(handle, result), -1);
    EXPECT_EQ(tth::errstate.is_os, 1);
    EXPECT_EQ(tth::errstate.code, EIO);
    EXPECT_STREQ(tth::errstate.context, "read");
    EXPECT_EQ(hex(result), hex(untouched));
    tth::rofclose(handle);
    ::close(fd);
}
#endif

TEST(ThexRoot, HashesWhatTheHandleHasLeftAndLeavesItAtItsEnd) {
    std::mt19937_64 rng(test_support::test_seed());
    const std::vector<uint8_t> data = test_support::random_bytes(rng, 3 * 8192 + 100);
    tth::rofile* handle = tth::rofopen_mem(data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_NE(handle, nullptr);
    const uint8_t* block;
    uint32_t length;
    ASSERT_EQ(tth::rofread(handle, &block, &length), 1);
    uint64_t root[3];
    ASSERT_EQ(tth::thex_tiger_root(handle, root), 0);
    EXPECT_EQ(hex(root), reference_root(data.data() + 8192, data.size() - 8192));
    EXPECT_EQ(tth::rofread(handle, &block, &length), 0);
    tth::rofclose(handle);
}

struct level_result {
    int rc;
    std::vector<digest> hashes;
    std::string root;
};

level_result level_of(const uint8_t* data, uint32_t n, uint32_t level_size, uint32_t handle_blocksize) {
    tth::rofile* handle = tth::rofopen_mem(data, n);
    if (handle == nullptr) return {-2, {}, "rofopen_mem failed"};
    handle->blocksize = handle_blocksize;
    uint8_t* level = nullptr;
    uint64_t count = 0;
    uint64_t root[3];
    const int rc = tth::thex_tiger_level(handle, level_size, &level, &count, root);
    tth::rofclose(handle);
    if (rc != 0) return {rc, {}, tth::errortext()};
    level_result r{rc, std::vector<digest>(count), hex(root)};
    for (uint64_t i = 0; i < count; ++i) std::memcpy(r.hashes[i].data(), level + 24 * i, 24);
    std::free(level);
    return r;
}

// Each hash is the root of its own block (the last one of what is left), they
// fold to the root, and the root is thex_tiger_root's, whatever the handle's
// block size next to the level's.
TEST(ThexLevel, FoldsToTheRoot) {
    std::mt19937_64 rng(test_support::test_seed());
    const std::vector<uint8_t> data = test_support::random_bytes(rng, 8 * 65536 + 3000);
    for (uint32_t level_size : {1024u, 2048u, 65536u}) {
        const uint32_t b = level_size;
        for (uint32_t n : {0u, 1u, 1023u, 1024u, 1025u, 2047u, 2049u, b - 1, b, b + 1, 2 * b, 2 * b + 1, 3 * b - 1,
                           5 * b + 1025, 7 * b, 8 * b + 3000}) {
            for (uint32_t handle_blocksize : {1024u, 3072u, 8192u, 131072u}) {
                SCOPED_TRACE("level " + std::to_string(b) + ", " + std::to_string(n) + " bytes, handle blocks of " +
                             std::to_string(handle_blocksize));
                const level_result r = level_of(data.data(), n, b, handle_blocksize);
                ASSERT_EQ(r.rc, 0) << r.root;
                ASSERT_EQ(r.hashes.size(), n == 0 ? 1 : (n + b - 1) / b);
                const std::string root = root_of(data.data(), n);
                EXPECT_EQ(r.root, root);
                EXPECT_EQ(fold_level(r.hashes), root);
                for (size_t i = 0; i < r.hashes.size(); ++i) {
                    const uint32_t at = static_cast<uint32_t>(i) * b;
                    EXPECT_EQ(hex(r.hashes[i].data()), root_of(data.data() + at, std::min(b, n - at))) << "hash " << i;
                }
            }
        }
    }
}

TEST(ThexLevel, RejectsBadBlockSizesBeforeReading) {
    const std::vector<uint8_t> data(5000, 'x');
    struct row {
        uint32_t level_size;
        uint32_t handle_blocksize;
    };
    for (const row& w : {row{0, 8192}, row{1000, 8192}, row{3072, 8192}, row{1536, 8192}, row{1u << 31, 1024},
                         row{1024, 0}, row{1024, 1000}}) {
        SCOPED_TRACE("level " + std::to_string(w.level_size) + ", handle " + std::to_string(w.handle_blocksize));
        tth::rofile* handle = tth::rofopen_mem(data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_NE(handle, nullptr);
        handle->blocksize = w.handle_blocksize;
        tth::seterror(tth::ERR_UTF8, "before");
        uint8_t marker = 0;
        uint8_t* level = &marker;
        uint64_t count = 77;
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        const int rc = tth::thex_tiger_level(handle, w.level_size, &level, &count, result);
        if (w.level_size == 1u << 31) {
            // The largest power of two that fits: one hash, the root's.
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(hex(level), hex(result));
            std::free(level);
            tth::rofclose(handle);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(tth::errstate.code, tth::ERR_BLOCKSIZE);
        EXPECT_EQ(tth::errstate.is_os, 0);
        EXPECT_STREQ(tth::errstate.context, "thex_tiger_level");
        EXPECT_EQ(level, &marker);
        EXPECT_EQ(count, 77u);
        EXPECT_EQ(hex(result), hex(untouched));
        EXPECT_EQ(handle->mem.left, data.size()) << "something was read";
        tth::rofclose(handle);
    }
}

#if !defined(_WIN32)
// Two good blocks, sixteen of the level's hashes taken, then the read fails
// (the /proc/self/mem fixture above, so not on Windows).
TEST(ThexLevel, ReadFailureMidStreamLeavesOutputsUntouched) {
    const failing_memory memory;
    if (!memory.descriptor_shows_region()) GTEST_SKIP() << proc_mem_elsewhere;
    const int fd = memory.open_fd();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    tth::rofile* handle = tth::rofopen_fd(fd);
    ASSERT_NE(handle, nullptr);
    tth::seterror(tth::ERR_NONE, "before");
    uint8_t marker = 0;
    uint8_t* level = &marker;
    uint64_t count = 77;
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    EXPECT_EQ(tth::thex_tiger_level(handle, 1024, &level, &count, result), -1);
    EXPECT_EQ(tth::errstate.is_os, 1);
    EXPECT_EQ(tth::errstate.code, EIO);
    EXPECT_STREQ(tth::errstate.context, "read");
    EXPECT_EQ(level, &marker);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(hex(result), hex(untouched));
    tth::rofclose(handle);
    ::close(fd);
}
#endif

}  // namespace
