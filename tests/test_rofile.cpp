// Read-only file handles over memory, descriptors and mapped windows, and the
// whole-file read on top. Files live in a directory each test makes and
// removes; nothing else is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "rofile.h"
#include "file_fixture.h"
#include "support.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace tth;
using namespace test_support;

namespace {

constexpr uint32_t desc_blocksize = 8192;

uint32_t map_blocksize() {
    return 16777216 - 16777216 % map_alignment();
}

// Bytes that differ from block to block, so a block out of place shows.
std::vector<uint8_t> pattern(uint64_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// What readall returns, as a vector; nothing when it fails.
std::optional<std::vector<uint8_t>> readall_bytes(rofile* rf) {
    uint32_t length = 0;
    uint8_t* all = readall(rf, &length);
    if (all == nullptr) return std::nullopt;
    std::vector<uint8_t> bytes(all, all + length);
    std::free(all);
    return bytes;
}

void clear_error() { errstate = {ERR_NONE, 0, nullptr}; }

void expect_os_error(int code, const char* context) {
    EXPECT_EQ(errstate.is_os, 1);
    EXPECT_EQ(errstate.code, code) << errortext();
    ASSERT_NE(errstate.context, nullptr);
    EXPECT_STREQ(errstate.context, context);
}

struct drained {
    int status = 0;  // the read that ended it: 0 or -1
    std::vector<uint32_t> lengths;
    std::vector<uint8_t> bytes;
    bool stays_at_end = true;  // later reads return 0 and leave the length alone
};

drained drain(rofile* rf) {
    drained d;
    for (;;) {
        const uint8_t* block = nullptr;
        uint32_t n = 0;
        d.status = rofread(rf, &block, &n);
        if (d.status != 1) break;
        d.lengths.push_back(n);
        d.bytes.insert(d.bytes.end(), block, block + n);
    }
    if (d.status == 0)
        for (int i = 0; i < 3; ++i) {
            const uint8_t* block = nullptr;
            uint32_t n = 12345;
            d.stays_at_end = d.stays_at_end && rofread(rf, &block, &n) == 0 && n == 12345;
        }
    return d;
}

std::vector<uint32_t> expected_lengths(uint64_t size, uint32_t blocksize) {
    std::vector<uint32_t> v;
    for (uint64_t left = size; left > 0; left -= v.back())
        v.push_back(static_cast<uint32_t>(left < blocksize ? left : blocksize));
    return v;
}

class RofileFiles : public test_support::FileFixture {
protected:
    RofileFiles() : FileFixture("tthkit-rofile") {}
};

enum class backend { mem, sysfile, fd, mmap };

const char* backend_name(backend b) {
    switch (b) {
        case backend::mem: return "rofopen_mem";
        case backend::sysfile: return "rofopen_sysfile";
        case backend::fd: return "rofopen_fd";
        case backend::mmap: return "rofopen_mmap";
    }
    return "?";
}

uint32_t blocksize_of(backend b) { return b == backend::mmap ? map_blocksize() : desc_blocksize; }

// An open handle over bytes (a file at path for the file backends) and, for
// rofopen_fd, the descriptor that the test closes itself.
struct opened {
    rofile* rf = nullptr;
    int fd = -1;
    ~opened() {
        if (rf != nullptr) rofclose(rf);
        if (fd >= 0) close_fd(fd);
    }
};

void open_backend(opened& o, backend b, const std::vector<uint8_t>& bytes, const std::string& path) {
    switch (b) {
        case backend::mem:
            o.rf = rofopen_mem(bytes.data(), static_cast<uint32_t>(bytes.size()));
            break;
        case backend::sysfile: o.rf = rofopen_sysfile(path.c_str()); break;
        case backend::mmap: o.rf = rofopen_mmap(path.c_str()); break;
        case backend::fd:
            o.fd = open_read(path);
            o.rf = rofopen_fd(o.fd);
            break;
    }
}

// Sizes relative to the backend's block size: whole blocks plus extra bytes.
struct size_case {
    const char* what;
    uint64_t blocks;
    uint32_t extra;
};

constexpr size_case common_sizes[] = {
    {"empty", 0, 0},
    {"589 bytes", 0, 589},
    {"exactly one block", 1, 0},
    {"one block and one byte", 1, 1},
};

TEST_F(RofileFiles, EveryBackendDeliversEveryByteInFullBlocks) {
    struct row {
        backend b;
        size_case size;
    };
    std::vector<row> rows;
    for (backend b : {backend::mem, backend::sysfile, backend::fd, backend::mmap})
        for (const size_case& s : common_sizes) rows.push_back({b, s});
    // Many blocks with a short last one: 6143 + 1 of 8192, 2 + 1 windows.
    rows.push_back({backend::mem, {"50331525 bytes", 0, 50331525}});
    rows.push_back({backend::sysfile, {"50331525 bytes", 0, 50331525}});
    rows.push_back({backend::mmap, {"50331525 bytes", 0, 50331525}});

    for (const row& r : rows) {
        const uint32_t blocksize = blocksize_of(r.b);
        const uint64_t size = r.size.blocks * blocksize + r.size.extra;
        SCOPED_TRACE(std::string(backend_name(r.b)) + ", " + r.size.what);
        const std::vector<uint8_t> bytes = pattern(size, static_cast<uint32_t>(size));
        const std::string path = r.b == backend::mem ? "" : write_file("data.bin", bytes);
        {
            opened o;
            open_backend(o, r.b, bytes, path);
            ASSERT_NE(o.rf, nullptr) << errortext();
            uint32_t got_blocksize = 0;
            uint64_t got_size = 0;
            rofinfo(o.rf, &got_blocksize, &got_size);
            EXPECT_EQ(got_blocksize, blocksize);
            EXPECT_EQ(got_size, r.b == backend::fd ? ROF_SIZE_UNKNOWN : size);
            const bool empty_map = r.b == backend::mmap && size == 0;
            if (empty_map) {
                EXPECT_EQ(o.rf->map.mapping, 0);
            }

            const drained d = drain(o.rf);
            EXPECT_EQ(d.status, 0) << errortext();
            EXPECT_EQ(d.lengths, expected_lengths(size, blocksize));
            EXPECT_TRUE(d.bytes == bytes);
            EXPECT_TRUE(d.stays_at_end);
            if (empty_map) {
                EXPECT_EQ(o.rf->map.view, nullptr);
            }

            opened whole;
            open_backend(whole, r.b, bytes, path);
            ASSERT_NE(whole.rf, nullptr) << errortext();
            uint32_t length = 0;
            uint8_t* all = readall(whole.rf, &length);
            ASSERT_NE(all, nullptr) << errortext();
            EXPECT_TRUE(std::equal(all, all + length, bytes.begin(), bytes.end()));
            std::free(all);
        }
        // Windows removes no file that is still open: the handles go first.
        if (r.b != backend::mem) fs::remove(path);
    }
}

TEST(RofileMem, BlocksAreTheHandlesOwnCopy) {
    std::vector<uint8_t> caller = pattern(20000);
    const std::vector<uint8_t> original = caller;
    rofile* rf = rofopen_mem(caller.data(), static_cast<uint32_t>(caller.size()));
    ASSERT_NE(rf, nullptr);
    std::fill(caller.begin(), caller.end(), 0xAA);
    caller.clear();
    caller.shrink_to_fit();
    const drained d = drain(rf);
    EXPECT_TRUE(d.bytes == original);
    rofclose(rf);
}

TEST_F(RofileFiles, MissingNameFailsWithTheOpenCallsContext) {
    const std::string missing = (dir / "no such file").string();
    struct row {
        const char* context;
        rofile* (*open)(const char*);
    };
    for (const row& r : {row{"open", rofopen_sysfile}, row{"CreateFile", rofopen_mmap}}) {
        SCOPED_TRACE(r.context);
        clear_error();
        EXPECT_EQ(r.open(missing.c_str()), nullptr);
        expect_os_error(error_not_found, r.context);
    }
}

// What the file backends hold does not leak into child processes.
TEST_F(RofileFiles, FileBackendsHoldNothingInheritable) {
    const std::string path = write_file("data.bin", pattern(100));
    rofile* sys = rofopen_sysfile(path.c_str());
    ASSERT_NE(sys, nullptr) << errortext();
    EXPECT_TRUE(fd_is_open(sys->sys.fd));
    EXPECT_FALSE(fd_inherited(sys->sys.fd));
    rofile* map = rofopen_mmap(path.c_str());
    ASSERT_NE(map, nullptr) << errortext();
    EXPECT_FALSE(handle_inherited(map->map.file));
    ASSERT_NE(map->map.mapping, 0);
    EXPECT_FALSE(handle_inherited(map->map.mapping));
    rofclose(map);
    rofclose(sys);
}

// A directory is no file to read: each backend refuses it where the system
// does. Windows opens no directory for reading; POSIX opens one, but it
// cannot be mapped, and reading its descriptor fails.
TEST_F(RofileFiles, DirectoryIsRefused) {
    const std::string path = dir.string();
    clear_error();
    rofile* sys = rofopen_sysfile(path.c_str());
#if defined(_WIN32)
    EXPECT_EQ(sys, nullptr);
    expect_os_error(error_access_denied, "open");
#else
    ASSERT_NE(sys, nullptr) << errortext();
    EXPECT_EQ(sys->size, ROF_SIZE_UNKNOWN);
    const uint8_t* block;
    uint32_t n;
    EXPECT_EQ(rofread(sys, &block, &n), -1);
    expect_os_error(error_is_directory, "read");
    rofclose(sys);
#endif
    clear_error();
    EXPECT_EQ(rofopen_mmap(path.c_str()), nullptr);
#if defined(_WIN32)
    expect_os_error(error_access_denied, "CreateFile");
#else
    expect_os_error(ENODEV, "CreateFileMapping");
#endif
}

TEST_F(RofileFiles, InvalidDescriptorFailsTheModeStep) {
    const int closed = open_read(write_file("x", {1, 2, 3}));
    ASSERT_GE(closed, 0);
    close_fd(closed);
    for (int fd : {-1, closed}) {
        SCOPED_TRACE(fd);
        clear_error();
        EXPECT_EQ(rofopen_fd(fd), nullptr);
        expect_os_error(error_bad_descriptor, "fdmode");
    }
}

// Feeds bytes into a pipe in small pieces with pauses, so the reader meets
// short reads in the middle of its blocks.
struct pipe_feed {
    int read_fd = -1;
    std::thread writer;
    pipe_feed(const std::vector<uint8_t>& bytes, size_t piece) {
        int fds[2];
        if (!make_pipe(fds)) return;
        read_fd = fds[0];
        writer = std::thread([&bytes, piece, w = fds[1]] {
            for (size_t at = 0; at < bytes.size(); at += piece) {
                const size_t n = std::min(piece, bytes.size() - at);
                if (write_fd(w, bytes.data() + at, n) != static_cast<long>(n)) break;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            close_fd(w);
        });
    }
    ~pipe_feed() {
        if (writer.joinable()) writer.join();
        if (read_fd >= 0) close_fd(read_fd);
    }
};

TEST(RofileFd, PipeGathersShortReadsIntoFullBlocks) {
    const std::vector<uint8_t> bytes = pattern(30001);
    pipe_feed feed(bytes, 1000);
    ASSERT_GE(feed.read_fd, 0);
    rofile* rf = rofopen_fd(feed.read_fd);
    ASSERT_NE(rf, nullptr);
    EXPECT_EQ(rf->size, ROF_SIZE_UNKNOWN);
    const drained d = drain(rf);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.lengths, expected_lengths(bytes.size(), desc_blocksize));
    EXPECT_TRUE(d.bytes == bytes);
    rofclose(rf);
}

TEST(RofileFd, ReadallOfAPipeReturnsEveryByte) {
    const std::vector<uint8_t> bytes = pattern(100000);
    pipe_feed feed(bytes, 7000);
    ASSERT_GE(feed.read_fd, 0);
    rofile* rf = rofopen_fd(feed.read_fd);
    ASSERT_NE(rf, nullptr);
    const auto all = readall_bytes(rf);
    ASSERT_TRUE(all) << errortext();
    EXPECT_EQ(*all, bytes);
    rofclose(rf);
}

#if !defined(_WIN32)
// A named pipe has no size to report: undetermined, not 0. (Windows has no
// named pipes among its files.)
TEST_F(RofileFiles, SysfileOnAFifoHasAnUndeterminedSize) {
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<uint8_t> bytes = pattern(20000);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 20000); });
    rofile* rf = rofopen_sysfile(fifo.c_str());
    if (rf == nullptr) {
        // Let the writer's open return before failing.
        ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        writer.join();
        FAIL() << errortext();
    }
    EXPECT_EQ(rf->size, ROF_SIZE_UNKNOWN);
    const auto all = readall_bytes(rf);
    writer.join();
    ASSERT_TRUE(all) << errortext();
    EXPECT_EQ(*all, bytes);
    rofclose(rf);
}
#endif

