// Fixtures of the root tests that run on several threads: the parallel
// roots and the kept pool's, each checked against the one-thread root.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "support.h"
#include "thex.h"
#include "thex_reference.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace test_support {

// What a result holds before the call: a failed call leaves it so.
inline constexpr uint64_t untouched[3] = {0x1111111111111111u, 0x2222222222222222u, 0x3333333333333333u};
inline constexpr unsigned thread_counts[] = {1, 2, 3, 8, 64};

// n random bytes from the run's seed.
inline std::vector<uint8_t> seeded_bytes(size_t n) {
    std::mt19937_64 rng(test_seed());
    return random_bytes(rng, n);
}

// Lengths around every multiple m of a unit of leaves (m = 1..top): a leaf
// less, exact, a leaf more, and a short last leaf on each side.
inline std::vector<size_t> lengths_around(uint64_t unit_leaves, unsigned top) {
    std::vector<size_t> lengths;
    for (unsigned m = 1; m <= top; ++m) {
        const size_t at = m * unit_leaves * 1024;
        for (size_t n : {at - 1024, at - 1023, at - 1, at, at + 1, at + 1024, at + 1025}) lengths.push_back(n);
    }
    return lengths;
}

// A file of our own in the working directory, its name starting with
// prefix, open for reading, removed at the end: the bytes given, or a
// sparse file of sparse_size bytes.
struct temp_file {
    std::string name;
    int fd = -1;

