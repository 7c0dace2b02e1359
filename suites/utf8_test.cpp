// The UTF-8 conversions: samples both ways through all four functions,
// malformed and overlong input, text cut short at the capacity, surrogate pairs.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "suite.h"
#include "suites.h"
#include "utf8.h"

namespace suites {

namespace {

// One text in both encodings; the label stands for it in diagnostics, which keeps those readable
// in ASCII.
struct sample {
    const char* label;
    const char* utf8;
    const char16_t* wide;
};

// Both lengths are 0 here, so the comparisons come down to the terminators.
constexpr sample empty = {"", "", u""};
constexpr sample ascii = {"0123ABCDabcd", "0123ABCDabcd", u"0123ABCDabcd"};
// Covers both ends of the one-byte range, 0x01 and 0x7F; zero is left out because it ends a
// string.
constexpr sample low_ascii = {"(low ascii)", "\x01\x02\x03\x7d\x7e\x7f", u"\x0001\x0002\x0003\x007d\x007e\x007f"};
// Three bytes per character: U+306A splits into the bits 0011, 000001 and 101010, which gives E3
// 81 AA.
constexpr sample hiragana = {"Hiragana na-ru-to", "\xe3\x81\xaa\xe3\x82\x8b\xe3\x81\xa8", u"\x306a\x308b\x3068"};
// Two bytes per character: U+00E5 splits into 00011 and 100101, which gives C3 A5.
constexpr sample swedish = {"Swedish ao/ae/oe", "\xc3\xa5\xc3\xa4\xc3\xb6\xc3\x85\xc3\x84\xc3\x96",
                            u"\x00e5\x00e4\x00f6\x00c5\x00c4\x00d6"};
constexpr sample french = {"French several a's", "\xc3\xa1\xc3\xa2\xc3\xa0\xc3\x81\xc3\x82\xc3\x80",
                           u"\x00e1\x00e2\x00e0\x00c1\x00c2\x00c0"};
// The last character, U+0178, lies beyond Latin-1 and has the lead byte C5 where the others have
// C3.
constexpr sample dutch = {"Dutch aeiouy with trema",
                          "\xc3\xa4\xc3\xab\xc3\xaf\xc3\xb6\xc3\xbc\xc3\xbf\xc3\x84\xc3\x8b\xc3\x8f\xc3\x96\xc3\x9c\xc5\xb8",
                          u"\x00e4\x00eb\x00ef\x00f6\x00fc\x00ff\x00c4\x00cb\x00cf\x00d6\x00dc\x0178"};
// Characters above U+FFFF: D801 DC80 is 0x10000 + 0x400 + 0x80 = U+10480, in UTF-8 F0 90 92 80.
// The four characters make 8 units and 16 bytes, so lengths count units, not characters.
constexpr sample osmanya = {"Osmanya alef ba ta ja", "\xf0\x90\x92\x80\xf0\x90\x92\x81\xf0\x90\x92\x82\xf0\x90\x92\x83",
                            u"\xd801\xdc80\xd801\xdc81\xd801\xdc82\xd801\xdc83"};

// Group 1: the wide-string unit is exactly a UTF-16 unit in every build.
int check_unit_width() {
    // The build already stops here if the width is wrong; the test below exists to yield a mark.
    static_assert(std::numeric_limits<char16_t>::digits == 16);
    if (std::numeric_limits<char16_t>::digits == 16) return 0;
    SUITE_DIAG("char16_t is not a 16-bit unit\n");
    return 1;
}

// Both directions into 0x55-filled buffers, so that a missing terminator shows,
// then both allocating variants.
int check_sample(const sample& s) {
    char bytes[2048];
    char16_t wide[2048];
    std::memset(bytes, 0x55, sizeof bytes);
    // Only 1024 of the 2048 units are filled. The limit of 512 on l16 keeps the compared part,
    // terminator included, inside them.
    std::fill_n(wide, 1024, char16_t{0x5555});  // the bytes 0x55 over the first half
    const unsigned l8 = static_cast<unsigned>(std::strlen(s.utf8));
    const unsigned l16 = static_cast<unsigned>(std::char_traits<char16_t>::length(s.wide));
    if (l8 >= 2048 || l16 >= 512) {
        SUITE_DIAG("Test values too large: \"%s\" is %u and %u bytes\n", s.label, l8, l16);
        return 1;
    }

    // The capacity is given in units, and the returned count leaves out the terminator. An error
    // return of -1 also fails the comparison below, since l16 is never negative.
    int n = tth::utf8towcs(wide, s.utf8, 2048);
    if (n != static_cast<int>(l16)) {
        SUITE_DIAG("utf8towcs returned wrong length for \"%s\": %u instead of %u\n", s.label, static_cast<unsigned>(n),
                   l16);
        return 1;
    }
    n = tth::wcstoutf8(bytes, s.wide, 2048);
    if (n != static_cast<int>(l8)) {
        SUITE_DIAG("wcstoutf8 returned wrong length for \"%s\": %u instead of %u\n", s.label, static_cast<unsigned>(n),
                   l8);
        return 1;
    }
    char16_t* new_wide = nullptr;
    n = tth::utf8toawcs(s.utf8, &new_wide);
    if (n != static_cast<int>(l16)) {
        // The block is freed only if the call reported success; on an error there is no result to
        // release.
        if (n >= 0) std::free(new_wide);
        SUITE_DIAG("utf8toawcs returned wrong length for \"%s\": %u instead of %u\n", s.label, static_cast<unsigned>(n),
                   l16);
        return 1;
    }
    char* new_utf8 = nullptr;
    n = tth::wcstoautf8(s.wide, &new_utf8);
    if (n != static_cast<int>(l8)) {
        // new_wide comes from the call before, which succeeded, so this exit has to free it as
        // well.
        std::free(new_wide);
        if (n >= 0) std::free(new_utf8);
        SUITE_DIAG("wcstoautf8 returned wrong length for \"%s\": %u instead of %u\n", s.label, static_cast<unsigned>(n),
                   l8);
        return 1;
    }
    // The outcome is kept in a flag so that both blocks are freed before any of the returns below.
    // The + 1 takes the terminator into the comparison.
    const bool allocated_differ = std::memcmp(new_utf8, s.utf8, l8 + 1) != 0 ||
                                  std::memcmp(new_wide, s.wide, (l16 + 1) * sizeof(char16_t)) != 0;
    std::free(new_utf8);
    std::free(new_wide);

    if (std::memcmp(bytes, s.utf8, l8 + 1) != 0) {
        SUITE_DIAG("utf8 strings mismatch on \"%s\", first chars 0x%02hx 0x%02hx\n", s.label, bytes[0], bytes[1]);
        return 1;
    }
    if (std::memcmp(wide, s.wide, (l16 + 1) * sizeof(char16_t)) != 0) {
        SUITE_DIAG("unicode strings mismatch on \"%s\", first char 0x%x\n", s.label, static_cast<unsigned>(wide[0]));
        return 1;
    }
    if (allocated_differ) {
        SUITE_DIAG("utf8 and/or unicode strings allocated by the *toa* variants failed\n");
        return 1;
    }
    return 0;
}

// Every sample runs and reports; the group fails when any did.
template <size_t N>
int all_samples(const sample* const (&samples)[N]) {
    // Adding up instead of returning early lets each failing sample print its own diagnostic.
    int failed = 0;
    for (const sample* s : samples) failed += check_sample(*s);
    return failed;
}

// Each call must fail; the group stops at the first that does not.
int check_malformed() {
    char16_t buffer[2048];
    // Both directions share one buffer, as no output is looked at; 2048 units give more than the
    // 2048 bytes passed as capacity below.
    char* bytes = reinterpret_cast<char*>(buffer);
    // The literal is split because a hex escape takes every hex digit that follows, and d, e and f
    // are such digits. 0xE4 announces a three-byte sequence, but 'd' is no continuation byte.
    if (tth::utf8towcs(buffer, "abc\xe4" "def", 2048) != -1) {
        SUITE_DIAG("utf8towcs should fail on latin1 swedish ae (0xE4)\n");
        return 1;
    }
    // Neither byte can occur in valid UTF-8: 0xC1 could only begin an overlong form.
    if (tth::utf8towcs(buffer, "\xc1\xff", 2048) != -1) {
        SUITE_DIAG("utf8towcs should fail on \"\\xc1\\xff\"\n");
        return 1;
    }
    if (tth::utf8towcs(buffer, "\xc2" "abc", 2048) != -1) {
        SUITE_DIAG("utf8towcs should fail on \"\\xc2abc\"\n");
        return 1;
    }
    // 0x80 and, below, 0xBF are the first and last continuation bytes, here without a lead byte.
    if (tth::utf8towcs(buffer, "abc\x80" "def", 2048) != -1) {
        SUITE_DIAG("utf8towcs should fail on bare \\x80\n");
        return 1;
    }
    if (tth::utf8towcs(buffer, "abc\xbf" "def", 2048) != -1) {
        SUITE_DIAG("utf8towcs should fail on bare \\x80\n");
        return 1;
    }
    // The halves are in the wrong order, low before high. The next two cases are a high half
    // followed by another high one, and a pair torn apart by a character.
    if (tth::wcstoutf8(bytes, u"\x0001\xdc00\xd800\x0001", 2048) != -1) {
        SUITE_DIAG("wcstoutf8 should fail on surrogate characters\n");
        return 1;
    }
    if (tth::wcstoutf8(bytes, u"\x0001\xd800\xd800\x0001", 2048) != -1) {
        SUITE_DIAG("wcstoutf8 should fail on surrogate characters\n");
        return 1;
    }
    if (tth::wcstoutf8(bytes, u"\x0001\xd800\x0001\xdc00", 2048) != -1) {
        SUITE_DIAG("wcstoutf8 should fail on surrogate characters\n");
        return 1;
    }
    return 0;
}

// Stops at the first form that is accepted, without a diagnostic.
int check_overlong() {
    // The values 0x00, 0x2F and 0x7F, each spelled in two, three and four bytes though one would
    // do. For C1 BF the bits are 1 and 111111, together 0x7F.
    static constexpr const char* forms[] = {
        "\xc0\x80",         "\xc0\xaf",         "\xc1\xbf",         "\xe0\x80\x80",     "\xe0\x80\xaf",
        "\xe0\x81\xbf",     "\xf0\x80\x80\x80", "\xf0\x80\x80\xaf", "\xf0\x80\x81\xbf",
    };
    // Two units hold one character and its terminator, so a wrongly accepted form would have room
    // to be converted.
    char16_t buffer[2];
    for (const char* form : forms)
        if (tth::utf8towcs(buffer, form, 2) != -1) return 1;
    return 0;
}

// Cut at capacity 5: no error, the count is the capacity, and the five units
// agree with a full conversion.
int check_short_buffer(const char* text) {
    // With five units written into a capacity of 5 there is no room for a terminator, so the
    // result is compared by count and never read as a string.
    char16_t buffer[6];
    const int n = tth::utf8towcs(buffer, text, 5);
    if (n == -1) {
        SUITE_DIAG("utf8towcs returned -1 on \"%s\" with a 6 char buffer\n", text);
        return 1;
    }
    if (n != 5) {
        SUITE_DIAG("utf8towcs returned %u on \"%s\" with a 6 char buffer\n", static_cast<unsigned>(n), text);
        return 1;
    }
    char16_t* full = nullptr;
    if (tth::utf8toawcs(text, &full) == -1) {
        SUITE_DIAG("failed to get an auto-alloc'd comparison sample for \"%s\"\n", text);
        return 1;
    }
    if (std::memcmp(buffer, full, 5 * sizeof(char16_t)) != 0) {
        std::free(full);
        SUITE_DIAG("short utf8towcs didn't compare with full sample for \"%s\"\n", text);
        return 1;
    }
    std::free(full);
    return 0;
}

int check_short_buffers() {
    // Each text must be longer than five units, or the count could not reach 5; these have 26, 6
    // and 6. The second takes two bytes per unit, so its cut falls after ten bytes and shows that
    // the capacity counts units.
    static constexpr const char* texts[] = {
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
        "\xc3\xa1\xc3\xa2\xc3\xa3\xc3\xa4\xc3\xa5\xc3\xa6",
        "abcdef",
    };
    int failed = 0;
    for (const char* text : texts) failed += check_short_buffer(text);
    return failed;
}

}  // namespace

void utf8_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("utf8_test");
    suite_mark(check_unit_width(), ok_count, fail_count);
    // The braced list binds to the array parameter, which makes N 3 here; the samples share one
    // mark.
    suite_mark(all_samples({&empty, &ascii, &low_ascii}), ok_count, fail_count);
    suite_mark(check_sample(hiragana), ok_count, fail_count);
    suite_mark(all_samples({&swedish, &french, &dutch}), ok_count, fail_count);
    suite_mark(check_malformed(), ok_count, fail_count);
    suite_mark(check_overlong(), ok_count, fail_count);
    suite_mark(check_short_buffers(), ok_count, fail_count);
    suite_mark(check_sample(osmanya), ok_count, fail_count);
    suite_end();
}

}  // namespace suites
