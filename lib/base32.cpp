#include "base32.h"

#include "bytes.h"
#include "errors.h"

namespace tth {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

struct decode_table {
    int8_t value[256];
};

constexpr decode_table make_decode_table() {
    decode_table t{};
    for (int c = 0; c < 256; ++c) t.value[c] = -1;
    for (int v = 0; v < 32; ++v) {
        const int c = static_cast<unsigned char>(alphabet[v]);
        t.value[c] = static_cast<int8_t>(v);
        if (c >= 'A' && c <= 'Z') t.value[c - 'A' + 'a'] = static_cast<int8_t>(v);
    }
    return t;
}

constexpr decode_table decoding = make_decode_table();

// A character's 5-bit value, or -1. Indexed by the unsigned byte: a signed
// char would index before the table for 0x80..0xFF.
constexpr int value_of(char c) { return decoding.value[static_cast<unsigned char>(c)]; }

static_assert(value_of('A') == 0 && value_of('z') == 25 && value_of('7') == 31);
static_assert(value_of('=') == -1 && value_of('\0') == -1 && value_of('\xC1') == -1);

}  // namespace

int uint8tobase32(const uint8_t* src, uint32_t n, char* dst) {
    // Only the low bits of acc matter; older bits shift out harmlessly.
    uint32_t acc = 0;
    int bits = 0;
    for (uint32_t k = 0; k < n; ++k) {
        acc = (acc << 8) | src[k];
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            *dst++ = alphabet[(acc >> bits) & 31];
        }
    }
    if (bits > 0) *dst++ = alphabet[(acc << (5 - bits)) & 31];
    *dst = '\0';
    return 0;
}

// Stops as soon as byte n-1 is complete, so exactly ceil(8n/5) characters are
// read; the NUL of a short text is invalid and ends the loop there, so nothing
// past the terminator is read either. b counts the bits of dst[i] already filled.
int base32touint8(const char* src, uint8_t* dst, uint32_t n) {
    uint32_t i = 0;
    unsigned b = 0;
    while (i < n) {
        const int v = value_of(*src++);
        if (v < 0) {
            seterror(ERR_BASE32, "base32touint8");
            return -1;
        }
        if (b < 3) {
            dst[i] |= static_cast<uint8_t>(v << (3 - b));
            b += 5;
        } else if (b == 3) {
            dst[i++] |= static_cast<uint8_t>(v);
            b = 0;
        } else {
            dst[i++] |= static_cast<uint8_t>(v >> (b - 3));
            if (i < n) dst[i] |= static_cast<uint8_t>(v << (11 - b));
            b -= 3;
        }
    }
    return 0;
}

int uint64tobase32(const uint64_t src[3], char dst[40]) {
    uint8_t bytes[24];
    hash_to_bytes(src, bytes);
    return uint8tobase32(bytes, sizeof bytes, dst);
}

// Through the byte form, so that the words are ORed into as base32touint8 ORs
// into bytes, and the text's byte order holds on any host.
int base32touint64(const char* src, uint64_t dst[3]) {
    uint8_t bytes[24];
    hash_to_bytes(dst, bytes);
    const int result = base32touint8(src, bytes, sizeof bytes);
    hash_from_bytes(bytes, dst);
    return result;
}

}  // namespace tth