// A descriptor in text mode delivers its bytes untranslated while a handle
// reads it and gets its mode back at rofclose.
TEST_F(RofileFiles, TextModeDescriptorReadsUntranslatedAndGetsItsModeBack) {
    const std::vector<uint8_t> bytes = {'a', '\r', '\n', 'b', 0x1A, 'c', '\r', 0x00, '\n', 'd'};
    const int fd = open_read_text(write_file("text.bin", bytes));
    ASSERT_GE(fd, 0);
    rofile* rf = rofopen_fd(fd);
    ASSERT_NE(rf, nullptr) << errortext();
    EXPECT_EQ(rf->sys.oldmode, mode_text);
    const auto all = readall_bytes(rf);
    ASSERT_TRUE(all) << errortext();
    EXPECT_EQ(*all, bytes);
    rofclose(rf);
    EXPECT_EQ(platform::fd_set_mode(fd, platform::MODE_BINARY), mode_text);
    close_fd(fd);
}

TEST_F(RofileFiles, ClosingAnFdHandleLeavesTheDescriptorOpenWhereReadingStopped) {
    const std::vector<uint8_t> bytes = pattern(20000);
    const int fd = open_read(write_file("data.bin", bytes));
    ASSERT_GE(fd, 0);
    rofile* rf = rofopen_fd(fd);
    ASSERT_NE(rf, nullptr);
    const uint8_t* block;
    uint32_t n;
    ASSERT_EQ(rofread(rf, &block, &n), 1);
    rofclose(rf);
    EXPECT_TRUE(fd_is_open(fd));
    uint8_t next[16];
    ASSERT_EQ(read_fd(fd, next, sizeof next), static_cast<long>(sizeof next));
    EXPECT_EQ(std::memcmp(next, bytes.data() + desc_blocksize, sizeof next), 0);
    close_fd(fd);
}

