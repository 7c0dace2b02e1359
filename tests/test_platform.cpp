// The platform layer's own promises where no module's tests reach them: the
// positional read, the processor count, the system's error texts, the
// descriptor checks, the open of a UTF-8 name, what the readers of disks
// ask (a device's disk, a file's place on it, advice to the page cache), and
// a repair's writes into an existing file.
#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif
#if defined(__linux__)
#include <fcntl.h>  // fallocate
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include "file_fixture.h"
#include "support.h"
#include "thex_fixtures.h"

#if !defined(_WIN32)
#include <sys/stat.h>  // mkfifo
#endif

namespace fs = std::filesystem;
namespace platform = tth::platform;
using namespace test_support;

namespace {

// Supplies dir and write_file to the tests that need files; those that need none belong to the
// plain suite Platform.
class PlatformFiles : public test_support::FileFixture {
protected:
    PlatformFiles() : FileFixture("tthkit-platform") {}
};

// i * 7 alone would repeat every 256 bytes as a uint8_t; i / 251 shifts the sequence, so that a
// read misplaced by 256 shows. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 after the cast.
std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

TEST_F(PlatformFiles, PreadReadsAtTheOffsetAndStopsAtTheEnd) {
    const std::vector<uint8_t> bytes = counting_bytes(100000);
    const int fd = open_read(write_file("data.bin", bytes));
    ASSERT_GE(fd, 0);
    struct row {
        uint64_t offset;
        uint32_t count;
        int32_t expected;
    };
    // The file has 100000 bytes: 4096 asked for at 99000 give the 1000 that are left, and from
    // 100000 on the answer is 0, not an error. That includes the largest offset, which would be -1
    // if taken as signed.
    const row rows[] = {
        {0, 4096, 4096},       {12345, 1, 1},   {99999, 1, 1},     {99000, 4096, 1000},
        {100000, 4096, 0},     {100001, 16, 0}, {uint64_t{1} << 40, 16, 0},
        {~uint64_t{0}, 16, 0},
    };
    std::vector<uint8_t> buf(4096);
    for (const row& r : rows) {
        SCOPED_TRACE("offset " + std::to_string(r.offset));
        const int32_t n = platform::fd_pread(fd, buf.data(), r.count, r.offset);
        ASSERT_EQ(n, r.expected) << platform::last_error();
        // At or past the end there is nothing to compare, and bytes.data() + r.offset would point
        // outside the vector.
        if (n > 0) {
            EXPECT_EQ(std::memcmp(buf.data(), bytes.data() + r.offset, static_cast<size_t>(n)), 0);
        }
    }
    close_fd(fd);
}

// Threads sharing one descriptor each get their own ranges. POSIX leaves the
// position where it was; Windows moves it (see platform.h).
TEST_F(PlatformFiles, PreadFromManyThreadsOnOneDescriptor) {
    const std::vector<uint8_t> bytes = counting_bytes(1 << 20);
    const int fd = open_read(write_file("data.bin", bytes));
    ASSERT_GE(fd, 0);
    // A position that is not 0, so that the check after the threads can tell an untouched one from
    // one that was reset.
    ASSERT_EQ(seek_fd(fd, 777, SEEK_SET), 777);
    const uint64_t seed = test_seed();
    // One counter for each thread, written by that thread alone and read after the joins, so no
    // lock is needed.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own generator and seed, so the ranges differ between threads and
            // come back with the same test_seed.
            std::mt19937_64 rng(seed + static_cast<uint64_t>(t));
            std::vector<uint8_t> buf(8192);
            for (int i = 0; i < 500; ++i) {
                const uint64_t offset = rng() % bytes.size();
                const uint32_t count = 1 + static_cast<uint32_t>(rng() % buf.size());
                const int32_t n = platform::fd_pread(fd, buf.data(), count, offset);
                // A range may run past the end: at offset 1048570 of 1048576 bytes, a count of 100
                // must give 6.
                const uint64_t want = std::min<uint64_t>(count, bytes.size() - offset);
                // The length is compared first; the buffer is looked at only when it holds all the
                // bytes wanted.
                if (n != static_cast<int32_t>(want) || std::memcmp(buf.data(), bytes.data() + offset, want) != 0)
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
#if !defined(_WIN32)
    EXPECT_EQ(seek_fd(fd, 0, SEEK_CUR), 777);
#endif
    close_fd(fd);
}

TEST_F(PlatformFiles, PreadPastFourGibInASparseFile) {
    const std::string path = (dir / "sparse.bin").string();
    // Three bytes before the 4 GiB line, so that "ACR" lies below it and "OSS" starts exactly at
    // 2^32.
    const uint64_t at = (uint64_t{1} << 32) - 3;
    // The file's size is 8 GiB, so the bytes around the marker are inside the file and read as
    // zeros.
    ASSERT_TRUE(make_sparse_file(path, uint64_t{1} << 33));
    const int w = open_write(path);
    ASSERT_GE(w, 0);
    ASSERT_EQ(seek_fd(w, static_cast<int64_t>(at), SEEK_SET), static_cast<int64_t>(at));
    ASSERT_EQ(write_fd(w, "ACROSS", 6), 6);
    // Closed before the file is opened for reading, with the result checked, since a write may
    // report its failure only here.
    ASSERT_EQ(close_fd(w), 0);
    const int fd = open_read(path);
    ASSERT_GE(fd, 0);
    char buf[8] = {};
    ASSERT_EQ(platform::fd_pread(fd, buf, 8, at - 1), 8);
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(std::string(buf, 8), std::string("\0ACROSS\0", 8));
    // at + 3 is 2^32. An offset cut to 32 bits would read from 0 instead and find zeros where
    // "OSS" is expected.
    ASSERT_EQ(platform::fd_pread(fd, buf, 4, at + 3), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("OSS\0", 4));
    close_fd(fd);
}

// A UTF-8 name reaches the file whose name it spells (on Windows through its
// UTF-16 form, not the ANSI code page); one that is not UTF-8 is no name
// there, and bytes of a name nobody has here.
TEST_F(PlatformFiles, OpenReadUtf8FindsTheNameItSpells) {
    // The first character needs a surrogate pair in UTF-16 and four bytes in UTF-8; the others
    // take two or three bytes, so every longer form of UTF-8 occurs.
    const char8_t* spelled = u8"\U0001F600 \u041F\u0440\u0438 \u03B1\u03B2 \u6F22";
    const fs::path path = dir / fs::path(spelled);
    std::ofstream(path, std::ios::binary) << "spelled";
    const std::u8string u8 = path.u8string();
    const int fd = platform::fd_open_read_utf8(std::string(u8.begin(), u8.end()).c_str());
    ASSERT_GE(fd, 0);
    // Zero-filled, so that the seven bytes read are followed by a terminator for the comparison
    // below.
    char buf[16] = {};
    EXPECT_EQ(platform::fd_read(fd, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf), "spelled");
    EXPECT_EQ(platform::fd_close(fd), 0);

    const std::u8string dir8 = dir.u8string();
    // The bytes FF and FE occur nowhere in UTF-8. The directory before them exists, so the failure
    // can come only from the last name.
    const std::string bad = std::string(dir8.begin(), dir8.end()) + "/\xFF\xFE";
    EXPECT_EQ(platform::fd_open_read_utf8(bad.c_str()), -1);
#if defined(_WIN32)
    EXPECT_EQ(platform::last_error(), platform::error_bad_name());
#else
    EXPECT_EQ(platform::last_error(), platform::error_not_found());
#endif
}

TEST(Platform, PreadAndSizeRefuseAPipe) {
    int fds[2];
    ASSERT_TRUE(make_pipe(fds));
    // Bytes are waiting, so a positional read that fell back to a plain read would succeed and use
    // them up; the read at the end would then miss them.
    ASSERT_EQ(write_fd(fds[1], "abc", 3), 3);
    char buf[3];
    EXPECT_EQ(platform::fd_pread(fds[0], buf, 3, 0), -1);
    uint64_t size = 12345;
    EXPECT_EQ(platform::fd_size(fds[0], &size), -1);
    // On failure the caller's size keeps its value.
    EXPECT_EQ(size, 12345u);
    // Nothing was taken from the pipe.
    EXPECT_EQ(platform::fd_read(fds[0], buf, 3), 3);
    close_fd(fds[0]);
    close_fd(fds[1]);
}

TEST(Platform, OnlineProcessorsMatchTheStandardLibrary) {
    const unsigned n = platform::online_processors();
    EXPECT_GE(n, 1u);
    const unsigned std_count = std::thread::hardware_concurrency();
    // The standard library may answer 0 when it cannot tell the count; then there is nothing to
    // compare with.
    if (std_count != 0) {
        EXPECT_EQ(n, std_count);
    }
}

// Run alone by the next test, under taskset, with the count it must see.
TEST(Platform, UsableProcessorsAreThoseOfTheAffinityMask) {
    const unsigned n = platform::usable_processors();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, platform::online_processors());
    // In an ordinary run the variable is unset and only the bounds above are checked; the taskset
    // test sets it to ask for an exact count.
    if (const char* expected = std::getenv("TTHKIT_USABLE_PROCESSORS")) {
        EXPECT_EQ(n, std::stoul(expected));
    }
}

#if defined(__linux__)  // taskset
TEST(Platform, UsableProcessorsFollowTaskset) {
    // The link leads to the running test program, which is started again below as a child with a
    // smaller affinity mask.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    struct row {
        const char* cpus;
        const char* count;
    };
    int ran = 0;
    // Processor 0 alone must give 1, processors 0 and 1 must give 2; a single row could be met by
    // a constant.
    for (const row& r : {row{"0", "1"}, row{"0,1", "2"}}) {
        // taskset is missing, or the processors are not ours to ask for.
        if (std::system((std::string("taskset -c ") + r.cpus + " true >/dev/null 2>&1").c_str()) != 0) continue;
        ++ran;
        // Under qemu-user the child runs under it too (its words, space-separated).
        const char* emulator = std::getenv("TTHKIT_UNDER_EMULATOR");
        // The assignment in front puts the variable into the environment of taskset, which hands
        // it on to the test program. The path is in single quotes so that spaces in it do not
        // split it, and 2>&1 brings the child's errors into the text read below.
        const std::string command = std::string("TTHKIT_USABLE_PROCESSORS=") + r.count + " taskset -c " + r.cpus +
                                    " " + (emulator ? emulator : "") + " '" + self +
                                    "' --gtest_filter=Platform.UsableProcessorsAreThoseOfTheAffinityMask 2>&1";
        std::FILE* child = popen(command.c_str(), "r");
        ASSERT_NE(child, nullptr);
        std::string out;
        char buf[512];
        // Reads until the child closes its output. Calling pclose earlier could break off a child
        // that is still writing.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
        EXPECT_EQ(pclose(child), 0) << out;
        // An exit status of 0 is not enough: a filter that matches no test also ends with 0, for
        // instance after the other test was renamed.
        EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    }
    // Skipped only when neither row could run; one row is enough for a result.
    if (ran == 0) GTEST_SKIP() << "taskset is missing, or processor 0 is not ours";
}
#endif

