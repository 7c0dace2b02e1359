/*
 * Tests the two escape functions: ctrlesctostr, which decodes backslash escapes and returns 0 or
 * -1, and strtoctrlesc, which encodes control bytes. The decoder runs on fixed good, bad and
 * cut-off texts and on each byte value; then random strings go through the encoder and back.
 * Failures are read from the global tth::errstate, so a test that looks at it first sets it with
 * seterror. Several buffers are prefilled so that a missing terminator or a byte written too far
 * shows.
 */
#include "escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "errors.h"
#include "support.h"

namespace {

TEST(EscapeDecode, ZeroEscapeIsWrittenAndDecodingGoesOn) {
    struct case_t {
        const char* escaped;
        std::string bytes;  // every byte written, the terminator included
    };
    using namespace std::string_literals;
    static const case_t cases[] = {
        {"\\x00foobar", "\0foobar\0"s},
        {"abc\\x00def", "abc\0def\0"s},
        {"\\x00\\x00\\n", "\0\0\n\0"s},
    };
    for (const case_t& c : cases) {
        // An escape never decodes to more bytes than it has characters, so the text's length plus
        // one is room enough: "\x00foobar" has 10 characters and gives 8 bytes, terminator
        // included.
        std::vector<char> dst(std::strlen(c.escaped) + 1, '#');
        ASSERT_EQ(tth::ctrlesctostr(c.escaped, dst.data()), 0) << c.escaped;
        // Compared by length, because a C string comparison would stop at the first decoded zero.
        EXPECT_EQ(std::string(dst.data(), c.bytes.size()), c.bytes) << c.escaped;
    }
}

TEST(EscapeDecode, BadEscapesFail) {
    static const char* const bad[] = {
        "\\",     "abc\\",   "\\x",    "\\x1",   "\\x1g",  "\\x1G", "\\xg1", "\\X41", "\\0",
        "\\0\\1\\2", "\\7",  "\\g",    "\\N",    "\\A",    "\\e",   "\\'",   "\\\"",  "\\?",
        "\\ ",    "\\\x80",  "ok\\n\\q", "\\x41\\x4",
    };
    for (const char* text : bad) {
        // Without this reset, the ERR_ESCAPE left by the previous text would satisfy the checks
        // below.
        tth::seterror(tth::ERR_NONE, nullptr);
        char dst[32];
        EXPECT_EQ(tth::ctrlesctostr(text, dst), -1) << text;
        EXPECT_EQ(tth::errstate.code, tth::ERR_ESCAPE) << text;
        EXPECT_EQ(tth::errstate.is_os, 0) << text;
        ASSERT_NE(tth::errstate.context, nullptr) << text;
        EXPECT_STREQ(tth::errstate.context, "ctrlesctostr") << text;
    }
}

// A text that ends inside an escape: the decoder must stop at the terminator,
// the last readable byte.
TEST(EscapeDecode, TruncatedEscapeStopsAtTheTerminator) {
    test_support::page_end fixture;
    ASSERT_NE(fixture.base, nullptr);
    auto terminated = [&](const char* text) { return fixture.place(text, std::strlen(text) + 1); };
    for (const char* text : {"\\", "\\x", "\\x4", "abc\\x"}) {
        char dst[8];
        EXPECT_EQ(tth::ctrlesctostr(terminated(text), dst), -1) << text;
    }
    // A whole escape that ends at the same place must still decode, which rules out a decoder that
    // refuses every text there.
    char dst[8];
    EXPECT_EQ(tth::ctrlesctostr(terminated("\\x41"), dst), 0);
    EXPECT_STREQ(dst, "A");
}

// Both digit cases for every byte value; every byte but the backslash stands
// for itself.
TEST(EscapeDecode, EveryByteValue) {
    for (int b = 0; b < 256; ++b) {
        for (const char* format : {"\\x%02x", "\\x%02X"}) {
            char text[8];
            std::snprintf(text, sizeof text, format, b);
            // Filled with ones, so a zero found in dst[0] or dst[1] was written by the decoder.
            char dst[8] = {1, 1, 1, 1, 1, 1, 1, 1};
            ASSERT_EQ(tth::ctrlesctostr(text, dst), 0) << text;
            EXPECT_EQ(static_cast<unsigned char>(dst[0]), b) << text;
            EXPECT_EQ(dst[1], '\0') << text;
        }
        // Zero would make an empty string, and a lone backslash is a cut-off escape.
        if (b == 0 || b == '\\') continue;
        const char raw[2] = {static_cast<char>(b), '\0'};
        char dst[2];
        ASSERT_EQ(tth::ctrlesctostr(raw, dst), 0) << "byte " << b;
        EXPECT_EQ(static_cast<unsigned char>(dst[0]), b);
    }
}

TEST(EscapeDecode, SuccessLeavesTheErrorStateAlone) {
    static const char context[] = "earlier failure";
    tth::seterror(tth::ERR_BASE32, context);
    char dst[16];
    EXPECT_EQ(tth::ctrlesctostr("a\\tb\\x00\\\\", dst), 0);
    tth::strtoctrlesc("\x01\n", dst);
    EXPECT_EQ(tth::errstate.code, tth::ERR_BASE32);
    // Compares the pointers, not the texts: the state must still hold the very address given to
    // seterror.
    EXPECT_EQ(tth::errstate.context, context);
}

// Random strings of every byte value but zero, weighted towards the bytes that
// get escaped. The encoding holds no control byte and fits 4 * n + 1; the
// decoding gives the string back and fits n + 1 (guard bytes behind both).
TEST(EscapeRoundTrip, RandomByteStrings) {
    // The seed is printed and traced so that a failing run can be repeated with it.
    const unsigned seed = std::random_device{}();
    std::printf("EscapeRoundTrip seed: %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    constexpr char guard = '#';
    for (int round = 0; round < 2000; ++round) {
        std::string plain(rng() % 64, ' ');
        // Half the draws lie in 1..0x20, the rest in 1..255; the next loop turns about half of the
        // spaces into backslashes.
        for (char& c : plain) c = static_cast<char>(rng() % 2 ? 1 + rng() % 0x20 : 1 + rng() % 255);
        for (char& c : plain)
            if (c == ' ' && rng() % 2) c = '\\';

        std::vector<char> escaped(4 * plain.size() + 1 + 4, guard);
        tth::strtoctrlesc(plain.c_str(), escaped.data());
        const size_t length = std::strlen(escaped.data());
        ASSERT_LE(length, 4 * plain.size());
        for (size_t k = 4 * plain.size() + 1; k < escaped.size(); ++k) ASSERT_EQ(escaped[k], guard);
        for (size_t k = 0; k < length; ++k) ASSERT_GE(static_cast<unsigned char>(escaped[k]), 0x20);

        std::vector<char> back(length + 1 + 4, guard);
        ASSERT_EQ(tth::ctrlesctostr(escaped.data(), back.data()), 0) << escaped.data();
        ASSERT_EQ(std::string(back.data()), plain) << escaped.data();
        for (size_t k = length + 1; k < back.size(); ++k) ASSERT_EQ(back[k], guard);
    }
}

// The worst case fills the stated room exactly.
TEST(EscapeEncode, FourCharactersPerControlByte) {
    const std::string plain(50, '\x01');
    std::vector<char> escaped(4 * plain.size() + 1 + 4, '#');
    tth::strtoctrlesc(plain.c_str(), escaped.data());
    // 50 bytes become 200 characters; the terminator sits at index 200 and the guards at 201 to
    // 204.
    EXPECT_EQ(std::strlen(escaped.data()), 4 * plain.size());
    EXPECT_EQ(std::string(escaped.data(), 8), "\\x01\\x01");
    EXPECT_EQ(std::string(escaped.data() + 4 * plain.size() + 1, 4), "####");
}

}  // namespace
