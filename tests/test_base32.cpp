/*
 * Checks the Base32 decoders and encoders, for plain bytes and for hashes of three 64-bit words,
 * at their buffer limits and in what they report. Bounds are proved in two ways: guard values
 * behind a destination show a write too far, and a page_end fixture makes a read too far fault.
 * Failures must return -1 and record an error, while successes must leave tth::errstate as it was,
 * so tests set that shared state to a known value before the calls they judge. A round trip over
 * random data then ties the two directions together.
 */
#include "base32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "errors.h"
#include "support.h"

namespace {

// The characters that n bytes need without padding, 8n/5 rounded up: 0 for n = 0, 2 for n = 1 (12
// / 5) and 39 for n = 24 (196 / 5).
constexpr uint32_t text_length(uint32_t n) { return (8 * n + 4) / 5; }

const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Records a known error on construction; unchanged() then tells whether anything overwrote it. The
// context is compared as a pointer, so even an equal text stored from elsewhere would be noticed.
struct error_sentinel {
    static constexpr const char* context = "earlier failure";
    error_sentinel() { tth::seterror(tth::ERR_UTF8, context); }
    bool unchanged() const {
        return tth::errstate.code == tth::ERR_UTF8 && tth::errstate.is_os == 0 && tth::errstate.context == context;
    }
};

void expect_base32_error() {
    EXPECT_EQ(tth::errstate.code, tth::ERR_BASE32);
    EXPECT_EQ(tth::errstate.is_os, 0);
    // Ends this helper before the string comparison when the context is null; the calling test
    // goes on.
    ASSERT_NE(tth::errstate.context, nullptr);
    EXPECT_STREQ(tth::errstate.context, "base32touint8");
}

// "7" sets every bit, also the data-free ones of the last character; none of
// them may land in the guard bytes behind dst[n-1].
TEST(Base32Decode, NeverWritesPastNBytes) {
    constexpr uint8_t guard = 0x5A;
    for (uint32_t n = 0; n <= 40; ++n) {
        const std::string text(text_length(n), '7');
        std::vector<uint8_t> dst(n + 8, guard);
        // The first n bytes start as 0, so the 0xFF expected below can only come from the decoder.
        // For n = 1 two characters carry 10 bits: 8 fill the byte and 2 must vanish.
        std::fill_n(dst.begin(), n, 0);
        ASSERT_EQ(tth::base32touint8(text.c_str(), dst.data(), n), 0) << "n = " << n;
        for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(dst[k], 0xFF) << "n = " << n << ", byte " << k;
        for (uint32_t k = n; k < n + 8; ++k) EXPECT_EQ(dst[k], guard) << "n = " << n << ", guard byte " << k;
    }
}

// A text of exactly ceil(8n/5) characters with nothing readable after it: a
// decoder that looked one character further would fault.
TEST(Base32Decode, ReadsOnlyTheCharactersNBytesNeed) {
    test_support::page_end fixture;
    ASSERT_NE(fixture.base, nullptr);
    // Copies the characters without a terminator, so the last one is the last readable byte. Each
    // call writes into the same page, so an earlier result does not survive the next one.
    auto unterminated = [&](const std::string& text) { return fixture.place(text.data(), text.size()); };
    std::mt19937 rng(1);
    for (uint32_t n = 0; n <= 40; ++n) {
        std::string text;
        for (uint32_t k = 0; k < text_length(n); ++k) text += alphabet[rng() % 32];
        std::vector<uint8_t> dst(n, 0);
        EXPECT_EQ(tth::base32touint8(unterminated(text), dst.data(), n), 0) << "n = " << n;
    }
    uint64_t hash[3] = {0, 0, 0};
    EXPECT_EQ(tth::base32touint64(unterminated("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ"), hash), 0);
    EXPECT_EQ(hash[2], 0xB6256C3EE7B8635Au);
}

TEST(Base32Decode, ShortOrInvalidTextFails) {
    // The text is bad only together with n: "MY======" would do for 1 byte, which needs 2
    // characters, but 2 bytes need 4 and so reach the padding.
    struct bad_text {
        const char* name;
        const char* text;
        uint32_t n;
    };
    static const bad_text cases[] = {
        {"empty text for one byte", "", 1},
        {"one character short of a byte", "A", 1},
        {"one character short of 24 bytes", "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLN", 24},
        {"padding inside the needed characters", "MY======", 2},
        {"digit 0", "A0", 1},
        {"digit 1", "1A", 1},
        {"digit 8", "A8", 1},
        {"digit 9", "9A", 1},
        {"space", "A ", 1},
        {"byte 0x80", "A\x80", 1},
        {"byte 0xFF", "\xff" "A", 1},
        {"Latin-1 upper-case A with grave", "\xc0" "A", 1},
        {"invalid character late in a long text", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA!", 24},
    };
    for (const bad_text& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case recorded, which would otherwise satisfy the check below
        // even if this call recorded nothing.
        tth::seterror(tth::ERR_NONE, nullptr);
        uint8_t dst[32] = {};
        EXPECT_EQ(tth::base32touint8(c.text, dst, c.n), -1);
        expect_base32_error();
    }
}

TEST(Base32Decode, HashDecoderFailsWithTheByteDecodersContext) {
    tth::seterror(tth::ERR_NONE, nullptr);
    uint64_t hash[3] = {0, 0, 0};
    EXPECT_EQ(tth::base32touint64("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLN", hash), -1);  // 38 characters
    expect_base32_error();
}

// Every byte value as the first character: valid exactly for the alphabet in
// either case, with the alphabet's value, whatever the sign of char.
TEST(Base32Decode, EveryByteValueAsACharacter) {
    // Starts at 1 because a zero byte would end the text, and strchr would find it as the
    // alphabet's own terminator.
    for (int c = 1; c < 256; ++c) {
        const char text[3] = {static_cast<char>(c), 'A', '\0'};
        const char* found = std::strchr(alphabet, c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        uint8_t dst[1] = {0};
        const int result = tth::base32touint8(text, dst, 1);
        if (found != nullptr) {
            EXPECT_EQ(result, 0) << "byte " << c;
            // The first character supplies the top five bits and 'A' adds zeros: 'B' (index 1)
            // gives 8, '7' (index 31) gives 248.
            EXPECT_EQ(dst[0], (found - alphabet) << 3) << "byte " << c;
        } else {
            EXPECT_EQ(result, -1) << "byte " << c;
        }
    }
}

TEST(Base32Decode, SuccessLeavesTheErrorStateAlone) {
    const error_sentinel sentinel;
    uint8_t bytes[6] = {};
    uint64_t hash[3] = {0, 0, 0};
    // Six bytes need 10 characters, so the padding lies behind the last one needed and is no
    // error; mixed case is accepted too.
    EXPECT_EQ(tth::base32touint8("mZxW6yTbOi====", bytes, 6), 0);
    EXPECT_EQ(tth::base32touint8("", bytes, 0), 0);
    EXPECT_EQ(tth::base32touint64("LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ", hash), 0);
    EXPECT_TRUE(sentinel.unchanged());
}

TEST(Base32Encode, WritesExactlyTheTextAndItsTerminator) {
    const std::vector<uint8_t> data(40, 0xFF);
    for (uint32_t n = 0; n <= 40; ++n) {
        // Room for the text, its terminator and 8 guard characters, which must still be '#'
        // afterwards.
        std::vector<char> dst(text_length(n) + 1 + 8, '#');
        EXPECT_EQ(tth::uint8tobase32(data.data(), n, dst.data()), 0);
        EXPECT_EQ(std::strlen(dst.data()), text_length(n)) << "n = " << n;
        for (size_t k = text_length(n) + 1; k < dst.size(); ++k) EXPECT_EQ(dst[k], '#') << "n = " << n;
    }
}

TEST(Base32Encode, NeverTouchesTheErrorState) {
    const error_sentinel sentinel;
    const uint8_t data[3] = {0xFF, 0x00, 0xFF};
    const uint64_t hash[3] = {1, 2, 3};
    char text[40];
    tth::uint8tobase32(data, 3, text);
    tth::uint64tobase32(hash, text);
    EXPECT_TRUE(sentinel.unchanged());
}

// Random lengths around every 5-byte period, random bytes, both cases of the
// text, and random hash values.
TEST(Base32RoundTrip, RandomBytesAndHashValues) {
    // A new seed on each run, printed and added to each failure message; putting that number here
    // repeats the run.
    const unsigned seed = std::random_device{}();
    std::printf("Base32RoundTrip seed: %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 2000; ++round) {
        const uint32_t n = rng() % 100;
        std::vector<uint8_t> data(n);
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        std::vector<char> text(text_length(n) + 1);
        tth::uint8tobase32(data.data(), n, text.data());
        ASSERT_EQ(std::strlen(text.data()), text_length(n));
        // The range includes the terminator, which is no upper-case letter and so stays. About
        // half of the letters change case, giving the decoder mixed text.
        for (char& c : text)
            if (c >= 'A' && c <= 'Z' && rng() % 2 == 0) c = static_cast<char>(c - 'A' + 'a');
        std::vector<uint8_t> back(n, 0);
        ASSERT_EQ(tth::base32touint8(text.data(), back.data(), n), 0) << text.data();
        ASSERT_EQ(back, data) << text.data();

        const uint64_t hash[3] = {uint64_t{rng()} << 32 | rng(), uint64_t{rng()} << 32 | rng(),
                                  uint64_t{rng()} << 32 | rng()};
        char hash_text[40];
        tth::uint64tobase32(hash, hash_text);
        uint64_t hash_back[3] = {0, 0, 0};
        ASSERT_EQ(tth::base32touint64(hash_text, hash_back), 0);
        ASSERT_TRUE(hash_back[0] == hash[0] && hash_back[1] == hash[1] && hash_back[2] == hash[2]) << hash_text;
    }
}

}  // namespace
