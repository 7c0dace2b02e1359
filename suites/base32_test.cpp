// The base32 codec: the RFC 4648 vectors, pairs that must disagree, lenient
// decoding, texts just long and just too short, bytes outside the printable
// range, and a hash value's byte order.
#include <cstdint>
#include <cstring>

#include "base32.h"
#include "errors.h"
#include "suite.h"
#include "suites.h"

namespace suites {

namespace {

// These 39 characters carry 195 bits, the 192 of a hash value and three spare ones. The words go
// out least significant byte first: 0x8B630E030AD09E5D starts with bytes 5D 9E, whose bits 01011
// 10110 01111 are L, W and P.
constexpr const char* hash_text = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Encodes data, decodes expected, and compares both ways. The encoding buffer
// starts as "UUU..." so that a missing terminator shows as a mismatch.
int check_encode_decode(uint32_t n, const uint8_t* data, const char* label, const char* expected, int expect_differ) {
    uint8_t decoded[2048];
    char encoded[2048];
    std::memset(decoded, 0, sizeof decoded);
    std::memset(encoded, 0x55, sizeof encoded);

    const size_t expected_length = std::strlen(expected);
    // The limit on n keeps the encoding inside its buffer: 1023 bytes are 8184 bits, so 1637
    // characters and the terminator.
    if (n >= 1024 || expected_length >= sizeof encoded) {
        SUITE_DIAG("Test values too large: \"%s\" is %u and %u bytes\n", label, n,
                   static_cast<unsigned>(expected_length));
        return 1;
    }
    if (tth::uint8tobase32(data, n, encoded) != 0) {
        SUITE_DIAG("uint8tobase32 failed on \"%s\": %s\n", label, tth::errortext());
        return 1;
    }
    // A decoder error fails the case even when a difference is expected, so the texts of wrong
    // pairs must still be decodable.
    if (tth::base32touint8(expected, decoded, n) != 0) {
        SUITE_DIAG("base32touint8 failed on \"%s\": %s\n", label, tth::errortext());
        return 1;
    }
    // One direction disagreeing is enough to set differ. A case marked as differing therefore
    // passes when only the encoding is wrong, and a matching case needs both directions right.
    const int differ = std::memcmp(decoded, data, n) != 0 || std::strcmp(encoded, expected) != 0 ? 1 : 0;
    if (differ == expect_differ) return 0;
    SUITE_DIAG("Values %sdiffer for \"%s\"\n", expect_differ ? "do NOT " : "", label);
    return 1;
}

// The data ends at its first zero byte and is also printed as the label. Data with zero or
// unprintable bytes has to use the overload with an explicit count.
int check_encode_decode(const char* data, const char* expected, int expect_differ) {
    return check_encode_decode(static_cast<uint32_t>(std::strlen(data)), bytes_of(data), data, expected,
                               expect_differ);
}

// Leaves the encoder out, for texts it would not produce itself, such as lower case or padded
// ones.
int check_decode(const char* text, uint32_t n, const uint8_t* expected) {
    uint8_t decoded[2048];
    std::memset(decoded, 0, sizeof decoded);
    if (n > 1024) {
        SUITE_DIAG("Test value too large: \"%s\" is %u bytes\n", text, n);
        return 1;
    }
    if (tth::base32touint8(text, decoded, n) != 0) {
        SUITE_DIAG("base32touint8 failed on \"%s\"\n", text);
        return 1;
    }
    if (std::memcmp(decoded, expected, n) != 0) {
        SUITE_DIAG("Values %sdiffer for \"%s\"\n", "", text);
        return 1;
    }
    return 0;
}

int check_encode_decode64(const uint64_t value[3], const char* label, int expect_differ) {
    uint64_t decoded[3] = {0, 0, 0};
    char encoded[2048];
    std::memset(encoded, 0x55, sizeof encoded);

    const size_t expected_length = std::strlen(hash_text);
    if (expected_length >= sizeof encoded) {
        SUITE_DIAG("Test values too large: \"%s\" is %u*8 and %u bytes\n", label, 3u,
                   static_cast<unsigned>(expected_length));
        return 1;
    }
    if (tth::uint64tobase32(value, encoded) != 0) {
        SUITE_DIAG("uint64tobase32 failed on \"%s\": %s\n", label, tth::errortext());
        return 1;
    }
    // Always decodes hash_text, not the text just encoded, so an encoder and a decoder sharing the
    // same byte order mistake cannot cancel out.
    if (tth::base32touint64(hash_text, decoded) != 0) {
        SUITE_DIAG("base32touint64 failed on \"%s\": %s\n", label, tth::errortext());
        return 1;
    }
    const int differ = decoded[0] != value[0] || decoded[1] != value[1] || decoded[2] != value[2] ||
                               std::strcmp(encoded, hash_text) != 0
                           ? 1
                           : 0;
    if (differ == expect_differ) return 0;
    SUITE_DIAG("Values %sdiffer for \"%s\"\n", expect_differ ? "do NOT " : "", label);
    return 1;
}

struct text_pair {
    const char* data;
    const char* text;
};

// n is the number of bytes asked of the decoder, not the length of text.
struct decode_case {
    const char* text;
    uint32_t n;
};

// Runs every case and counts the failures.
template <typename Case, size_t N, typename Check>
int sum_of(const Case (&cases)[N], Check check) {
    int failed = 0;
    for (const Case& c : cases) failed += check(c);
    return failed;
}

// The expected texts carry no '=' padding. For "f", 0x66, the bits 01100 110 are filled up with
// zeros to 01100 11000, which gives M and Y.
int check_rfc4648() {
    static constexpr text_pair vectors[] = {
        {"", ""},          {"f", "MY"},          {"fo", "MZXQ"},         {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    return sum_of(vectors, [](const text_pair& v) { return check_encode_decode(v.data, v.text, 0); });
}

// The last three decode to their data (only the characters n bytes need are
// read) and differ in the encoding alone.
int check_wrong_pairs() {
    // In "foob" against "MZXW6YTB" four bytes need seven characters. The seventh, T (10011),
    // supplies only its top two bits, the same as those of the correct Q (10000), so the decoded
    // bytes agree while the encoded texts do not.
    static constexpr text_pair pairs[] = {
        {"", "a"},           {"g", "MY"},         {"go", "MZXQ"},          {"goo", "MZXW6"},
        {"fooB", "MZXW6YQ"}, {"fooBa", "MZXW6YTB"}, {"fooBar", "MZXW6YTBOI"}, {"fooba", "MZXW6YTBOI"},
        {"foob", "MZXW6YTB"}, {"foo", "MZXW6YQ"},
    };
    return sum_of(pairs, [](const text_pair& p) { return check_encode_decode(p.data, p.text, 1); });
}

int check_lenient() {
    static constexpr text_pair texts[] = {
        {"", "===="}, {"f", "my===="}, {"f", "mY"}, {"foobar", "mZxW6yTbOi===="},
    };
    // The byte count comes from the plain data, so the padding lies beyond the characters needed:
    // "foobar" takes 48 bits, which the ten letters before "====" cover.
    return sum_of(texts, [](const text_pair& t) {
        return check_decode(t.text, static_cast<uint32_t>(std::strlen(t.data)), bytes_of(t.data));
    });
}

// The buffer is never cleared nor looked at: only the results count.
int check_long_enough() {
    // A text suffices when five bits a character reach 8n: "77777" has 25 bits for the 24 of three
    // bytes. Texts made of 7, all one bits, also require that nonzero spare bits are accepted.
    static constexpr decode_case texts[] = {
        {"AA", 1},      {"77", 1},       {"777", 1},      {"7777", 2},     {"77777", 3},
        {"AAAAAA", 3},  {"CCCCCCC", 4},  {"BBBBBBBB", 5}, {"ABCDEFGH", 5},
    };
    uint8_t scratch[256] = {};
    for (const decode_case& t : texts)
        if (tth::base32touint8(t.text, scratch, t.n) != 0) return 1;
    return 0;
}

int check_too_short() {
    // Each text falls short of 8n bits: 5 against 8, 10 against 16, and 40 against 48. The decoder
    // must report this with a nonzero result.
    static constexpr decode_case texts[] = {{"A", 1}, {"77", 2}, {"ABCDEFGH", 6}};
    uint8_t scratch[256] = {};
    for (const decode_case& t : texts)
        if (tth::base32touint8(t.text, scratch, t.n) == 0) return 1;
    return 0;
}

// Labelled by their escape sequences, not by the bytes.
int check_non_text() {
    // The zero in the middle would end a C string, hence the explicit count of 3. The 24 bits
    // split into 11111 11100 00000 01111 1111 and one zero bit of filling, giving 7, 4, A, P, 6.
    static constexpr uint8_t ff00ff[] = {0xFF, 0x00, 0xFF};
    static constexpr uint8_t ff[] = {0xFF};
    static constexpr uint8_t zeros[] = {0x00, 0x00};
    int failed = 0;
    failed += check_encode_decode(3, ff00ff, "\\xff\\0\\xff", "74AP6", 0);
    failed += check_encode_decode(1, ff, "\\xff", "74", 0);
    failed += check_encode_decode(2, zeros, "\\0\\0", "AAAA", 0);
    failed += check_encode_decode(1, zeros, "\\0", "AA", 0);
    return failed;
}

int check_hash_values() {
    uint64_t value[3] = {0x8B630E030AD09E5Du, 0x0E90FB246A3A75DBu, 0xB6256C3EE7B8635Au};
    int failed = check_encode_decode64(value, "test64:1", 0);
    // Turns the lowest byte of the third word from 5A into 5B. That single bit changes the decoded
    // comparison and also the text, where the 28th character would become W instead of G.
    ++value[2];
    failed += check_encode_decode64(value, "test64:2", 1);
    return failed;
}

}  // namespace

// No result is used to skip a later check, so one failing group does not hide the others. A new
// check has to be added here to run.
void base32_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("base32_test");
    suite_mark(check_rfc4648(), ok_count, fail_count);
    suite_mark(check_wrong_pairs(), ok_count, fail_count);
    suite_mark(check_lenient(), ok_count, fail_count);
    suite_mark(check_long_enough(), ok_count, fail_count);
    suite_mark(check_too_short(), ok_count, fail_count);
    suite_mark(check_non_text(), ok_count, fail_count);
    suite_mark(check_hash_values(), ok_count, fail_count);
    suite_end();
}

}  // namespace suites