// The descriptor turns into one that cannot be read after the first block (a
// directory's on POSIX, a write-only file's on Windows): the next read fails,
// and so does a whole read from there.
TEST_F(RofileFiles, ReadErrorInTheMiddleFailsWithRead) {
    const std::vector<uint8_t> bytes = pattern(3 * desc_blocksize);
    const std::string path = write_file("data.bin", bytes);
    for (bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "readall" : "rofread");
        const int fd = open_read(path);
        const int unreadable = open_unreadable(dir.string());
        ASSERT_GE(fd, 0);
        ASSERT_GE(unreadable, 0);
        rofile* rf = rofopen_fd(fd);
        ASSERT_NE(rf, nullptr);
        const uint8_t* block;
        uint32_t n;
        ASSERT_EQ(rofread(rf, &block, &n), 1);
        ASSERT_TRUE(dup_onto(unreadable, fd));
        clear_error();
        if (whole) {
            uint32_t length = 777;
            EXPECT_EQ(readall(rf, &length), nullptr);
            EXPECT_EQ(length, 777u);
        } else {
            EXPECT_EQ(rofread(rf, &block, &n), -1);
        }
        expect_os_error(error_unreadable, "read");
        rofclose(rf);
        close_fd(fd);
        close_fd(unreadable);
    }
}