// A name that does not exist, or one below a directory that does not, is
// missing; a name that cannot be read is not.
TEST_F(PlatformFiles, MissingNamesAreToldFromOtherFailures) {
    const std::string file = write_file("there", {1});
    struct row {
        std::string name;
        bool missing;
    };
    const row rows[] = {
        {(dir / "not-there").string(), true},
        {(dir / "no-dir" / "not-there").string(), true},
    };
    for (const row& r : rows) {
        // Cleared so that the first check cannot pass on an error left by an earlier call.
        platform::set_last_error(0);
        EXPECT_EQ(platform::fd_open_read(r.name.c_str()), -1) << r.name;
        EXPECT_EQ(platform::error_is_missing(platform::last_error()), r.missing) << r.name;
        EXPECT_EQ(platform::fd_open_read_utf8(r.name.c_str()), -1) << r.name;
        EXPECT_EQ(platform::error_is_missing(platform::last_error()), r.missing) << r.name << ", UTF-8";
    }
    EXPECT_TRUE(platform::error_is_missing(platform::error_not_found()));
    // 0, which stands for no error, must not count as missing either.
    for (int code : {0, error_access_denied, error_bad_descriptor, error_out_of_memory})
        EXPECT_FALSE(platform::error_is_missing(code)) << code;
}

