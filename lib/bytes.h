// Little-endian loads and stores. Hash values, Tiger blocks and base32 texts
// all fix their byte order as least significant byte first, whatever the host.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tth {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

inline uint64_t load_le64(const void* src) {
    uint64_t v;
    std::memcpy(&v, src, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void store_le64(void* dst, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(dst, &v, sizeof v);
}

// The 24-byte form of a hash value: words a, b, c in order, each LSB first.
inline void hash_to_bytes(const uint64_t hash[3], uint8_t out[24]) {
    for (int i = 0; i < 3; ++i) store_le64(out + 8 * i, hash[i]);
}

inline void hash_from_bytes(const uint8_t in[24], uint64_t hash[3]) {
    for (int i = 0; i < 3; ++i) hash[i] = load_le64(in + 8 * i);
}

}  // namespace tth