TEST_F(RofileFiles, ReadallStartsWhereTheHandleStands) {
    for (backend b : {backend::mem, backend::sysfile, backend::mmap}) {
        SCOPED_TRACE(backend_name(b));
        const uint32_t blocksize = blocksize_of(b);
        const std::vector<uint8_t> bytes = pattern(uint64_t{blocksize} + 589);
        const std::string path = write_file("data.bin", bytes);
        opened o;
        open_backend(o, b, bytes, path);
        ASSERT_NE(o.rf, nullptr);
        const uint8_t* block;
        uint32_t n;
        ASSERT_EQ(rofread(o.rf, &block, &n), 1);
        uint32_t length = 0;
        uint8_t* rest = readall(o.rf, &length);
        ASSERT_NE(rest, nullptr) << errortext();
        EXPECT_EQ(length, 589u);
        EXPECT_EQ(std::memcmp(rest, bytes.data() + blocksize, 589), 0);
        std::free(rest);
    }
}

TEST_F(RofileFiles, ReadallGrowsForAnUndeterminedSize) {
    // 10000 bytes from a first capacity of 4096, doubled twice.
    const std::vector<uint8_t> bytes = pattern(10000);
    const int fd = open_read(write_file("data.bin", bytes));
    rofile* rf = rofopen_fd(fd);
    ASSERT_NE(rf, nullptr);
    const auto all = readall_bytes(rf);
    ASSERT_TRUE(all) << errortext();
    EXPECT_EQ(*all, bytes);
    rofclose(rf);
    close_fd(fd);
}