    explicit temp_file(const char* prefix, const uint8_t* data = nullptr, size_t n = 0, uint64_t sparse_size = 0) {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && name.empty(); ++attempt) {
            const std::string candidate = prefix + std::to_string(random());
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
    if (f(root) != 0) return std::string("failed: ") + tth::errortext();
    return hex(root);
}

inline void expect_failure(int rc, const uint64_t result[3], int32_t code, int32_t is_os, const char* context,
                           const std::string& what) {
    EXPECT_EQ(rc, -1) << what;
    EXPECT_EQ(tth::errstate.code, code) << what << ": " << tth::errortext();
    EXPECT_EQ(tth::errstate.is_os, is_os) << what;
    EXPECT_STREQ(tth::errstate.context, context) << what;
    EXPECT_EQ(hex(result), hex(untouched)) << what << ": result written";
}

// A missing file (named from prefix) and a directory, by_name(name,
// result), fail to open or to read; by_fd(fd, result) on no descriptor at
// all fails too.
template <typename ByName, typename ByFd>
void expect_open_failures(const char* prefix, ByName&& by_name, ByFd&& by_fd) {
    struct row {
        const char* what;
        std::string name;
        int code;
        const char* context;
    };
    const row rows[] = {
        {"a missing file", std::string(prefix) + "no_such_file", error_not_found, "open"},
#if defined(_WIN32)
        {"a directory", ".", error_access_denied, "open"},  // Windows opens none for reading
#else
        {"a directory", ".", error_is_directory, "read"},
#endif
    };
    for (const row& r : rows) {
        tth::seterror(tth::ERR_NONE, "before");
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        const int rc = by_name(r.name.c_str(), result);
        expect_failure(rc, result, r.code, 1, r.context, r.what);
    }
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    expect_failure(by_fd(-1, result), result, error_bad_descriptor, 1, "fdmode", "no descriptor");
}

// What reading a regular file through a descriptor open for writing only
// fails with.
#if defined(_WIN32)
inline constexpr int write_only_read = error_access_denied;
#else
inline constexpr int write_only_read = EBADF;
#endif

// The n-byte file by name, counting into a job, and by its descriptor from
// the start, which it leaves at the end: by_name(name, job, result) and
// by_fd(fd, result).
template <typename ByName, typename ByFd>
void expect_file_roots(const temp_file& file, size_t n, const std::string& expected, const std::string& what,
                       ByName&& by_name, ByFd&& by_fd) {
    tth::thex_job job{};
    EXPECT_EQ(root_by([&](uint64_t r[3]) { return by_name(file.name.c_str(), &job, r); }), expected) << what;
    EXPECT_EQ(job.done.load(), n) << what;
    ASSERT_EQ(seek_fd(file.fd, 0, SEEK_SET), 0);
    EXPECT_EQ(root_by([&](uint64_t r[3]) { return by_fd(file.fd, r); }), expected) << what << ", descriptor";
    EXPECT_EQ(seek_fd(file.fd, 0, SEEK_CUR), static_cast<int64_t>(n)) << what << ": not left at the end";
}

// A descriptor is read from where it stands, leaf boundaries counted from
// there: by_fd(fd, result) on a file of the data's first bytes, from
// offsets inside, at and past its end.
template <typename ByFd>
void expect_hashed_from_position(const char* prefix, const std::vector<uint8_t>& data, ByFd&& by_fd) {
    const size_t n = (2u << 20) + 333;
    const temp_file file(prefix, data.data(), n);
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    for (size_t at : {size_t{1}, size_t{1024}, size_t{5000}, n - 1, n, n + 10}) {
        ASSERT_EQ(seek_fd(file.fd, static_cast<int64_t>(at), SEEK_SET), static_cast<int64_t>(at));
        const size_t left = at < n ? n - at : 0;
        EXPECT_EQ(root_by([&](uint64_t r[3]) { return by_fd(file.fd, r); }),
                  reference_root(data.data() + (at < n ? at : n), left))
            << "from " << at;
    }
}

// n bytes through a pipe whose writer cuts them into pieces of changing
// sizes: by_fd(read_end, job, result) gives expected and counts every byte.
template <typename ByFd>
void expect_pipe_root(const uint8_t* data, size_t n, const std::string& expected, ByFd&& by_fd) {
    int ends[2];
    ASSERT_TRUE(make_pipe(ends)) << std::strerror(errno);
    std::thread writer([&] {
        for (size_t at = 0, piece = 1; at < n; piece = piece * 3 % 10007 + 1) {
            const size_t len = std::min(piece, n - at);
            const long w = write_fd(ends[1], data + at, len);
            if (w <= 0) break;
            at += static_cast<size_t>(w);
        }
        close_fd(ends[1]);
    });
    tth::thex_job job{};
    const std::string got = root_by([&](uint64_t r[3]) { return by_fd(ends[0], &job, r); });
    writer.join();
    close_fd(ends[0]);
    EXPECT_EQ(got, expected) << n << " bytes";
    EXPECT_EQ(job.done.load(), n);
}

// A size taken before a file shrank or grew, told to the chunk reader as a
// start and a size that are no longer the file's: shrunk, a read meets the
// end early; grown, a byte lies past the end. On each thread count,
// range(threads, fd, start, size, result) fails with ERR_CHANGED, never
// with a root.
template <typename Range>
void expect_changed_sizes_fail(const char* prefix, const std::vector<uint8_t>& data, Range&& range) {
    const uint64_t n = 40 * 1024 + 5;
    const temp_file file(prefix, data.data(), n);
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
    for (unsigned threads : thread_counts) {
        for (const row& r : rows) {
            const std::string what = std::string(r.what) + ", " + std::to_string(threads) + " threads";
            tth::seterror(tth::ERR_NONE, "before");
            uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
            const int rc = range(threads, file.fd, r.start, r.size, result);
            expect_failure(rc, result, tth::ERR_CHANGED, 0, "test", what);
        }
    }
}

// With the stop asked for before the start, by_name(name, job, result) on
// the file and by_fd(fd, job, result) on the pipe fail with ERR_UNKNOWN in
// their own contexts and count no bytes.
template <typename ByName, typename ByFd>
void expect_stopped_before_the_start(const temp_file& file, int pipe_fd, unsigned threads, const char* name_context,
                                     const char* fd_context, ByName&& by_name, ByFd&& by_fd) {
    tth::thex_job job{};
    job.stop = 1;
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    expect_failure(by_name(file.name.c_str(), &job, result), result, tth::ERR_UNKNOWN, 0, name_context,
                   "file, " + std::to_string(threads) + " threads");
    expect_failure(by_fd(pipe_fd, &job, result), result, tth::ERR_UNKNOWN, 0, fd_context,
                   "pipe, " + std::to_string(threads) + " threads");
    EXPECT_EQ(job.done.load(), 0u);
}

// Asked to stop once some bytes are done, root(job, result) returns -1 with
// ERR_UNKNOWN in context and leaves the result alone.
template <typename Root>
void expect_stopped_while_hashing(const char* context, const std::string& what, Root&& root) {
    tth::thex_job job{};
    std::thread stopper([&] {
        while (job.done.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
        job.stop.store(1, std::memory_order_relaxed);
    });
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    const int rc = root(&job, result);
    stopper.join();
    expect_failure(rc, result, tth::ERR_UNKNOWN, 0, context, what);
}

#if !defined(_WIN32)
// A sysfs file that reports a size of a page and reads less: the kernel's
// own file that shrinks between the size check and the reads. Null where
// there is none.
inline const char* short_reading_file() {
    const char* name = "/sys/devices/system/cpu/online";
    struct stat st;
    return stat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4096 ? name : nullptr;
}
#endif

#if !defined(_WIN32)  // setrlimit and /proc: POSIX only
// The sanitizers reserve far more address space than a cap just above what
// is in use leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
inline constexpr bool sanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool sanitized = false;
#endif

// Caps this process's address space at room bytes above what it uses now;
// false, with a line on stderr, when it cannot.
inline bool cap_address_space(rlim_t room) {
    unsigned long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
    const rlimit limit{cap, cap};
    if (pages != 0 && setrlimit(RLIMIT_AS, &limit) == 0) return true;
    std::fprintf(stderr, "cannot cap the address space\n");
    return false;
}

// False where a cap is taken but does not hold: qemu-user accepts
// setrlimit(RLIMIT_AS) for its guest and keeps no cap. A child capped at
// 1 MiB of room must fail to map 64 MiB. A cap that cannot be set is no
// answer here: the fixture itself fails on it.
inline bool address_space_cap_holds() {
    const pid_t pid = fork();
    if (pid < 0) return true;
    if (pid == 0) {
        if (!cap_address_space(1u << 20)) _exit(0);
        void* p = mmap(nullptr, 64u << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        _exit(p == MAP_FAILED ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}
#endif

}  // namespace test_support