TEST(Platform, MapGranularityIsTheSystems) {
    // Two separate ways to ask the system, the platform layer's and the test support's, must
    // agree.
    EXPECT_EQ(platform::map_granularity(), map_alignment());
#if defined(_WIN32)
    EXPECT_EQ(platform::map_granularity(), 65536u);
#endif
}

// Room is looked for and given back: asking again and again holds nothing,
// and a look that finds too little leaves the room it did find.
TEST(Platform, AddressSpaceRoomIsGivenBack) {
    EXPECT_TRUE(platform::address_space_room(0));
#if defined(__linux__)
    const auto mapped = [] {
        unsigned long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        return pages;
    };
    const unsigned long before = mapped();
#endif
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(platform::address_space_room((uint64_t{256} << 20) + 4096)) << i;
#if defined(__linux__)
    // Under qemu-user the count is the emulator's own, which keeps what it maps.
    if (std::getenv("TTHKIT_UNDER_EMULATOR") == nullptr) {
        EXPECT_EQ(mapped(), before);
    }
    if (test_support::sanitized || !test_support::address_space_cap_holds()) return;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Past a piece (64 MiB on a 64-bit system): too much finds some first.
        if (!test_support::cap_address_space(rlim_t{100} << 20)) _exit(3);
        const bool some = platform::address_space_room(uint64_t{80} << 20);
        const bool too_much = platform::address_space_room(uint64_t{160} << 20);
        const bool some_again = platform::address_space_room(uint64_t{80} << 20);
        _exit(some && !too_much && some_again ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

// A closed descriptor is no descriptor, whatever the runtime would still
// answer for it.
TEST_F(PlatformFiles, ClosedDescriptorFailsEveryCall) {
    const int fd = open_read(write_file("x", {1, 2, 3}));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close_fd(fd), 0);
    char buf[4];
    uint64_t size;
    struct row {
        const char* what;
        // One return type for all the calls, whose own result types differ in width; each reports
        // failure as -1.
        std::function<long()> call;
    };
    // Nothing between the close above and these calls may open a file: the system would give out
    // the same number again, and the calls, fd_close among them, would reach the new file.
    const row rows[] = {
        {"fd_set_mode", [&] { return platform::fd_set_mode(fd, platform::MODE_BINARY); }},
        {"fd_size", [&] { return platform::fd_size(fd, &size); }},
        {"fd_read", [&] { return platform::fd_read(fd, buf, 4); }},
        {"fd_pread", [&] { return platform::fd_pread(fd, buf, 4, 0); }},
        {"fd_close", [&] { return platform::fd_close(fd); }},
    };
    for (const row& r : rows) {
        // Cleared before each call, so that every function must set the error itself and not
        // inherit it from the row before.
        platform::set_last_error(0);
        EXPECT_EQ(r.call(), -1) << r.what;
        EXPECT_EQ(platform::last_error(), error_bad_descriptor) << r.what;
    }
}

// The system's texts come without their line end; a code without a text, or
// a buffer too small for it, gives 0.
TEST(Platform, ErrorMessagesLoseTheirLineEnd) {
    char buf[512];
    for (int code : {error_not_found, error_access_denied, error_bad_descriptor, error_out_of_memory}) {
        const size_t n = platform::error_message(code, buf, sizeof buf);
        // ASSERT, because the checks below index buf[n - 1] and pass n as a buffer size.
        ASSERT_GT(n, 1u) << code;
        EXPECT_EQ(std::strlen(buf), n) << code;
        EXPECT_NE(buf[n - 1], '\n') << code;
        EXPECT_NE(buf[n - 1], '\r') << code;
        EXPECT_EQ(std::strchr(buf, '\r'), nullptr) << buf;
        // The size must count the terminator: a text of 17 characters needs 18 bytes, and with 17
        // the result is 0.
        EXPECT_EQ(platform::error_message(code, buf, n), 0u) << "no room for the terminator";
    }
#if defined(_WIN32)
    EXPECT_EQ(platform::error_message(0x2000abcd, buf, sizeof buf), 0u);
#else
    // C libraries may answer an unknown number with filler such as "Unknown error 4000"; that does
    // not count as a text.
    EXPECT_EQ(platform::error_message(4000, buf, sizeof buf), 0u);
#endif
}

TEST(Platform, ErrorMessageKeepsTheLastError) {
    char buf[512];
    // The stored code and the code asked about differ, so a lookup that changed the stored one
    // would show.
    platform::set_last_error(error_access_denied);
    platform::error_message(error_not_found, buf, sizeof buf);
    EXPECT_EQ(platform::last_error(), error_access_denied);
}

TEST_F(PlatformFiles, CreateNewLeavesAnExistingFileAlone) {
    const std::string path = write_file("taken", {'k', 'e', 'e', 'p'});
    platform::set_last_error(0);
    EXPECT_EQ(platform::file_create_new(path.c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    // Still the four bytes of "keep": the refused call did not cut the file to nothing.
    EXPECT_EQ(fs::file_size(path), 4u);
    const std::string fresh = (dir / "fresh").string();
    std::FILE* f = platform::file_create_new(fresh.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite("a\r\nb\n", 1, 5, f), 5u);  // untranslated
    EXPECT_EQ(std::fclose(f), 0);
    // In Windows' text mode each '\n' would gain a '\r', which would make 7 bytes of these 5.
    EXPECT_EQ(fs::file_size(fresh), 5u);
}

// A file's identity follows the file, not its name: a rename and a hard link
// keep it, a symbolic link leads to it, another file has another; its time
// is the system's to the nanosecond (Windows: to 100 ns), so that a rewrite
// of the same size within one second shows.
// A regular file, through a link too, is one; a directory, a device or a
// FIFO (looked at without waiting for a writer) is not; a missing name is
// told as missing.
TEST_F(PlatformFiles, TellsARegularFile) {
    const std::string file = write_file("plain", {1, 2, 3});
    struct row {
        const char* what;
        std::string name;
        int is;
    };
    std::vector<row> rows = {
        {"a file", file, 1},
        {"a directory", dir.string(), 0},
        {"nothing", (dir / "none").string(), -1},
#if defined(_WIN32)
        {"a device", "NUL", 0},
#else
        {"a device", "/dev/null", 0},
#endif
    };
    std::error_code linked;
    fs::create_symlink(file, dir / "link", linked);
    if (!linked) rows.push_back({"a link to a file", (dir / "link").string(), 1});
#if !defined(_WIN32)
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    rows.push_back({"a FIFO", fifo, 0});
#endif
    for (const row& r : rows) {
        platform::set_last_error(0);
        EXPECT_EQ(platform::path_is_regular(r.name.c_str()), r.is) << r.what;
        if (r.is < 0) {
            EXPECT_TRUE(platform::error_is_missing(platform::last_error())) << r.what;
        }
    }
}

TEST_F(PlatformFiles, IdentityFollowsTheFile) {
    const std::string name = write_file("data", counting_bytes(1000));
    auto identity = [](const fs::path& path) {
        platform::file_id id;
        platform::set_last_error(0);
        const std::u8string name8 = path.u8string();
        EXPECT_EQ(platform::path_identity(std::string(name8.begin(), name8.end()).c_str(), &id), 0)
            << path << ": " << platform::last_error();
        return id;
    };
    auto same = [](const platform::file_id& a, const platform::file_id& b) {
        return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
    };
    const platform::file_id first = identity(name);
    EXPECT_EQ(first.size, 1000u);
    EXPECT_EQ(first.links, 1u);
    const int fd = open_read(name);
    ASSERT_GE(fd, 0);
    platform::file_id by_fd;
    ASSERT_EQ(platform::fd_identity(fd, &by_fd), 0);
    EXPECT_TRUE(same(by_fd, first)) << "descriptor";
    close_fd(fd);

    fs::rename(name, dir / "moved");
    EXPECT_TRUE(same(identity(dir / "moved"), first)) << "renamed";
    std::error_code failed;
    fs::create_hard_link(dir / "moved", dir / "hard", failed);
    if (!failed) {
        EXPECT_TRUE(same(identity(dir / "hard"), first)) << "hard link";
        // Both names count, by name and by descriptor.
        EXPECT_EQ(identity(dir / "moved").links, 2u);
        const int linked = open_read((dir / "hard").string());
        ASSERT_GE(linked, 0);
        platform::file_id linked_id;
        ASSERT_EQ(platform::fd_identity(linked, &linked_id), 0);
        EXPECT_EQ(linked_id.links, 2u);
        close_fd(linked);
    }
    fs::create_symlink(dir / "moved", dir / "soft", failed);
    if (!failed) {
        EXPECT_TRUE(same(identity(dir / "soft"), first)) << "symbolic link";
    }
    const platform::file_id other = identity(write_file("other", counting_bytes(1000)));
    EXPECT_TRUE(other.device == first.device && other.inode != first.inode) << "another file";
    const platform::file_id folder = identity(dir);
    EXPECT_NE(folder.inode, first.inode) << "a directory has one too";

    // Times set through the standard library, read back by it too.
    const fs::path moved = dir / "moved";
    const auto base = std::chrono::file_clock::now() - std::chrono::hours(24 * 400);
    for (const auto step : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(100), std::chrono::nanoseconds(123456700),
                            std::chrono::nanoseconds(5000000000)}) {
        fs::last_write_time(moved, base + step);
        const auto system_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::file_clock::to_sys(fs::last_write_time(moved)).time_since_epoch());
        const platform::file_id now = identity(moved);
        EXPECT_EQ(now.mtime_ns, system_ns.count()) << step.count() << " ns on";
    }
#if !defined(_WIN32)  // mingw's standard library sets whole seconds
    fs::last_write_time(moved, base);
    const int64_t at_base = identity(moved).mtime_ns;
    fs::last_write_time(moved, base + std::chrono::nanoseconds(1));
    EXPECT_EQ(identity(moved).mtime_ns - at_base, 1) << "1 ns apart";
#endif

    // A rewrite of the same size once the clock has moved.
    const platform::file_id before = identity(moved);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_file("moved", counting_bytes(1000));
    const platform::file_id after = identity(moved);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.size, before.size);
    EXPECT_NE(after.mtime_ns, before.mtime_ns);
}

