// base32touint8 on arbitrary text with n from the input (0..256): it writes
// nothing past n bytes, succeeds exactly when the first ceil(8n/5) characters
// are in the alphabet, and what it decodes encodes back to the same text.
// Also: encoding arbitrary bytes and decoding the text gives them back.
#include <vector>

#include "base32.h"
#include "bytes.h"
#include "fuzz.h"

namespace {

constexpr size_t guard_len = 16;

int b32_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

size_t text_length(size_t n) { return (8 * n + 4) / 5; }

// n zeroed bytes followed by the guard.
std::vector<uint8_t> destination(size_t n) {
    std::vector<uint8_t> d(n + guard_len, 0);
    for (size_t i = 0; i < guard_len; ++i) d[n + i] = fuzz::guard_byte(i);
    return d;
}

bool guard_intact(const std::vector<uint8_t>& d, size_t n) {
    for (size_t i = 0; i < guard_len; ++i)
        if (d[n + i] != fuzz::guard_byte(i)) return false;
    return true;
}

// Encodes n bytes into a buffer of exactly ceil(8n/5) + 1 characters.
std::unique_ptr<char[]> encode(const uint8_t* src, size_t n) {
    std::unique_ptr<char[]> text(new char[text_length(n) + 1]);
    FUZZ_REQUIRE(tth::uint8tobase32(src, static_cast<uint32_t>(n), text.get()) == 0);
    FUZZ_REQUIRE(std::strlen(text.get()) == text_length(n));
    return text;
}

void decode_arbitrary_text(const char* text, size_t n) {
    const size_t k = text_length(n);
    bool valid = std::strlen(text) >= k;
    for (size_t i = 0; valid && i < k; ++i) valid = b32_value(static_cast<unsigned char>(text[i])) >= 0;

    std::vector<uint8_t> d = destination(n);
    fuzz::mark_errstate();
    const int rc = tth::base32touint8(text, d.data(), static_cast<uint32_t>(n));
    FUZZ_REQUIRE(guard_intact(d, n));
    if (!valid) {
        FUZZ_REQUIRE(rc == -1);
        FUZZ_REQUIRE(fuzz::errstate_is(tth::ERR_BASE32, "base32touint8"));
        return;
    }
    FUZZ_REQUIRE(rc == 0);
    FUZZ_REQUIRE(fuzz::errstate_marked());
    if (n == 0) return;

    // Every character but the last comes back in upper case; of the last one
    // only the data bits must agree, and the encoder zeroes the rest.
    std::unique_ptr<char[]> again = encode(d.data(), n);
    for (size_t i = 0; i + 1 < k; ++i)
        FUZZ_REQUIRE(b32_value(static_cast<unsigned char>(again[i])) ==
                     b32_value(static_cast<unsigned char>(text[i])));
    const int spare = static_cast<int>(5 * k - 8 * n);
    const int last_in = b32_value(static_cast<unsigned char>(text[k - 1]));
    const int last_out = b32_value(static_cast<unsigned char>(again[k - 1]));
    FUZZ_REQUIRE(last_out >= 0);
    FUZZ_REQUIRE((last_out >> spare) == (last_in >> spare));
    FUZZ_REQUIRE((last_out & ((1 << spare) - 1)) == 0);
}

void round_trip_bytes(const uint8_t* src, size_t n) {
    std::unique_ptr<char[]> text = encode(src, n);
    for (size_t i = 0; i < text_length(n); ++i) {
        const char c = text[i];
        FUZZ_REQUIRE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'));
    }
    std::vector<uint8_t> d = destination(n);
    FUZZ_REQUIRE(tth::base32touint8(text.get(), d.data(), static_cast<uint32_t>(n)) == 0);
    FUZZ_REQUIRE(guard_intact(d, n));
    FUZZ_REQUIRE(n == 0 || std::memcmp(d.data(), src, n) == 0);
}

void round_trip_hash(const uint8_t* src) {
    // The words whose 24-byte form is src, on either byte order.
    uint64_t words[3];
    tth::hash_from_bytes(src, words);
    char text[40];
    FUZZ_REQUIRE(tth::uint64tobase32(words, text) == 0);
    std::unique_ptr<char[]> bytes_text = encode(src, 24);
    FUZZ_REQUIRE(std::strcmp(text, bytes_text.get()) == 0);
    uint64_t back[3] = {0, 0, 0};
    FUZZ_REQUIRE(tth::base32touint64(text, back) == 0);
    FUZZ_REQUIRE(std::memcmp(back, words, sizeof words) == 0);
}

}  // namespace

// Input: two bytes giving n (little-endian, modulo 257), then the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t n = (data[0] | size_t{data[1]} << 8) % 257;
    const uint8_t* rest = data + 2;
    const size_t rest_len = size - 2;

    std::unique_ptr<char[]> text = fuzz::text_copy(rest, rest_len);
    decode_arbitrary_text(text.get(), n);

    round_trip_bytes(rest, rest_len < 256 ? rest_len : 256);
    if (rest_len >= 24) round_trip_hash(rest);
    return 0;
}
