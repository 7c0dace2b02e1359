// Fixtures shared by the GoogleTest programs.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"

namespace test_support {

// Two pages, the second inaccessible: bytes placed flush against the end of
// the first have nothing readable behind them, so reading one byte too far
// faults instead of going unnoticed.
struct page_end {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    char* base = nullptr;

    page_end() {
        void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        base = static_cast<char*>(p);
        if (mprotect(base + page, page, PROT_NONE) != 0) {
            munmap(base, 2 * page);
            base = nullptr;
        }
    }
    ~page_end() {
        if (base != nullptr) munmap(base, 2 * page);
    }
    page_end(const page_end&) = delete;
    page_end& operator=(const page_end&) = delete;

    // A copy of the n bytes whose last byte is the last readable one.
    const char* place(const void* bytes, size_t n) {
        char* start = base + page - n;
        std::memcpy(start, bytes, n);
        return start;
    }
};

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