#if !defined(_WIN32)
// An endless source stops at the 2^31-byte bound with ENOMEM instead of
// wrapping its 32-bit length. (Windows has no endless device; a 32-bit
// process there has no room for the gigabyte the bound takes.)
TEST(Readall, EndlessSourceStopsAtTheBound) {
    const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    rofile* rf = rofopen_fd(fd);
    ASSERT_NE(rf, nullptr);
    clear_error();
    uint32_t length = 777;
    EXPECT_EQ(readall(rf, &length), nullptr);
    EXPECT_EQ(length, 777u);
    expect_os_error(ENOMEM, "realloc");
    rofclose(rf);
    ::close(fd);
}
#endif

TEST(Readall, EmptyMemoryHandleGivesABuffer) {
    rofile* rf = rofopen_mem(nullptr, 0);
    ASSERT_NE(rf, nullptr);
    uint32_t length = 777;
    uint8_t* all = readall(rf, &length);
    EXPECT_NE(all, nullptr);
    EXPECT_EQ(length, 0u);
    std::free(all);
    rofclose(rf);
}

// Touching pages a file lost while mapped would raise SIGBUS: the read must
// fail before it maps them. Windows does not let a mapped file shrink: there
// the attempt fails or changes nothing, and every window still reads.
TEST_F(RofileFiles, FileShrunkAfterMappingFailsTheRead) {
    const uint32_t w = map_blocksize();
    struct row {
        const char* what;
        uint64_t size;
        uint64_t shrunk_to;
        int good_reads;  // windows read before the shrinking
    };
    const row rows[] = {
        {"before the first window", uint64_t{w} + 589, 100, 0},
        {"to nothing", 589, 0, 0},
        {"inside the second window", 2 * uint64_t{w}, uint64_t{w} + 10, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> bytes = pattern(r.size);
        const std::string path = write_file("data.bin", bytes);
        rofile* rf = rofopen_mmap(path.c_str());
        ASSERT_NE(rf, nullptr) << errortext();
        const uint8_t* block;
        uint32_t n;
        for (int i = 0; i < r.good_reads; ++i) {
            ASSERT_EQ(rofread(rf, &block, &n), 1);
            EXPECT_EQ(std::memcmp(block, bytes.data() + static_cast<size_t>(i) * w, n), 0);
        }
        const bool shrunk = shrink_file(path, r.shrunk_to);
        if (!mapped_files_can_shrink) {
            EXPECT_FALSE(shrunk);
            EXPECT_EQ(fs::file_size(path), r.size);
            const auto rest = readall_bytes(rf);
            ASSERT_TRUE(rest) << errortext();
            const size_t read_before = static_cast<size_t>(r.good_reads) * w;
            EXPECT_TRUE(std::equal(rest->begin(), rest->end(), bytes.begin() + static_cast<std::ptrdiff_t>(read_before),
                                   bytes.end()));
            rofclose(rf);
            fs::remove(path);
            continue;
        }
        ASSERT_TRUE(shrunk);
        for (int again = 0; again < 2; ++again) {
            clear_error();
            EXPECT_EQ(rofread(rf, &block, &n), -1);
            expect_os_error(error_range_gone, "MapViewOfFile");
            EXPECT_EQ(rf->map.view, nullptr);
        }
        uint32_t length;
        EXPECT_EQ(readall(rf, &length), nullptr);
        rofclose(rf);
        fs::remove(path);
    }
}

#if defined(__linux__)
#define TTHKIT_COUNTS_MAPPINGS 1
// How many mappings of path the process holds.
int mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++count;
    return count;
}
#endif

// A sparse file past the 4 GiB line, marked at the start, across the line and
// at the end; the holes cost no disk.
class SparseFile : public RofileFiles {
protected:
    static constexpr uint64_t four_gib = uint64_t{1} << 32;
    static constexpr uint64_t size = uint64_t{5} << 30;
    struct marker {
        uint64_t at;
        const char* text;
    };
    static constexpr marker markers[] = {{0, "START"}, {four_gib - 4, "ACROSS4G"}, {size - 3, "END"}};

    void SetUp() override {
        RofileFiles::SetUp();
        path = (dir / "sparse.bin").string();
        ASSERT_TRUE(make_sparse_file(path, size));
        const int fd = open_write(path);
        ASSERT_GE(fd, 0);
        for (const marker& m : markers) {
            const auto n = static_cast<long>(std::strlen(m.text));
            ASSERT_EQ(seek_fd(fd, static_cast<int64_t>(m.at), SEEK_SET), static_cast<int64_t>(m.at));
            ASSERT_EQ(write_fd(fd, m.text, static_cast<size_t>(n)), n);
        }
        ASSERT_EQ(close_fd(fd), 0);
    }