// The change time moves with what the modification time can be set back
// over (a rewrite with its time restored, a rename); the birth time stays with
// the file and tells it from a new one, where the file system keeps one.
TEST_F(PlatformFiles, IdentityTellsChangesTheTimeHides) {
    auto identity = [](const fs::path& path) {
        platform::file_id id;
        const std::u8string name8 = path.u8string();
        EXPECT_EQ(platform::path_identity(std::string(name8.begin(), name8.end()).c_str(), &id), 0) << path;
        return id;
    };
    const fs::path path = write_file("kept", counting_bytes(1000));
    // A whole second, which every standard library here can set back.
    const auto mtime = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(path)) - std::chrono::hours(1);
    fs::last_write_time(path, mtime);
    const platform::file_id before = identity(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<uint8_t> other = counting_bytes(1000);
    other[500] ^= 1;
    write_file("kept", other);
    fs::last_write_time(path, mtime);
    const platform::file_id rewritten = identity(path);
    EXPECT_EQ(rewritten.mtime_ns, before.mtime_ns) << "the time was set back";
    EXPECT_NE(rewritten.ctime_ns, before.ctime_ns) << "the change time was not";
#if !defined(_WIN32)  // Wine makes a creation time up from the other times
    EXPECT_EQ(rewritten.birth_ns, before.birth_ns) << "the same file";
#endif

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::rename(path, dir / "renamed");
    const platform::file_id renamed = identity(dir / "renamed");
#if !defined(_WIN32)  // NTFS leaves ChangeTime alone on a rename; Wine's creation time, as above
    EXPECT_EQ(renamed.birth_ns, before.birth_ns) << "a rename keeps the file";
    EXPECT_NE(renamed.ctime_ns, rewritten.ctime_ns) << "a rename changes the inode";
#endif

    const int fd = open_read((dir / "renamed").string());
    ASSERT_GE(fd, 0);
    platform::file_id by_fd;
    ASSERT_EQ(platform::fd_identity(fd, &by_fd), 0);
    close_fd(fd);
    EXPECT_EQ(by_fd.ctime_ns, renamed.ctime_ns);
    EXPECT_EQ(by_fd.birth_ns, renamed.birth_ns);

    if (before.birth_ns != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fs::remove(dir / "renamed");
        const platform::file_id fresh = identity(write_file("fresh", counting_bytes(1000)));
        EXPECT_GT(fresh.birth_ns, before.birth_ns) << "a new file, whatever inode it got";
    }
}

