// Tiger and its prefix form: every input is hashed whole with tiger and again
// with tiger_bp taking its first byte as the prefix; both must give the
// published digest. Three groups, one mark each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base32.h"
#include "suite.h"
#include "suites.h"
#include "tiger.h"

namespace suites {

namespace {

// Inputs are measured with strlen, so a row cannot contain a zero byte.
struct tiger_vector {
    const char* input;  // also the description
    const char* expected;
};

// Compares in base32, the form the tables are written in. A digest of 192 bits takes 39 characters
// at 5 bits each, so 40 bytes hold it with its terminator.
bool digest_is(const uint64_t hash[3], const char* expected) {
    char text[40];
    tth::uint64tobase32(hash, text);
    return std::strcmp(text, expected) == 0;
}

// Returns 0 or 1 and stops at the first form that is wrong. The description is a separate argument
// because data need not be a terminated string.
int tiger_check(const void* data, uint32_t length, const char* description, const char* expected) {
    uint64_t hash[3];
    tth::tiger(data, length, hash);
    if (!digest_is(hash, expected)) {
        SUITE_DIAG("Tiger hash result for \"%s\" is wrong!\n", description);
        return 1;
    }
    // An empty input has no first byte to pass as the prefix, and length - 1 would wrap around to
    // 4294967295.
    if (length == 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // For "abc" the prefix is 'a' and the data the 2 bytes "bc"; the digest must equal that of the
    // 3 bytes hashed whole.
    tth::tiger_bp(bytes[0], bytes + 1, length - 1, hash);
    if (!digest_is(hash, expected)) {
        SUITE_DIAG("Tiger BP hash result for \"%s\" is wrong!\n", description);
        return 1;
    }
    return 0;
}

// N is deduced from the table, so rows can be added without touching a count. The result is the
// number of failed rows, which suite_mark turns into a single mark.
template <size_t N>
int check_vectors(const tiger_vector (&vectors)[N]) {
    int failed = 0;
    for (const tiger_vector& v : vectors)
        failed += tiger_check(v.input, static_cast<uint32_t>(std::strlen(v.input)), v.input, v.expected);
    return failed;
}

// The last row is 56 bytes long: with Tiger's padding byte that makes 57, too many to leave room
// for the 8-byte length in a 64-byte block, so the padding runs into a second block.
constexpr tiger_vector group1[] = {
    {"", "GKJ2YYYMCPYCIX4SXOYXM3QWCZ5E4WCJFXPHH4Y"},
    {"a", "O67PX3ZOP34KWLWI7E57LB5H7RQT4JD7L4SHQCI"},
    {"abc", "FKVRJBHIYFMPFP5YYX7UDNL2KJISSEY4SV5V7EY"},
    {"message digest", "3GA7RS3YEANJKDOPGBEHKHSEDRIX7SQ2UVNCT5Q"},
    {"abcdefghijklmnopqrstuvwxyz", "C4KKI4XO4V6TABAECK74YVIDFIFRCYBP6N5652I"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "B557TIM3TRMPFN3BBX36QTYKYOTRYYY6PNJ7PDQ"},
};

// Inputs built at run time: two texts in a stack buffer and a million bytes
// on the heap, which take the long path of tiger_bp through 15624 blocks.
int check_built() {
    // Failures add up here, so one wrong digest does not keep the later inputs from being tried.
    int failed = 0;
    char text[2048];
    char* end = text;
    // Builds 26 + 26 + 10 = 62 characters, 2 short of a full block.
    for (char c = 'A'; c <= 'Z'; ++c) *end++ = c;
    for (char c = 'a'; c <= 'z'; ++c) *end++ = c;
    for (char c = '0'; c <= '9'; ++c) *end++ = c;
    *end = '\0';
    failed += tiger_check(text, static_cast<uint32_t>(std::strlen(text)), text,
                          "RXHKNAFBOWB64UBLUOFDYNUGKGEQ766M3RE2RTA");

    // The buffer is reused from its start: eight rounds of ten digits give 80 bytes, one full
    // block and 16 more. The same text stands as a literal in group3 with the same digest.
    end = text;
    for (int i = 0; i < 8; ++i) {
        for (char c = '1'; c <= '9'; ++c) *end++ = c;
        *end++ = '0';
    }
    *end = '\0';
    failed += tiger_check(text, static_cast<uint32_t>(std::strlen(text)), text,
                          "DQKHSVJJ7WPSA6UVR6CMKLYR5CD7UDFL37MRX7I");

    // A million is 15625 blocks of 64 exactly, so the padding needs a block of its own. In the
    // prefix form the first block takes the prefix and 63 bytes, which leaves 999936 bytes, or
    // 15624 blocks.
    constexpr uint32_t million = 1000000;
    auto* many = static_cast<uint8_t*>(std::malloc(million));
    // Running out of memory counts as one more failure on top of those already found.
    if (many == nullptr) {
        SUITE_DIAG("malloc failed for \"%s\"\n", "one million times 'a'");
        return failed + 1;
    }
    std::memset(many, 'a', million);
    failed += tiger_check(many, million, "one million times 'a'", "NWYOE4U4X2WZHVYVY2T5GYYC5GZ45YGSXQYUWQI");
    std::free(many);
    return failed;
}

// The published Tiger test set; rows 6 to 8 start with the paper's title line.
constexpr tiger_vector group3[] = {
    {"", "GKJ2YYYMCPYCIX4SXOYXM3QWCZ5E4WCJFXPHH4Y"},
    {"abc", "FKVRJBHIYFMPFP5YYX7UDNL2KJISSEY4SV5V7EY"},
    {"Tiger", "3UACGB4Z6UAJ73DN5PEDRO3KE7PSXHLPCEGHSNY"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-", "64OILA4QFL5YPHW74YIPQLANI6DKHJJUKBCINNI"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZ=abcdefghijklmnopqrstuvwxyz+0123456789", "JDHOWYYIXB6UN2K5MVQRFTPRRWLZCX4XMVSYSVY"},
    {"Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham", "RKDGQKIEBJAQY4U22I7VVWTRCYB3HTOTK7SMCXQ"},
    {"Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham, proceedings of Fast Software "
     "Encryption 3, Cambridge, 1996.",
     "MMNL3UID5OND2JC3NX6U255SK76HIOKQDUKWRXI"},
    {"Tiger - A Fast New Hash Function, by Ross Anderson and Eli Biham, proceedings of Fast Software "
     "Encryption 3, Cambridge.",
     "ZZK2NL6VSH26XLCUP74E7CJCP6JTDWVQWYI4RCI"},
    {"message digest", "3GA7RS3YEANJKDOPGBEHKHSEDRIX7SQ2UVNCT5Q"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "DQKHSVJJ7WPSA6UVR6CMKLYR5CD7UDFL37MRX7I"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-",
     "YVADJZNUH24AAWCIU7QK42VMO3SP6WIK44K72JI"},
};

}  // namespace

void tiger_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("tiger_test");
    suite_mark(check_vectors(group1), ok_count, fail_count);
    suite_mark(check_built(), ok_count, fail_count);
    suite_mark(check_vectors(group3), ok_count, fail_count);
    suite_end();
}

}  // namespace suites
