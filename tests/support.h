// Fixtures shared by the GoogleTest programs.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"

namespace test_support {

// Two pages, the second inaccessible: bytes placed flush against the end of
// the first have nothing readable behind them, so reading one byte too far
// faults instead of going unnoticed.
struct page_end {
    size_t page = 0;
    char* base = nullptr;

    page_end();
    ~page_end();
    page_end(const page_end&) = delete;
    page_end& operator=(const page_end&) = delete;

    // A copy of the n bytes whose last byte is the last readable one.
    const char* place(const void* bytes, size_t n) {
        char* start = base + page - n;
        std::memcpy(start, bytes, n);
        return start;
    }
};

// A new directory of its own under the system's temporary directory, or an
// empty path.
inline std::filesystem::path make_temp_dir(const std::string& stem) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate = std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(random()));
        std::error_code failed;
        if (std::filesystem::create_directory(candidate, failed)) return candidate;
    }
    return {};
}

// The operating system's own calls, for fixtures and independent checks, one
// source per system (support_posix.cpp, support_win32.cpp). Descriptors are
// the runtime library's, opened untranslated and not inherited.

// The alignment the system demands of mapped views' offsets.
uint32_t map_alignment();

int open_read(const std::string& path);
// Opened in the runtime's text mode where there is one (Windows: CR LF turns
// into LF, and 0x1A ends the file); on POSIX the same as open_read.
int open_read_text(const std::string& path);
int open_write(const std::string& path);  // an existing file
int close_fd(int fd);
long read_fd(int fd, void* buf, size_t n);
long write_fd(int fd, const void* buf, size_t n);
int64_t seek_fd(int fd, int64_t offset, int whence);  // SEEK_SET or SEEK_CUR
bool fd_is_open(int fd);
// Whether a child process would inherit the descriptor, or the OS handle
// (a descriptor on POSIX) that the mapped backend holds.
bool fd_inherited(int fd);
bool handle_inherited(intptr_t handle);
bool dup_onto(int from, int to);  // to now refers to what from does
bool make_pipe(int fds[2]);       // read end, write end

// A descriptor that is open but cannot be read, made inside the directory
// dir: the directory itself on POSIX (EISDIR), a file opened for writing
// only on Windows (ERROR_ACCESS_DENIED). Reading it fails with
// error_unreadable.
int open_unreadable(const std::string& dir);

// A new file of size bytes that holds no data, sparse where the system can.
bool make_sparse_file(const std::string& path, uint64_t size);

// Cuts the file at path to size bytes; false when the system refuses.
bool shrink_file(const std::string& path, uint64_t size);

// Whether a file that is mapped can be made shorter by someone else: POSIX
// lets it shrink, Windows keeps a mapped file at its size.
extern const bool mapped_files_can_shrink;

// UTF-8 from UTF-16 by the system's own converter.
std::string system_utf8(const std::u16string& wide);

// The mode a descriptor from open_read_text is in, and error values the
// library records on this system.
#if defined(_WIN32)
constexpr int mode_text = 0x4000;          // _O_TEXT
constexpr int error_not_found = 2;         // ERROR_FILE_NOT_FOUND
constexpr int error_access_denied = 5;     // ERROR_ACCESS_DENIED
constexpr int error_bad_descriptor = 6;    // ERROR_INVALID_HANDLE
constexpr int error_out_of_memory = 8;     // ERROR_NOT_ENOUGH_MEMORY
constexpr int error_overflow = 534;        // ERROR_ARITHMETIC_OVERFLOW
constexpr int error_range_gone = 38;       // ERROR_HANDLE_EOF
constexpr int error_unreadable = error_access_denied;
#else
constexpr int mode_text = 0x8000;  // no text mode: MODE_BINARY
constexpr int error_not_found = ENOENT;
constexpr int error_access_denied = EACCES;
constexpr int error_bad_descriptor = EBADF;
constexpr int error_is_directory = EISDIR;
constexpr int error_out_of_memory = ENOMEM;
constexpr int error_overflow = EOVERFLOW;
constexpr int error_range_gone = ENODATA;
constexpr int error_unreadable = error_is_directory;
#endif

// One seed per run, printed so that a failure can be repeated with
// TTHKIT_SEED=<seed>.
inline uint64_t test_seed() {
    static const uint64_t seed = [] {
        const char* given = std::getenv("TTHKIT_SEED");
        const uint64_t s = given != nullptr ? std::strtoull(given, nullptr, 0) : std::random_device{}();
        std::printf("TTHKIT_SEED=%llu\n", static_cast<unsigned long long>(s));
        return s;
    }();
    return seed;
}

inline std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

// 24 digest bytes as upper-case hexadecimal, the form failures print.
inline std::string hex(const uint8_t bytes[24]) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 24; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

inline std::string hex(const uint64_t hash[3]) {
    uint8_t bytes[24];
    tth::hash_to_bytes(hash, bytes);
    return hex(bytes);
}

}  // namespace test_support