TEST_F(PlatformFiles, IdentityFailsWithoutAFile) {
    platform::file_id id;
    // A mark that the three failing calls below must leave as it is; the last line checks it.
    id.inode = 12345;
    platform::set_last_error(0);
    EXPECT_EQ(platform::path_identity((dir / "not-there").string().c_str(), &id), -1);
    EXPECT_TRUE(platform::error_is_missing(platform::last_error())) << platform::last_error();
    int fds[2];
    ASSERT_TRUE(make_pipe(fds));
    EXPECT_EQ(platform::fd_identity(fds[0], &id), -1) << "a pipe";
    // Both ends are closed and nothing is opened after them, so fds[0] is still an unused number
    // when it is tried again below.
    close_fd(fds[0]);
    close_fd(fds[1]);
    EXPECT_EQ(platform::fd_identity(fds[0], &id), -1) << "a closed descriptor";
    EXPECT_EQ(id.inode, 12345u);
}

// Set through the runtime, read in UTF-8: on Windows through UTF-16.
TEST(Platform, EnvironmentInUtf8) {
    const char* name = "TTHKIT_TEST_ENV_UTF8";
    // Nine bytes for five characters: 2 + 1 + 2 + 1 + 3. So a buffer of 9 is too small and one of
    // 10 is just enough.
    const std::string value = "\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2";  // "été 漢"
    auto set = [&](const char* v) {
#if defined(_WIN32)
        // Any value but null sets this fixed text, the UTF-16 form of value above, so the two must
        // be changed together. An empty text removes the variable on Windows. The cast works
        // because wchar_t has 16 bits there.
        _wputenv_s(L"TTHKIT_TEST_ENV_UTF8", v == nullptr ? L"" : reinterpret_cast<const wchar_t*>(u"\u00E9t\u00E9 \u6F22"));
#else
        if (v == nullptr) unsetenv(name);
        else setenv(name, v, 1);
#endif
    };
    char buf[64];
    set(value.c_str());
    ASSERT_EQ(platform::env_utf8(name, buf, sizeof buf), value.size());
    EXPECT_EQ(std::string(buf), value);
    EXPECT_EQ(platform::env_utf8(name, buf, value.size()), 0u) << "no room for the terminator";
    EXPECT_EQ(platform::env_utf8(name, buf, value.size() + 1), value.size());
    set(nullptr);
    // The same 0 as for a buffer that is too small, so the result alone does not tell the two
    // apart.
    EXPECT_EQ(platform::env_utf8(name, buf, sizeof buf), 0u) << "unset";
}


// A file of n bytes written through the layer and handed to the disk, or
// left in memory (synced false): its name, or "" when it could not be made.
std::string write_new_file(const fs::path& path, size_t n, bool synced) {
    const std::string name = path.string();
    const int fd = platform::fd_create_new_utf8(name.c_str(), nullptr);
    if (fd < 0) return "";
    const std::vector<uint8_t> bytes = counting_bytes(n);
    bool ok = true;
    for (size_t at = 0; ok && at < n;) {
        const int32_t w = platform::fd_write(fd, bytes.data() + at, static_cast<uint32_t>(n - at));
        ok = w > 0;
        at += ok ? static_cast<size_t>(w) : 0;
    }
    if (synced && platform::fd_sync(fd) != 0) ok = false;
    if (platform::fd_close(fd) != 0) ok = false;
    return ok ? name : "";
}

// Advice is taken on a regular file, over any range (one past what an offset
// holds reaches to the end), and refused for what is no open descriptor.
TEST_F(PlatformFiles, AdviceIsTakenOnAFileAndRefusedWithoutOne) {
    const int fd = open_read(write_file("advised", counting_bytes(100000)));
    ASSERT_GE(fd, 0);
    const uint64_t all = ~uint64_t{0};
    struct row {
        const char* what;
        std::function<int(int)> call;
    };
    const row rows[] = {
        {"sequential", [](int f) { return platform::fd_advise_sequential(f); }},
        {"willneed", [](int f) { return platform::fd_advise_willneed(f, 4096, 8192); }},
        {"willneed to the end", [&](int f) { return platform::fd_advise_willneed(f, 0, all); }},
        {"willneed past the end", [&](int f) { return platform::fd_advise_willneed(f, all, all); }},
        {"dontneed", [](int f) { return platform::fd_advise_dontneed(f, 0, 100000); }},
        {"dontneed to the end", [&](int f) { return platform::fd_advise_dontneed(f, 1u << 20, all); }},
    };
    for (const row& r : rows) {
        platform::set_last_error(0);
        EXPECT_EQ(r.call(fd), 0) << r.what << ": " << platform::last_error();
    }
    ASSERT_EQ(close_fd(fd), 0);
    for (const row& r : rows) {
        platform::set_last_error(0);
        EXPECT_EQ(r.call(fd), -1) << r.what << ", closed";
        EXPECT_EQ(platform::last_error(), error_bad_descriptor) << r.what << ", closed";
    }
}