    // Compares the marker bytes that fall into the block at offset; returns
    // how many it found there.
    static size_t check_markers(const uint8_t* block, uint64_t offset, uint32_t n) {
        size_t found = 0;
        for (const marker& m : markers)
            for (size_t i = 0; m.text[i] != '\0'; ++i) {
                const uint64_t at = m.at + i;
                if (at < offset || at >= offset + n) continue;
                EXPECT_EQ(block[at - offset], static_cast<uint8_t>(m.text[i])) << "at offset " << at;
                ++found;
            }
        return found;
    }

    // Whether a view past the 4 GiB line shows the bytes there: qemu-user
    // cuts a 32-bit guest's mapping offsets to 32 bits, which shows the start
    // ("START" for "ACROSS4G"). A view that cannot be made is the test's to
    // report.
    bool views_reach_past_four_gib() const {
        const intptr_t file = platform::file_open_read(path.c_str());
        if (file == -1) return true;
        const intptr_t mapping = platform::mapping_create(file);
        const uint32_t length = platform::map_granularity();
        const void* view = mapping ? platform::map_view(mapping, four_gib, length) : nullptr;
        const bool right = view == nullptr || static_cast<const uint8_t*>(view)[1] == 'S';
        if (view) platform::unmap_view(view, length);
        if (mapping) platform::mapping_close(mapping);
        platform::file_close(file);
        return right;
    }

    // How many marker bytes lie in [from, to).
    static size_t marker_bytes(uint64_t from, uint64_t to) {
        size_t total = 0;
        for (const marker& m : markers)
            for (size_t i = 0; m.text[i] != '\0'; ++i) total += m.at + i >= from && m.at + i < to;
        return total;
    }

    std::string path;
};

TEST_F(SparseFile, MappedWindowsLieAtTheirOffsetsPastFourGib) {
    if (!views_reach_past_four_gib())
        GTEST_SKIP() << "views past 4 GiB show the file's start here (qemu-user cuts a 32-bit guest's offsets)";
    rofile* rf = rofopen_mmap(path.c_str());
    ASSERT_NE(rf, nullptr) << errortext();
    EXPECT_EQ(rf->size, size);
    uint64_t offset = 0;
    size_t windows = 0, found = 0;
    const uint8_t* block;
    uint32_t n;
    int r;
    while ((r = rofread(rf, &block, &n)) == 1) {
        // The system aligns views; the offsets are the handle's to align.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % map_alignment(), 0u) << "window " << windows;
        EXPECT_EQ(offset % map_alignment(), 0u) << "window " << windows;
        found += check_markers(block, offset, n);
        offset += n;
        ++windows;
#if TTHKIT_COUNTS_MAPPINGS
        ASSERT_EQ(mappings_of(path), 1) << "after window " << windows;
#endif
    }
    EXPECT_EQ(r, 0) << errortext();
    EXPECT_EQ(offset, size);
    EXPECT_EQ(windows, (size + map_blocksize() - 1) / map_blocksize());
    EXPECT_EQ(found, marker_bytes(0, size));
    rofclose(rf);
#if TTHKIT_COUNTS_MAPPINGS
    EXPECT_EQ(mappings_of(path), 0);
#endif
}

TEST_F(SparseFile, DescriptorReadsOnFromJustBeforeFourGib) {
    rofile* named = rofopen_sysfile(path.c_str());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->size, size);
    rofclose(named);

    const uint64_t start = four_gib - 6;
    const int fd = open_read(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(seek_fd(fd, static_cast<int64_t>(start), SEEK_SET), static_cast<int64_t>(start));
    rofile* rf = rofopen_fd(fd);
    ASSERT_NE(rf, nullptr);
    // A few blocks past the line tell; the gigabyte of holes behind adds nothing.
    uint64_t offset = start;
    size_t found = 0;
    const uint8_t* block;
    uint32_t n;
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(rofread(rf, &block, &n), 1) << errortext();
        EXPECT_EQ(n, desc_blocksize);
        found += check_markers(block, offset, n);
        offset += n;
    }
    EXPECT_EQ(found, marker_bytes(start, offset));
    EXPECT_GT(offset, four_gib);
    rofclose(rf);
    EXPECT_EQ(static_cast<uint64_t>(seek_fd(fd, 0, SEEK_CUR)), offset);
    close_fd(fd);
}

}  // namespace
