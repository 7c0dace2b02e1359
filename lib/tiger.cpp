#include "tiger.h"

#include <cstring>

#include "bytes.h"
#include "tiger_sbox.h"

namespace tth {

namespace {

constexpr uint64_t initial_state[3] = {0x0123456789ABCDEFu, 0xFEDCBA9876543210u, 0xF096A5B4C3B2E187u};

inline uint8_t byte_of(uint64_t word, int i) { return static_cast<uint8_t>(word >> (8 * i)); }

template <uint64_t mul>
inline void round(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t x) {
    const auto& t1 = tiger_sbox[0];
    const auto& t2 = tiger_sbox[1];
    const auto& t3 = tiger_sbox[2];
    const auto& t4 = tiger_sbox[3];
    c ^= x;
    a -= t1[byte_of(c, 0)] ^ t2[byte_of(c, 2)] ^ t3[byte_of(c, 4)] ^ t4[byte_of(c, 6)];
    b += t4[byte_of(c, 1)] ^ t3[byte_of(c, 3)] ^ t2[byte_of(c, 5)] ^ t1[byte_of(c, 7)];
    b *= mul;
}

// The register roles rotate by one each round; a pass takes its three
// registers in the order the caller names them.
template <uint64_t mul>
inline void pass(uint64_t& a, uint64_t& b, uint64_t& c, const uint64_t x[8]) {
    round<mul>(a, b, c, x[0]);
    round<mul>(b, c, a, x[1]);
    round<mul>(c, a, b, x[2]);
    round<mul>(a, b, c, x[3]);
    round<mul>(b, c, a, x[4]);
    round<mul>(c, a, b, x[5]);
    round<mul>(a, b, c, x[6]);
    round<mul>(b, c, a, x[7]);
}

inline void key_schedule(uint64_t x[8]) {
    x[0] -= x[7] ^ 0xA5A5A5A5A5A5A5A5u;
    x[1] ^= x[0];
    x[2] += x[1];
    x[3] -= x[2] ^ (~x[1] << 19);
    x[4] ^= x[3];
    x[5] += x[4];
    x[6] -= x[5] ^ (~x[4] >> 23);
    x[7] ^= x[6];
    x[0] += x[7];
    x[1] -= x[0] ^ (~x[7] << 19);
    x[2] ^= x[1];
    x[3] += x[2];
    x[4] -= x[3] ^ (~x[2] >> 23);
    x[5] ^= x[4];
    x[6] += x[5];
    x[7] -= x[6] ^ 0x0123456789ABCDEFu;
}

inline void compress(const uint8_t* block, uint64_t state[3]) {
    uint64_t x[8];
    for (int i = 0; i < 8; ++i) x[i] = load_le64(block + 8 * i);
    uint64_t a = state[0], b = state[1], c = state[2];
    pass<5>(a, b, c, x);
    key_schedule(x);
    pass<7>(c, a, b, x);
    key_schedule(x);
    pass<9>(b, c, a, x);
    state[0] = a ^ state[0];
    state[1] = b - state[1];
    state[2] = c + state[2];
}

// Compresses every complete block of data[0..length-1] where it lies and
// returns how many bytes that consumed.
inline uint32_t compress_blocks(const uint8_t* data, uint32_t length, uint64_t state[3]) {
    const uint32_t whole = length - length % 64;
    for (uint32_t done = 0; done < whole; done += 64) compress(data + done, state);
    return whole;
}

// buf holds the message's last fill bytes (0..63); pads them with 0x01, zeros
// and the 64-bit bit count, compressing one extra block when fill is 56 or more.
inline void finish(uint8_t buf[64], uint32_t fill, uint64_t bits, uint64_t state[3]) {
    buf[fill] = 0x01;
    std::memset(buf + fill + 1, 0, 63 - fill);
    if (fill >= 56) {
        compress(buf, state);
        std::memset(buf, 0, 56);
    }
    store_le64(buf + 56, bits);
    compress(buf, state);
}

}  // namespace

void tiger_compress(const uint8_t* block, uint64_t state[3]) { compress(block, state); }

void tiger(const void* data, uint32_t length, uint64_t result[3]) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::memcpy(result, initial_state, sizeof initial_state);
    const uint32_t whole = compress_blocks(p, length, result);
    uint8_t buf[64];
    const uint32_t rest = length - whole;
    if (rest != 0) std::memcpy(buf, p + whole, rest);
    finish(buf, rest, uint64_t{length} * 8, result);
}

void tiger_bp(uint8_t prefix, const void* data, uint32_t length, uint64_t result[3]) {
    const auto* p = static_cast<const uint8_t*>(data);
    const uint64_t bits = (uint64_t{length} + 1) * 8;
    std::memcpy(result, initial_state, sizeof initial_state);
    uint8_t buf[64];
    buf[0] = prefix;
    if (length < 63) {
        if (length != 0) std::memcpy(buf + 1, p, length);
        finish(buf, length + 1, bits, result);
        return;
    }
    // The prefix shifts the data by one byte: the first block is the prefix and
    // 63 data bytes, and the later blocks are read in place from data + 63.
    std::memcpy(buf + 1, p, 63);
    compress(buf, result);
    p += 63;
    const uint32_t left = length - 63;
    const uint32_t whole = compress_blocks(p, left, result);
    const uint32_t rest = left - whole;
    if (rest != 0) std::memcpy(buf, p + whole, rest);
    finish(buf, rest, bits, result);
}

}  // namespace tth
