// The report program: runs every suite once, in a fixed order, and exits 1 when
// any check failed. It reads no input and ignores its command line.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "bytes.h"
#include "suite.h"
#include "suites.h"

namespace suites {

namespace {

// Byte-order facts the library's explicit little-endian loads and stores
// depend on. All are settled by the compiler; each still yields its mark.
constexpr uint8_t counting[8] = {1, 2, 3, 4, 5, 6, 7, 8};

constexpr int check_known_byte_order() {
    return std::endian::native == std::endian::little || std::endian::native == std::endian::big ? 0 : 1;
}

int check_load_le64() { return tth::load_le64(counting) == 0x0807060504030201u ? 0 : 1; }

int check_store_le64() {
    uint8_t out[8];
    tth::store_le64(out, 0x0807060504030201u);
    for (int i = 0; i < 8; ++i)
        if (out[i] != counting[i]) return 1;
    return 0;
}

int check_hash_bytes() {
    // The empty message's Tiger digest starts with the bytes 32 93 AC 63.
    const uint64_t hash[3] = {0x24F0130C63AC9332u, 0x16166E76B1BB925Fu, 0xF373DE2D49584E7Au};
    uint8_t bytes[24];
    tth::hash_to_bytes(hash, bytes);
    return bytes[0] == 0x32 && bytes[1] == 0x93 && bytes[2] == 0xAC && bytes[3] == 0x63 && bytes[8] == 0x5F
               ? 0
               : 1;
}

int check_round_trip() {
    uint8_t bytes[24];
    const uint64_t hash[3] = {0x0123456789ABCDEFu, 0xFEDCBA9876543210u, 0xF096A5B4C3B2E187u};
    uint64_t back[3];
    tth::hash_to_bytes(hash, bytes);
    tth::hash_from_bytes(bytes, back);
    return back[0] == hash[0] && back[1] == hash[1] && back[2] == hash[2] ? 0 : 1;
}

}  // namespace

void endian_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("endian_test");
    suite_mark(check_known_byte_order(), ok_count, fail_count);
    suite_mark(check_load_le64(), ok_count, fail_count);
    suite_mark(check_store_le64(), ok_count, fail_count);
    suite_mark(check_hash_bytes(), ok_count, fail_count);
    suite_mark(check_round_trip(), ok_count, fail_count);
    suite_end();
}

// The widths the library's interfaces are written in.
void types_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("types_test");
    suite_mark(CHAR_BIT == 8 ? 0 : 1, ok_count, fail_count);
    suite_mark(sizeof(int) * CHAR_BIT == 32 ? 0 : 1, ok_count, fail_count);
    suite_mark(sizeof(char16_t) * CHAR_BIT == 16 ? 0 : 1, ok_count, fail_count);
    suite_mark(sizeof(uint64_t[3]) == 24 ? 0 : 1, ok_count, fail_count);
    suite_end();
}

}  // namespace suites

namespace {

constexpr const char* rule = "--------------------------------------------\n";

void group(const char* name) { std::printf("  %s\n%s", name, rule); }

}  // namespace

int main() {
    unsigned ok_count = 0;
    unsigned fail_count = 0;
    // Marks and diagnostics go out in the order they are made, also when both
    // streams share a pipe or file: full buffering would hold the marks back.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    std::printf("============================================\n");
    std::printf("  RUNNING TESTS\n");
    std::printf("%s", rule);
    group("Language");
    suites::endian_test(&ok_count, &fail_count);
    suites::types_test(&ok_count, &fail_count);
    std::printf("%s", rule);
    group("Util");
    suites::base32_test(&ok_count, &fail_count);
    suites::escape_test(&ok_count, &fail_count);
    suites::getopt_test(&ok_count, &fail_count);
    suites::read_test(&ok_count, &fail_count);
    suites::utf8_test(&ok_count, &fail_count);
    std::printf("%s", rule);
    group("App");
    suites::texts_test(&ok_count, &fail_count);
    suites::tiger_test(&ok_count, &fail_count);
    suites::thex_test(&ok_count, &fail_count);
    std::printf("%s", rule);
    std::printf("  Tests completed: %u succeeded, %u failed\n", ok_count, fail_count);
    std::printf("============================================\n");
    return fail_count != 0 ? 1 : 0;
}
