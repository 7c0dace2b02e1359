// The escape codec both ways: pairs that must match and pairs that must not,
// decoding alone, texts that must decode and escapes that must be rejected.
#include <cstring>

#include "errors.h"
#include "escape.h"
#include "suite.h"
#include "suites.h"

namespace suites {

namespace {

// Both members are C strings, so plain cannot express text after a zero byte.
struct escape_case {
    const char* plain;
    const char* escaped;
};

int check_escape_both_ways(const char* plain, const char* escaped, int expect_differ) {
    char decoded[2048];
    char encoded[2048];
    // The longest plain text let through, 511 bytes, needs at most 2044 characters and a
    // terminator. Decoding never lengthens a text, so the limit on escaped protects the other
    // buffer.
    const size_t plain_length = std::strlen(plain);
    const size_t escaped_length = std::strlen(escaped);
    // Below 512 bytes the encoding, at most four characters a byte, fits.
    if (plain_length >= 512 || escaped_length >= sizeof decoded) {
        SUITE_DIAG("Test values too large: \"%s\" is %u and %u bytes\n", escaped, static_cast<unsigned>(plain_length),
                   static_cast<unsigned>(escaped_length));
        return 1;
    }
    tth::strtoctrlesc(plain, encoded);
    // Rejected escapes fail the case whatever expect_differ says; pairs meant to differ must
    // therefore still decode.
    if (tth::ctrlesctostr(escaped, decoded) != 0) {
        SUITE_DIAG("ctrlesctostr failed on \"%s\": %s\n", escaped, tth::errortext());
        return 1;
    }
    // Either direction disagreeing counts as a difference, so a matching pair must be exactly the
    // spelling the encoder chooses.
    const int differ = std::strcmp(decoded, plain) != 0 || std::strcmp(encoded, escaped) != 0 ? 1 : 0;
    if (differ == expect_differ) return 0;
    SUITE_DIAG("Values %sdiffer for \"%s\"\n", expect_differ ? "do NOT " : "", escaped);
    return 1;
}

// For escaped texts that are valid but not the encoder's own spelling, such as "\\x0a" where it
// writes "\\n".
int check_escape_decode(const char* escaped, const char* plain, int expect_differ) {
    char decoded[2048];
    const size_t escaped_length = std::strlen(escaped);
    if (escaped_length >= sizeof decoded) {
        SUITE_DIAG("Test value too large: \"%s\" is %u bytes\n", escaped, static_cast<unsigned>(escaped_length));
        return 1;
    }
    if (tth::ctrlesctostr(escaped, decoded) != 0) {
        SUITE_DIAG("ctrlesctostr failed on \"%s\": %s\n", escaped, tth::errortext());
        return 1;
    }
    const int differ = std::strcmp(decoded, plain) != 0 ? 1 : 0;
    if (differ == expect_differ) return 0;
    SUITE_DIAG("Values %sdiffer for \"%s\"\n", expect_differ ? "do NOT " : "", escaped);
    return 1;
}

// Every case runs and reports; the check fails when any did.
template <size_t N>
int both_ways(const escape_case (&cases)[N], int expect_differ) {
    int failed = 0;
    for (const escape_case& c : cases) failed += check_escape_both_ways(c.plain, c.escaped, expect_differ);
    return failed;
}

template <size_t N>
int decode_only(const escape_case (&cases)[N], int expect_differ) {
    int failed = 0;
    // The check takes the escaped text first, the reverse of check_escape_both_ways. Both are
    // plain char pointers, so the compiler would not notice a swap.
    for (const escape_case& c : cases) failed += check_escape_decode(c.escaped, c.plain, expect_differ);
    return failed;
}

int check_matching_pairs() {
    // Bytes 0x07 to 0x0d get their letter escapes and the other control characters two lower case
    // hex digits. Spaces, letters and bytes from 0x80 up pass through unchanged.
    static constexpr escape_case cases[] = {
        {"\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
         "\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
         "\\x01\\x02\\x03\\x04\\x05\\x06\\a\\b\\t\\n\\v\\f\\r\\x0e\\x0f"},
        {"\xff ABC \x80\x81", "\xff ABC \x80\x81"},
        {"ABC", "ABC"},
        {"", ""},
    };
    return both_ways(cases, 0);
}

// "\\x00" and "\\x0a" decode to their plain text; the encoder writes nothing
// and "\\n" for them.
int check_differing_pairs() {
    static constexpr escape_case cases[] = {
        {"", "\\x00"}, {"\r\n", "\\n\\n"}, {"ABC", "ABCD"}, {"\n", "\\x0a"}, {" ", ""},
    };
    return both_ways(cases, 1);
}

int check_matching_decodes() {
    // A doubled backslash becomes one, and the x80 after it stays three ordinary characters. In
    // the last case the decoded zero byte ends the string, so strcmp never sees "foobar".
    static constexpr escape_case cases[] = {
        {"\\x80\x81\xff", "\\\\x80\x81\\xff"}, {"abc\n\r\t", "abc\\x0a\\x0d\\t"}, {"abcdef", "abcdef"},
        {"\r\n", "\\x0d\\n"},                  {"", "\\x00foobar"},
    };
    return decode_only(cases, 0);
}

int check_differing_decodes() {
    // These plain texts are what a wrong decoder might give: an escape taken from the second of
    // two backslashes, a zero byte dropped, or escapes left undecoded.
    static constexpr escape_case cases[] = {
        {"\x80\x81\xff", "\\\\x80\x81\\xff"}, {"foobar", "\\x00foobar"}, {"abc\\n\\r\\t", "abc\\x0a\\x0d\\t"},
        {"abcdefg", "abcdef"},                {"\\x0d\n", "\\x0d\\n"},
    };
    return decode_only(cases, 1);
}

// Stops at the first rejected text, silently.
int check_accepted() {
    // Only the return value counts here. Hex digits are accepted in either case, and raw control
    // characters need no escape.
    static constexpr const char* texts[] = {"\\x11", "abc\\x00def", "\\x0a\\n\\r\\x0d", "\a\b\t\v\r\n", "\\x1A\\x1a"};
    char decoded[256];
    for (const char* text : texts)
        if (tth::ctrlesctostr(text, decoded) != 0) return 1;
    return 0;
}

// Stops at the first text that decodes, silently.
int check_rejected() {
    // Covers a missing or invalid second hex digit, digits without the x, and unknown letters.
    // Letter escapes are case sensitive: "\\N" is refused although "\\n" decodes.
    static constexpr const char* texts[] = {"\\x1", "\\0", "\\0\\1\\2", "\\x1g", "\\g", "\\N", "\\x1G"};
    char decoded[256];
    for (const char* text : texts)
        if (tth::ctrlesctostr(text, decoded) == 0) return 1;
    return 0;
}

}  // namespace

// The last two checks print nothing themselves, so their failures show only through the result
// handed to suite_mark.
void escape_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("escape_test");
    suite_mark(check_matching_pairs(), ok_count, fail_count);
    suite_mark(check_differing_pairs(), ok_count, fail_count);
    suite_mark(check_matching_decodes(), ok_count, fail_count);
    suite_mark(check_differing_decodes(), ok_count, fail_count);
    suite_mark(check_accepted(), ok_count, fail_count);
    suite_mark(check_rejected(), ok_count, fail_count);
    suite_end();
}

}  // namespace suites