// Whatever a system can say of the disks, asking never fails worse than -1
// with the result left alone, and a disk it names is a whole disk: itself.
TEST_F(PlatformFiles, DiskQuestionsAnswerOrFailCleanly) {
    uint64_t device = 0;
    ASSERT_EQ(platform::path_device(dir.string().c_str(), &device), 0);
    const int rotational = platform::device_rotational(device);
    EXPECT_TRUE(rotational == 0 || rotational == 1) << rotational;
    uint64_t disk = 0xD15C;
    const int found = platform::device_disk(device, &disk);
    const auto said = static_cast<unsigned long long>(found == 0 ? disk : uint64_t(platform::last_error()));
    std::printf("device %llx: %s %llx, rotational %d\n", static_cast<unsigned long long>(device),
                found == 0 ? "on disk" : "on no disk known, error", said, rotational);
    if (found == 0) {
        uint64_t again = 0xD15C;
        EXPECT_EQ(platform::device_disk(disk, &again), 0) << "a disk lies on itself";
        EXPECT_EQ(again, disk);
        EXPECT_EQ(platform::device_rotational(disk), rotational) << "the disk's answer is its volume's";
    } else {
        EXPECT_EQ(disk, 0xD15Cu) << "untouched on failure";
    }
    for (const bool synced : {true, false}) {
        const std::string name = write_new_file(dir / (synced ? "synced" : "cached"), 100000, synced);
        ASSERT_FALSE(name.empty());
        const int fd = open_read(name);
        ASSERT_GE(fd, 0);
        uint64_t place = 0xD15C;
        const int placed = platform::fd_disk_place(fd, &place);
        std::printf("a %s file: %s\n", synced ? "synced" : "cached", placed == 0 ? "a place" : "no place");
        if (placed != 0) {
            EXPECT_EQ(place, 0xD15Cu) << "untouched on failure";
        }
        close_fd(fd);
    }
    const int empty = open_read(write_file("empty", {}));
    ASSERT_GE(empty, 0);
    uint64_t place = 0xD15C;
    EXPECT_EQ(platform::fd_disk_place(empty, &place), -1) << "an empty file lies nowhere";
    EXPECT_EQ(place, 0xD15Cu);
    ASSERT_EQ(close_fd(empty), 0);
    EXPECT_EQ(platform::fd_disk_place(empty, &place), -1) << "a closed descriptor";
    EXPECT_EQ(place, 0xD15Cu);
}

#if defined(__linux__)  // sysfs, FIEMAP and the page cache are Linux's

