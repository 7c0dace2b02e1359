/*
 * Checks the conversions between UTF-8 and UTF-16 by the units they return, the places they store
 * into and the error state they leave. Fixed buffers are filled with guard values first, so a
 * store past the given capacity shows up as well as a wrong character. The converters are driven
 * in a filling mode, a counting mode with a null buffer and capacity 0, and an allocating form
 * whose result the test frees. Failure checks share tth::errstate, which the tests set to a known
 * value before the calls they judge. Tables of edge cases come first, then random text compared
 * with the system converter, and last texts too long for an int result.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "errors.h"
#include "support.h"

using namespace std::string_literals;

namespace {

// Neither guard may occur in an expected text: reading a buffer back stops at the first guard, and
// the byte guard 0x55 is also the letter U.
constexpr char16_t wide_guard = 0x5555;
constexpr char byte_guard = 0x55;

// The context is compared by content, so any pointer to the same name passes; the flag 0 tells the
// library's own codes from system ones.
void expect_error(int32_t code, const char* context) {
    EXPECT_EQ(tth::errstate.code, code);
    EXPECT_EQ(tth::errstate.is_os, 0);
    EXPECT_STREQ(tth::errstate.context, context);
}

// The counterpart for failures whose code is the system's error number, marked by is_os being 1.
void expect_os_error(int32_t code, const char* context) {
    EXPECT_EQ(tth::errstate.code, code);
    EXPECT_EQ(tth::errstate.is_os, 1);
    EXPECT_STREQ(tth::errstate.context, context);
}

// The units stored into a guard-filled buffer, up to the first guard left.
std::u16string stored_units(const std::vector<char16_t>& buffer) {
    // A stored terminator is kept as an ordinary zero unit, so the result tells "ab" with a
    // terminator (3 units) from "ab" without one (2 units).
    std::u16string s;
    for (char16_t u : buffer) {
        if (u == wide_guard) break;
        s += u;
    }
    return s;
}

// Works as stored_units does, zero bytes included, which lets an expected value state whether a
// terminator was written.
std::string stored_bytes(const std::vector<char>& buffer) {
    std::string s;
    for (char b : buffer) {
        if (b == byte_guard) break;
        s += b;
    }
    return s;
}

// "ab" and U+10480 with the room running out before, inside and after the pair.
TEST(Utf8ToWcs, CapacityAroundAFourByteSequence) {
    struct row {
        const char* name;
        uint32_t capacity;
        int result;
        std::u16string stored;
    };
    // The pair needs two units. At capacity 3 the units a and b leave one place, so the call fails
    // and that place takes the terminator. The s suffix keeps the trailing zero in the expected
    // string; a plain literal would end at it.
    const row rows[] = {
        {"capacity 0 stores nothing", 0, 0, u""},
        {"cut after one unit, no terminator", 1, 1, u"a"},
        {"cut before the pair, no terminator", 2, 2, u"ab"},
        {"pair with one place left fails, prefix terminated", 3, -1, u"ab\0"s},
        {"pair fills the buffer, no terminator", 4, 4, u"ab\xd801\xdc80"},
        {"room for the terminator", 5, 4, u"ab\xd801\xdc80\0"s},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Eight units exceed the largest capacity of 5, so guards remain behind the permitted
        // range and a store past it would lengthen the result.
        std::vector<char16_t> buffer(8, wide_guard);
        tth::seterror(tth::ERR_NONE, nullptr);
        EXPECT_EQ(tth::utf8towcs(buffer.data(), "ab\xf0\x90\x92\x80", r.capacity), r.result);
        EXPECT_EQ(stored_units(buffer), r.stored);
        if (r.result == -1) expect_error(tth::ERR_UTF8, "utf8towcs");
    }
}

// {0x0041, 0x306A} and one surrogate pair with the room running out.
TEST(WcsToUtf8, CapacityAroundMultiByteCharacters) {
    struct row {
        const char* name;
        const char16_t* src;
        uint32_t capacity;
        int result;
        std::string stored;
    };
    // Unlike the other direction, a character that does not fit is no error here: it is left out
    // whole and the text before it is terminated. A and U+306A need 1 + 3 bytes, so capacities 2
    // and 3 both give 1, and only 4 holds them both.
    const row rows[] = {
        {"capacity 0 stores nothing", u"A\x306a", 0, 0, ""},
        {"cut after one byte, no terminator", u"A\x306a", 1, 1, "A"},
        {"three-byte character left out at 2", u"A\x306a", 2, 1, "A\0"s},
        {"three-byte character left out at 3", u"A\x306a", 3, 1, "A\0"s},
        {"all four bytes, no terminator", u"A\x306a", 4, 4, "A\xe3\x81\xaa"},
        {"room for the terminator", u"A\x306a", 5, 4, "A\xe3\x81\xaa\0"s},
        {"pair left out at 3", u"\xd801\xdc80", 3, 0, "\0"s},
        {"pair fills the buffer", u"\xd801\xdc80", 4, 4, "\xf0\x90\x92\x80"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<char> buffer(8, byte_guard);
        EXPECT_EQ(tth::wcstoutf8(buffer.data(), r.src, r.capacity), r.result);
        EXPECT_EQ(stored_bytes(buffer), r.stored);
    }
}

// The capacity check comes before any byte is looked at.
TEST(Conversions, CapacityZeroStoresNothingWhateverTheInput) {
    // The marker is set once and checked after both loops, so a malformed input that reported an
    // error at capacity 0 would overwrite it and be noticed.
    tth::seterror(tth::ERR_BASE32, "marker");
    // The literal is split after \xe4 because a hex escape takes every hex digit that follows, and
    // d, e and f are hex digits.
    for (const char* src : {"", "abc", "\xff", "\xc0\x80", "\xe4" "def"}) {
        char16_t unit = wide_guard;
        // The buffer must not be null here: a null buffer with capacity 0 selects the counting
        // mode, which does examine the text.
        EXPECT_EQ(tth::utf8towcs(&unit, src, 0), 0) << src;
        EXPECT_EQ(unit, wide_guard) << src;
    }
    for (const char16_t* src : {u"", u"A", u"\xdc00", u"\xd800"}) {
        char byte = byte_guard;
        EXPECT_EQ(tth::wcstoutf8(&byte, src, 0), 0);
        EXPECT_EQ(byte, byte_guard);
    }
    expect_error(tth::ERR_BASE32, "marker");
}

// One text that must be refused. The pointers are borrowed, so what they point to has to outlive
// the check_refused call.
struct refused_utf8 {
    const char* name;
    const char* src;
    int32_t code;
    std::u16string prefix;  // the units converted before the fault
};

// Filling mode leaves the prefix terminated and nothing behind it; counting
// mode fails the same way.
void check_refused(const refused_utf8& r) {
    SCOPED_TRACE(r.name);
    // 64 units are ample for the texts passed in, so a refusal comes from the text and not from
    // lack of room.
    std::vector<char16_t> buffer(64, wide_guard);
    tth::seterror(tth::ERR_NONE, nullptr);
    EXPECT_EQ(tth::utf8towcs(buffer.data(), r.src, 64), -1);
    expect_error(r.code, "utf8towcs");
    // The appended zero is the terminator; the guard expected right after it shows that nothing of
    // the faulty sequence was stored.
    EXPECT_EQ(stored_units(buffer), r.prefix + u'\0');

    tth::seterror(tth::ERR_NONE, nullptr);
    EXPECT_EQ(tth::utf8towcs(nullptr, r.src, 0), -1);
    expect_error(r.code, "utf8towcs");

    // The pointer starts out non-null so that the null check proves the failing call cleared it.
    // The context names utf8towcs even though the allocating form was called.
    char16_t* result = buffer.data();
    EXPECT_EQ(tth::utf8toawcs(r.src, &result), -1);
    EXPECT_EQ(result, nullptr);
    expect_error(r.code, "utf8towcs");
}

TEST(Utf8ToWcs, RefusesOverlongForms) {
    // Each sequence is well formed but its value fits a shorter form. E0 9F BF gives 0x1F << 6 |
    // 0x3F = 0x7FF, which two bytes can hold, and F0 8F BF BF gives 0xFFFF, which three can.
    const refused_utf8 rows[] = {
        {"C0 80 (U+0000)", "\xc0\x80", tth::ERR_OVERLONG, u""},
        {"C0 AF", "\xc0\xaf", tth::ERR_OVERLONG, u""},
        {"C1 BF, largest two-byte overlong", "\xc1\xbf", tth::ERR_OVERLONG, u""},
        {"E0 80 80", "\xe0\x80\x80", tth::ERR_OVERLONG, u""},
        {"E0 80 AF", "\xe0\x80\xaf", tth::ERR_OVERLONG, u""},
        {"E0 81 BF", "\xe0\x81\xbf", tth::ERR_OVERLONG, u""},
        {"E0 9F BF, largest three-byte overlong", "\xe0\x9f\xbf", tth::ERR_OVERLONG, u""},
        {"F0 80 80 80", "\xf0\x80\x80\x80", tth::ERR_OVERLONG, u""},
        {"F0 80 80 AF", "\xf0\x80\x80\xaf", tth::ERR_OVERLONG, u""},
        {"F0 80 81 BF", "\xf0\x80\x81\xbf", tth::ERR_OVERLONG, u""},
        {"F0 8F BF BF, largest four-byte overlong", "\xf0\x8f\xbf\xbf", tth::ERR_OVERLONG, u""},
        {"overlong after a prefix", "x\xc3\xa9\xe0\x80\xaf" "y", tth::ERR_OVERLONG, u"x\x00e9"},
    };
    for (const refused_utf8& r : rows) check_refused(r);
}

TEST(Utf8ToWcs, RefusesMalformedText) {
    // Where a text ends inside a sequence, its terminating zero is what fails as a continuation
    // byte, so the converter must check each byte before going on to the next.
    const refused_utf8 rows[] = {
        {"three-byte lead followed by 'd'", "abc\xe4" "def", tth::ERR_UTF8, u"abc"},
        {"C1 FF fails on the continuation before the overlong check", "\xc1\xff", tth::ERR_UTF8, u""},
        {"two-byte lead followed by 'a'", "\xc2" "abc", tth::ERR_UTF8, u""},
        {"bare 80", "abc\x80" "def", tth::ERR_UTF8, u"abc"},
        {"bare BF", "abc\xbf" "def", tth::ERR_UTF8, u"abc"},
        {"second continuation missing", "a\xe3\x81" "b", tth::ERR_UTF8, u"a"},
        {"third continuation missing", "\xf0\x90\x92" "b", tth::ERR_UTF8, u""},
        {"text ends inside a two-byte sequence", "a\xc3", tth::ERR_UTF8, u"a"},
        {"text ends inside a four-byte sequence", "ab\xf0\x90\x92", tth::ERR_UTF8, u"ab"},
        {"lead byte where a continuation belongs", "\xe3\xe3\x81\xaa", tth::ERR_UTF8, u""},
    };
    for (const refused_utf8& r : rows) check_refused(r);
}

// Four-byte values past U+10FFFF have no surrogate pair.
TEST(Utf8ToWcs, RefusesValuesAboveU10FFFF) {
    // A surrogate pair carries 20 bits above 0x10000 and so ends at U+10FFFF. F4 90 80 80 gives 4
    // << 18 | 0x10 << 12 = 0x110000, the first value past it.
    const refused_utf8 rows[] = {
        {"F4 90 80 80 (U+110000)", "\xf4\x90\x80\x80", tth::ERR_UTF8, u""},
        {"F4 BF BF BF", "\xf4\xbf\xbf\xbf", tth::ERR_UTF8, u""},
        {"F5 80 80 80", "\xf5\x80\x80\x80", tth::ERR_UTF8, u""},
        {"F7 BF BF BF (U+1FFFFF)", "\xf7\xbf\xbf\xbf", tth::ERR_UTF8, u""},
        {"after U+10FFFF itself", "\xf4\x8f\xbf\xbf\xf4\x90\x80\x80", tth::ERR_UTF8, u"\xdbff\xdfff"},
    };
    for (const refused_utf8& r : rows) check_refused(r);
}

// The three-byte forms of surrogates, single and paired (the cases of Markus
// Kuhn's UTF-8 decoder stress test, sections 5.1 and 5.2): no character has
// them, and a pair would spell a four-byte character a second way.
TEST(Utf8ToWcs, RefusesEncodedSurrogates) {
    // ED A0 80 decodes to 0xD000 | 0x20 << 6 = 0xD800. In the paired rows the prefix is empty
    // because the first half is already refused, before the second could complete a pair.
    const refused_utf8 rows[] = {
        {"U+D800, the first", "\xed\xa0\x80", tth::ERR_UTF8, u""},
        {"U+DB7F", "\xed\xad\xbf", tth::ERR_UTF8, u""},
        {"U+DB80", "\xed\xae\x80", tth::ERR_UTF8, u""},
        {"U+DBFF, the last high", "\xed\xaf\xbf", tth::ERR_UTF8, u""},
        {"U+DC00, the first low", "\xed\xb0\x80", tth::ERR_UTF8, u""},
        {"U+DF80", "\xed\xbe\x80", tth::ERR_UTF8, u""},
        {"U+DFFF, the last", "\xed\xbf\xbf", tth::ERR_UTF8, u""},
        {"U+D800 U+DC00, a second U+10000", "\xed\xa0\x80\xed\xb0\x80", tth::ERR_UTF8, u""},
        {"U+DBFF U+DFFF, a second U+10FFFF", "\xed\xaf\xbf\xed\xbf\xbf", tth::ERR_UTF8, u""},
        {"after text", "ab\xed\xb0\x80", tth::ERR_UTF8, u"ab"},
    };
    for (const refused_utf8& r : rows) check_refused(r);
    // Their neighbours are characters.
    char16_t wide[4];
    // These two values lie directly below and above the surrogate range, so a range check off by
    // one at either end would refuse one of them.
    EXPECT_EQ(tth::utf8towcs(wide, "\xed\x9f\xbf", 4), 1);  // U+D7FF
    EXPECT_EQ(wide[0], u'\xd7ff');
    EXPECT_EQ(tth::utf8towcs(wide, "\xee\x80\x80", 4), 1);  // U+E000
    EXPECT_EQ(wide[0], u'\xe000');
}

TEST(Utf8ToWcs, RefusesEveryByteThatCannotLead) {
    // The counter is an int because a byte-sized one would wrap after 0xFF and never end the loop.
    // The values tried are 0x80 to 0xBF, then 0xF8 to 0xFF.
    for (int lead = 0x80; lead <= 0xff; ++lead) {
        if (lead == 0xc0) lead = 0xf8;  // C0 .. F7 lead sequences
        // Four continuation bytes follow, enough for a sequence of up to five, so that the refusal
        // is not merely for a missing continuation.
        const std::string src = "a"s + static_cast<char>(lead) + "\x80\x80\x80\x80";
        // The temporary row borrows the text of src, which lives until the end of this iteration.
        check_refused({"lead byte", src.c_str(), tth::ERR_UTF8, u"a"});
    }
}

TEST(WcsToUtf8, RefusesUnpairedSurrogates) {
    struct row {
        const char* name;
        const char16_t* src;
        std::string prefix;
    };
    // A high unit must be followed at once by a low one, and the terminating zero does not count
    // as one. 0xE000 is the nearest unit above the low range, so it tests that range's upper
    // bound.
    const row rows[] = {
        {"low before high", u"\x0001\xdc00\xd800\x0001", "\x01"},
        {"two highs", u"\x0001\xd800\xd800\x0001", "\x01"},
        {"high before a plain unit", u"\x0001\xd800\x0001\xdc00", "\x01"},
        {"high before the terminator", u"\x0001\xd800", "\x01"},
        {"lone low unit", u"\xdfff", ""},
        {"high before a unit above the surrogates", u"\x0041\xdbff\xe000", "A"},
        {"after a valid pair", u"\xd801\xdc80\xdc80", "\xf0\x90\x92\x80"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<char> buffer(64, byte_guard);
        tth::seterror(tth::ERR_NONE, nullptr);
        EXPECT_EQ(tth::wcstoutf8(buffer.data(), r.src, 64), -1);
        expect_error(tth::ERR_UNICODE, "wcstoutf8");
        EXPECT_EQ(stored_bytes(buffer), r.prefix + '\0');

        tth::seterror(tth::ERR_NONE, nullptr);
        EXPECT_EQ(tth::wcstoutf8(nullptr, r.src, 0), -1);
        expect_error(tth::ERR_UNICODE, "wcstoutf8");

        // As in check_refused, a non-null start makes the cleared pointer observable.
        char* result = buffer.data();
        EXPECT_EQ(tth::wcstoautf8(r.src, &result), -1);
        EXPECT_EQ(result, nullptr);
    }
}

// Texts that convert, through all four functions and both modes; counting
// agrees with filling, and the allocating forms with both.
TEST(Conversions, AcceptedTextsInEveryMode) {
    struct row {
        const char* name;
        const char* utf8;
        std::u16string wide;
    };
    // The rows sit on both sides of each change in encoded length. The last one takes 1 + 2 + 3 +
    // 4 = 10 bytes but only 5 units, so a mix-up of the two counts would show.
    const row rows[] = {
        {"empty", "", u""},
        {"U+007F, largest one-byte", "\x7f", u"\x007f"},
        {"U+0080, smallest two-byte", "\xc2\x80", u"\x0080"},
        {"U+07FF, largest two-byte", "\xdf\xbf", u"\x07ff"},
        {"U+0800, smallest three-byte", "\xe0\xa0\x80", u"\x0800"},
        {"U+FFFF, largest three-byte", "\xef\xbf\xbf", u"\xffff"},
        {"U+10000, smallest four-byte", "\xf0\x90\x80\x80", u"\xd800\xdc00"},
        {"U+20000", "\xf0\xa0\x80\x80", u"\xd840\xdc00"},
        {"U+10FFFF, largest four-byte", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
        {"U+10480 to U+10483", "\xf0\x90\x92\x80\xf0\x90\x92\x81\xf0\x90\x92\x82\xf0\x90\x92\x83",
         u"\xd801\xdc80\xd801\xdc81\xd801\xdc82\xd801\xdc83"},
        {"one of each length", "A\xc3\xa9\xe3\x81\xaa\xf0\x9f\x98\x80", u"A\x00e9\x306a\xd83d\xde00"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Both lengths leave out the terminator, as the converters' results do, and count bytes
        // and units rather than characters.
        const int l8 = static_cast<int>(std::strlen(r.utf8));
        const int l16 = static_cast<int>(r.wide.size());

        // The capacity passed is l16 + 1, exactly the text and its terminator, and the one extra
        // element keeps a guard to stop at.
        std::vector<char16_t> wide(l16 + 2, wide_guard);
        EXPECT_EQ(tth::utf8towcs(wide.data(), r.utf8, l16 + 1), l16);
        EXPECT_EQ(stored_units(wide), r.wide + u'\0');
        EXPECT_EQ(tth::utf8towcs(nullptr, r.utf8, 0), l16);
        char16_t* new_wide = nullptr;
        // An ASSERT, since after a failure the pointer would be null and could not be read as a
        // string below.
        ASSERT_EQ(tth::utf8toawcs(r.utf8, &new_wide), l16);
        EXPECT_EQ(std::u16string(new_wide), r.wide);
        std::free(new_wide);

        std::vector<char> bytes(l8 + 2, byte_guard);
        EXPECT_EQ(tth::wcstoutf8(bytes.data(), r.wide.c_str(), l8 + 1), l8);
        EXPECT_EQ(stored_bytes(bytes), r.utf8 + "\0"s);
        EXPECT_EQ(tth::wcstoutf8(nullptr, r.wide.c_str(), 0), l8);
        char* new_utf8 = nullptr;
        ASSERT_EQ(tth::wcstoautf8(r.wide.c_str(), &new_utf8), l8);
        EXPECT_STREQ(new_utf8, r.utf8);
        std::free(new_utf8);
    }
}

// A success, also one cut short, keeps describing the last failure.
TEST(Conversions, SuccessLeavesTheErrorStateAlone) {
    // Static storage keeps the array valid after the test, because the error state holds on to the
    // pointer itself.
    static const char marker[] = "marker";
    tth::seterror(tth::ERR_ESCAPE, marker);
    char16_t wide[8];
    char bytes[8];
    char16_t* new_wide = nullptr;
    char* new_utf8 = nullptr;
    // One unit each for the first two characters and two for the pair make 4. The calls below also
    // cover texts cut short and the counting mode.
    EXPECT_EQ(tth::utf8towcs(wide, "a\xc3\xa9\xf0\x90\x92\x80", 8), 4);
    EXPECT_EQ(tth::utf8towcs(wide, "abcdef", 3), 3);
    EXPECT_EQ(tth::utf8towcs(nullptr, "abc", 0), 3);
    EXPECT_EQ(tth::wcstoutf8(bytes, u"A\x306a", 3), 1);
    EXPECT_EQ(tth::wcstoutf8(nullptr, u"A\x306a", 0), 4);
    EXPECT_EQ(tth::utf8toawcs("ab", &new_wide), 2);
    EXPECT_EQ(tth::wcstoautf8(u"ab", &new_utf8), 2);
    std::free(new_wide);
    std::free(new_utf8);
    EXPECT_EQ(tth::errstate.code, tth::ERR_ESCAPE);
    EXPECT_EQ(tth::errstate.is_os, 0);
    // This compares addresses, not text, so even a rewrite of the context with an equal string
    // would fail.
    EXPECT_EQ(tth::errstate.context, marker);
}

// Random valid UTF-16, surrogate pairs included, encodes as the system converter does and
// decodes back to itself; counting agrees with both.
TEST(Utf8RoundTrip, RandomValidUtf16) {
    // A cross sysroot run under qemu-user may lack glibc's converter modules.
    if (test_support::system_utf8(u"a") == "iconv_open failed")
        GTEST_SKIP() << "the system's iconv cannot open UTF-16 (its gconv modules are missing)";
    // The seed is drawn anew for a run, so it is printed and attached to failures; without it the
    // failing text could not be generated again.
    const unsigned seed = std::random_device{}();
    std::printf("Utf8RoundTrip seed: %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 2000; ++round) {
        std::u16string wide;
        // The target length is drawn once, from 0 to 47 units. A pair added at the last place can
        // take the text one unit past it.
        for (unsigned count = rng() % 48; wide.size() < count;) {
            switch (rng() % 4) {
            // Starting at 1 keeps zero units out, since one would end the text early when it is
            // passed through c_str().
            case 0: wide += static_cast<char16_t>(1 + rng() % 0x7f); break;
            case 1: wide += static_cast<char16_t>(0x80 + rng() % (0x800 - 0x80)); break;
            case 2: {
                // The draw covers 0xF000 values, from 0x800 to 0xF7FF. Those from 0xD800 on move
                // up by 0x800, so 0xD800 becomes 0xE000 and 0xF7FF becomes 0xFFFF, with no
                // surrogate hit.
                char16_t u = static_cast<char16_t>(0x800 + rng() % (0x10000 - 0x800 - 0x800));
                if (u >= 0xd800) u += 0x800;  // skip the surrogates
                wide += u;
                break;
            }
            default: {
                // The value minus 0x10000 is split into two halves of 10 bits. For 0x10480 that is
                // 0x480, giving 0xD800 + 1 and 0xDC00 + 0x80.
                const uint32_t value = 0x10000 + rng() % 0x100000;
                wide += static_cast<char16_t>(0xd800 + ((value - 0x10000) >> 10));
                wide += static_cast<char16_t>(0xdc00 + ((value - 0x10000) & 0x3ff));
            }
            }
        }
        char* utf8 = nullptr;
        const int l8 = tth::wcstoautf8(wide.c_str(), &utf8);
        ASSERT_GE(l8, 0);
        // The result is copied and freed before the next ASSERT, which returns from the test on
        // failure and would otherwise leak it.
        const std::string encoded(utf8, static_cast<size_t>(l8));
        std::free(utf8);
        ASSERT_EQ(encoded, test_support::system_utf8(wide));
        ASSERT_EQ(tth::wcstoutf8(nullptr, wide.c_str(), 0), l8);

        char16_t* back = nullptr;
        ASSERT_EQ(tth::utf8toawcs(encoded.c_str(), &back), static_cast<int>(wide.size()));
        const std::u16string decoded(back);
        std::free(back);
        ASSERT_EQ(decoded, wide);
        // Counting is held to the same length in this direction too, surrogate pairs counting as
        // two units.
        ASSERT_EQ(tth::utf8towcs(nullptr, encoded.c_str(), 0), static_cast<int>(wide.size()));
    }
}

// Past INT_MAX: an allocating form fails as an allocation before allocating
// (its buffer of L + 1 units or 4L + 1 bytes would pass INT_MAX elements, and
// on a 32-bit build 2L + 2 or 4L + 1 bytes would wrap); a count that the int
// result cannot hold fails instead of wrapping. The fixtures are the smallest
// that reach the limits.
TEST(Utf8ToWcs, LengthsPastTheIntRangeFail) {
    std::string text;
    try {
        // Depending on the build, this may throw for lack of memory or for exceeding the string's
        // maximum size; the handler takes both as a reason to skip.
        text.assign(static_cast<size_t>(INT_MAX) + 1, 'a');  // 2 GiB
    } catch (const std::exception&) {
        GTEST_SKIP() << "no room for the fixture";
    }
    // Only a non-null address is wanted here, to show that the call clears it; nothing is read or
    // written through it.
    char16_t* wide = reinterpret_cast<char16_t*>(&text[0]);
    tth::seterror(tth::ERR_NONE, nullptr);
    EXPECT_EQ(tth::utf8toawcs(text.c_str(), &wide), -1);
    EXPECT_EQ(wide, nullptr);
    expect_os_error(test_support::error_out_of_memory, "malloc");

    tth::seterror(tth::ERR_NONE, nullptr);
    // The text has 2^31 units, one more than INT_MAX, so the count itself is what fails, with no
    // buffer involved.
    EXPECT_EQ(tth::utf8towcs(nullptr, text.c_str(), 0), -1);
    expect_os_error(test_support::error_overflow, "utf8towcs");
}

TEST(WcsToUtf8, LengthsPastTheIntRangeFail) {
    std::u16string wide;
    try {
        // The length is 715827883 units, which encode to 2147483649 bytes, 2 more than INT_MAX;
        // one unit fewer would still fit.
        wide.assign(INT_MAX / 3 + 1, u'\x0800');  // three bytes each, 1.4 GiB
    } catch (const std::exception&) {
        GTEST_SKIP() << "no room for the fixture";
    }
    // Confirms that the same fixture also passes the allocating form's limit. The ull factor makes
    // the product 64 bits wide, as it would overflow an int.
    static_assert((INT_MAX / 3 + 1) * 4ull + 1 > INT_MAX);
    char* utf8 = reinterpret_cast<char*>(&wide[0]);
    tth::seterror(tth::ERR_NONE, nullptr);
    EXPECT_EQ(tth::wcstoautf8(wide.c_str(), &utf8), -1);
    EXPECT_EQ(utf8, nullptr);
    expect_os_error(test_support::error_out_of_memory, "malloc");

    tth::seterror(tth::ERR_NONE, nullptr);
    EXPECT_EQ(tth::wcstoutf8(nullptr, wide.c_str(), 0), -1);
    expect_os_error(test_support::error_overflow, "wcstoutf8");
}

}  // namespace