// tmpfs and ramfs are memory; the descriptor of a pipe or of a file on the
// root file system (a disk, or an overlay of one) is not; a closed one fails.
TEST(Platform, FdInMemoryTellsTmpfs) {
    struct row {
        const char* dir;
        int want;
    };
    for (const row& r : {row{"/dev/shm", 1}, row{"/proc", 0}}) {
        if (!fs::is_directory(r.dir)) continue;
        const int fd = ::open(r.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << r.dir;
        EXPECT_EQ(platform::fd_in_memory(fd), r.want) << r.dir;
        ::close(fd);
    }
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_EQ(platform::fd_in_memory(pipe_fds[0]), 0) << "a pipe is no file system's";
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(platform::fd_in_memory(pipe_fds[0]), -1) << "a closed descriptor";
}

std::string read_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

uint64_t dev_of(const fs::path& dev_file) {
    unsigned maj = 0;
    unsigned min = 0;
    if (std::sscanf(read_line(dev_file).c_str(), "%u:%u", &maj, &min) != 2) return 0;
    return makedev(maj, min);
}

// Every block device sysfs lists under /sys/block: a plain whole disk is its
// own disk, each of its partitions lies on it, and both answer with the
// disk's queue whether they seek. A device of no disk (tmpfs, a number no
// device has) lies on none.
TEST(Platform, DeviceDiskOfDisksAndTheirPartitions) {
    struct row {
        std::string what;
        uint64_t device;
        uint64_t disk;  // 0: none
        int rotational;
    };
    std::vector<row> rows;
    int partitions = 0;
    std::error_code failed;
    for (const fs::directory_entry& e : fs::directory_iterator("/sys/block", failed)) {
        const fs::path d = e.path();
        const bool stacked = fs::exists(d / "dm") || fs::exists(d / "md") ||
                             !fs::is_empty(d / "slaves", failed);
        if (stacked) continue;  // its disk, if any, depends on what lies below
        const uint64_t disk = dev_of(d / "dev");
        const int rotational = read_line(d / "queue" / "rotational") == "1" ? 1 : 0;
        rows.push_back({d.filename().string(), disk, disk, rotational});
        for (const fs::directory_entry& p : fs::directory_iterator(d, failed))
            if (fs::exists(p.path() / "partition")) {
                rows.push_back({p.path().filename().string(), dev_of(p.path() / "dev"), disk, rotational});
                ++partitions;
            }
    }
    ASSERT_FALSE(rows.empty()) << "no disk in /sys/block";
    struct stat shm;
    ASSERT_EQ(::stat("/dev/shm", &shm), 0);
    rows.push_back({"/dev/shm", shm.st_dev, 0, 0});
    rows.push_back({"no device", makedev(0, 4095), 0, 0});
    rows.push_back({"no block device", makedev(4095, 4095), 0, 0});
    for (const row& r : rows) {
        uint64_t disk = 0xD15C;
        platform::set_last_error(0);
        if (r.disk != 0) {
            EXPECT_EQ(platform::device_disk(r.device, &disk), 0) << r.what << ": " << platform::last_error();
            EXPECT_EQ(disk, r.disk) << r.what;
        } else {
            EXPECT_EQ(platform::device_disk(r.device, &disk), -1) << r.what;
            EXPECT_EQ(disk, 0xD15Cu) << r.what << ": untouched";
        }
        EXPECT_EQ(platform::device_rotational(r.device), r.rotational) << r.what;
    }
    // The root file system's device is one of them where it is a disk or a
    // partition (here /dev/vda, a whole disk).
    struct stat root;
    ASSERT_EQ(::stat("/", &root), 0);
    for (const row& r : rows)
        if (r.device == root.st_dev)
            std::printf("root: %s on disk %llx\n", r.what.c_str(), static_cast<unsigned long long>(r.disk));
    if (partitions == 0) GTEST_SKIP() << "whole disks checked; no partition here to ask about";
}

// A file that holds bytes on the disk has a place, another file another; a
// file that holds none there (empty, all holes, blocks allocated but never
// written, a file of tmpfs) has none. A file not yet synced may be
// anywhere: ext4 allocates at writeback and says it does not know (-1).
TEST_F(PlatformFiles, DiskPlaceOfFilesThatLieOnTheDisk) {
    struct statfs fs_info;
    ASSERT_EQ(::statfs(dir.c_str(), &fs_info), 0);
    constexpr long ext4 = 0xEF53;
    constexpr long xfs = 0x58465342;
    if (fs_info.f_type != ext4 && fs_info.f_type != xfs)
        GTEST_SKIP() << "the temporary directory is on no ext4 or XFS, type " << std::hex << fs_info.f_type;
    auto place_of = [](const std::string& name, uint64_t* place) {
        const int fd = open_read(name);
        EXPECT_GE(fd, 0) << name;
        platform::set_last_error(0);
        const int rc = platform::fd_disk_place(fd, place);
        close_fd(fd);
        return rc;
    };
    // Apart by more than a block each, and a file between them.
    const std::string first = write_new_file(dir / "first", 1 << 20, true);
    ASSERT_FALSE(write_new_file(dir / "between", 1 << 20, true).empty());
    const std::string second = write_new_file(dir / "second", 1 << 20, true);
    ASSERT_FALSE(first.empty() || second.empty());
    uint64_t a = 0;
    uint64_t b = 0;
    ASSERT_EQ(place_of(first, &a), 0) << platform::last_error();
    ASSERT_EQ(place_of(second, &b), 0) << platform::last_error();
    EXPECT_NE(a, b);
    EXPECT_GE(a > b ? a - b : b - a, uint64_t{4096}) << "two files share no block";

    struct row {
        const char* what;
        std::string name;
    };
    std::vector<row> placeless = {
        {"empty", write_new_file(dir / "empty", 0, true)},
    };
    const std::string holes = (dir / "holes").string();
    ASSERT_TRUE(make_sparse_file(holes, 1 << 20));
    placeless.push_back({"all holes", holes});
    const std::string unwritten = (dir / "unwritten").string();
    const int u = ::open(unwritten.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(u, 0);
    const bool allocated = ::fallocate(u, 0, 0, 1 << 20) == 0 && ::fsync(u) == 0;
    ::close(u);
    if (allocated) placeless.push_back({"allocated, never written", unwritten});
    const std::string shm = "/dev/shm/tthkit-platform-" + std::to_string(::getpid());
    std::ofstream(shm, std::ios::binary) << "in memory only";
    placeless.push_back({"tmpfs", shm});
    for (const row& r : placeless) {
        ASSERT_FALSE(r.name.empty()) << r.what;
        uint64_t place = 0xD15C;
        EXPECT_EQ(place_of(r.name, &place), -1) << r.what;
        EXPECT_EQ(place, 0xD15Cu) << r.what << ": untouched";
    }
    fs::remove(shm);

    const std::string cached = write_new_file(dir / "cached", 100000, false);
    ASSERT_FALSE(cached.empty());
    uint64_t place = 0xD15C;
    const int rc = place_of(cached, &place);
    std::printf("a file not synced yet: %s\n", rc == 0 ? "a place" : "no place (delayed allocation)");
    if (rc != 0) {
        EXPECT_EQ(place, 0xD15Cu);
    }

    int fds[2];
    ASSERT_TRUE(make_pipe(fds));
    EXPECT_EQ(platform::fd_disk_place(fds[0], &place), -1) << "a pipe";
    close_fd(fds[0]);
    close_fd(fds[1]);
}

// Dropped pages are no longer there to be read without the disk; pages
// asked for come back. What is in memory is seen through fd_pread_cached.
TEST_F(PlatformFiles, AdviceDropsAndFetchesPages) {
    const std::string name = write_new_file(dir / "paged", 1 << 20, true);
    ASSERT_FALSE(name.empty());
    const int fd = open_read(name);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buf(4096);
    auto cached = [&] { return platform::fd_pread_cached(fd, buf.data(), 4096, 512 * 1024) == 4096; };
    ASSERT_EQ(platform::fd_pread(fd, buf.data(), 4096, 512 * 1024), 4096);
    if (!cached()) {
        close_fd(fd);
        GTEST_SKIP() << "reads that never wait are not there: " << platform::last_error();
    }
    ASSERT_EQ(platform::fd_advise_dontneed(fd, 0, 0), 0);
    EXPECT_FALSE(cached()) << "dropped pages are still in memory";
    ASSERT_EQ(platform::fd_advise_willneed(fd, 0, 0), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cached() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(cached()) << "pages asked for did not come within 20 s";
    close_fd(fd);
}

#endif

}  // namespace

// A file being written whole is locked by its writer: a second open of it
// cannot take the lock until the writer's is gone, and a stale one is
// removed only then.
TEST_F(PlatformFiles, LockOfANewFileKeepsItFromBeingRemoved) {
    const std::string name = (dir / ".L.tthkit-abcdefgh2345~").string();
    const int writer = platform::fd_create_new_utf8(name.c_str(), nullptr);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(platform::fd_lock_try(writer), 0);
    const int other = platform::fd_open_read(name.c_str());
    ASSERT_GE(other, 0);
    platform::set_last_error(0);
    EXPECT_EQ(platform::fd_lock_try(other), -1);
    EXPECT_EQ(platform::last_error(), platform::error_busy());
    EXPECT_EQ(platform::path_remove_unheld_utf8(name.c_str()), 0);
    EXPECT_TRUE(fs::exists(name));
    ASSERT_EQ(platform::fd_close(writer), 0);
    // Windows: the reader's open file is one that does not share its deletion either.
    EXPECT_EQ(platform::fd_lock_try(other), 0);
    ASSERT_EQ(platform::fd_close(other), 0);
    EXPECT_EQ(platform::path_remove_unheld_utf8(name.c_str()), 1);
    EXPECT_FALSE(fs::exists(name));
    platform::set_last_error(0);
    EXPECT_EQ(platform::path_remove_unheld_utf8(name.c_str()), -1);
    EXPECT_TRUE(platform::error_is_missing(platform::last_error()));
}

// Only a regular file is ever removed: a directory, and on POSIX a link
// (not what it names) and a FIFO, are left as they are.
TEST_F(PlatformFiles, RemoveUnheldLeavesWhatIsNoRegularFile) {
    fs::create_directory(dir / "d");
    std::vector<fs::path> kept = {dir / "d"};
#ifndef _WIN32
    const std::string target = write_file("target", {1});
    fs::create_symlink(target, dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(mkfifo((dir / "fifo").string().c_str(), 0600), 0);
    kept.insert(kept.end(), {dir / "link", dir / "dangling", dir / "fifo", dir / "target"});
#endif
    for (const fs::path& p : kept) {
        if (p.filename() == "target") continue;
        EXPECT_EQ(platform::path_remove_unheld_utf8(p.string().c_str()), 0) << p;
    }
    for (const fs::path& p : kept) EXPECT_TRUE(fs::symlink_status(p).type() != fs::file_type::not_found) << p;
}

TEST_F(PlatformFiles, DirEachPrefixedNamesEveryEntryWithThePrefix) {
    for (const char* name : {".L.tthkit-a~", ".L.tthkit-b", ".M.tthkit-a~", ".L.tthki", "x.L.tthkit-c~"})
        write_file(name, {});
    fs::create_directory(dir / ".L.tthkit-dir~");
    std::vector<std::string> names;
    auto each = [](const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); };
    const std::string where = dir.string() + "/";
    ASSERT_EQ(platform::dir_each_prefixed_utf8(where.c_str(), ".L.tthkit-", each, &names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".L.tthkit-a~", ".L.tthkit-b", ".L.tthkit-dir~"}));
    platform::set_last_error(0);
    EXPECT_EQ(platform::dir_each_prefixed_utf8((dir.string() + "/none/").c_str(), "", each, &names), -1);
    EXPECT_TRUE(platform::error_is_missing(platform::last_error()));
}

// The new file's bytes replace the target's, its name is gone; one that is
// not there leaves the target as it was.
TEST_F(PlatformFiles, ReplaceRenamesTheNewFileOverTheTarget) {
    const std::string target = write_file("target", {1, 2});
    const std::string from = (dir / "new").string();
    int fd = platform::fd_create_new_utf8(from.c_str(), target.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::fd_write(fd, "abc", 3), 3);
    ASSERT_EQ(platform::fd_replace_utf8(fd, from.c_str(), target.c_str()), 0);
    EXPECT_FALSE(fs::exists(from));
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
    fd = platform::fd_create_new_utf8((dir / "other").string().c_str(), nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::fd_replace_utf8(fd, from.c_str(), target.c_str()), -1);
    EXPECT_TRUE(platform::error_is_missing(platform::last_error()));
    EXPECT_EQ(fs::file_size(target), 3u);
    EXPECT_FALSE(fd_is_open(fd));
}

// A repair's writes: into a file that exists only, at offsets (growing it
// past its end), nothing cut; the time set is the one read back.
TEST_F(PlatformFiles, ExistingFileWrittenAtOffsetsKeepsTheRest) {
    const std::string name = write_file("target", counting_bytes(1000));
    EXPECT_EQ(platform::fd_open_existing_rw_utf8((dir / "none").string().c_str()), -1);
    EXPECT_TRUE(platform::error_is_missing(platform::last_error()));
    EXPECT_FALSE(fs::exists(dir / "none"));
    const int fd = platform::fd_open_existing_rw_utf8(name.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::fd_pwrite(fd, "xyz", 3, 10), 3);
    ASSERT_EQ(platform::fd_pwrite(fd, "end", 3, 1200), 3);
    const int64_t when = 1700000000123456700;  // a whole 100 ns, as Windows keeps it
    ASSERT_EQ(platform::fd_set_mtime(fd, when), 0);
    ASSERT_EQ(platform::fd_sync(fd), 0);
    platform::file_id id;
    ASSERT_EQ(platform::fd_identity(fd, &id), 0);
    EXPECT_EQ(id.mtime_ns, when);
    EXPECT_EQ(id.size, 1203u);
    std::vector<uint8_t> got(1203);
    ASSERT_EQ(platform::fd_pread(fd, got.data(), 1203, 0), 1203);
    std::vector<uint8_t> want = counting_bytes(1000);
    std::memcpy(want.data() + 10, "xyz", 3);
    want.resize(1200, 0);
    want.insert(want.end(), {'e', 'n', 'd'});
    EXPECT_EQ(got, want);
    ASSERT_EQ(platform::fd_close(fd), 0);
}

TEST(Platform, RandomBytesDifferFromDrawToDraw) {
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    ASSERT_EQ(platform::random_bytes(a, sizeof a), 0);
    ASSERT_EQ(platform::random_bytes(b, sizeof b), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(std::count(a, a + sizeof a, 0), 32);
}
