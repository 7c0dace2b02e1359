// The TTH root of four small inputs in memory handles: empty, one zero byte,
// one full leaf, and a full leaf with a one-byte leaf under one inner node.
// One mark for all four.
#include <cstdint>
#include <cstring>

#include "base32.h"
#include "bytes.h"
#include "rofile.h"
#include "suite.h"
#include "suites.h"
#include "thex.h"

namespace suites {

namespace {

// Two characters per digest byte, high half first: "." where the computed
// half-byte matches, else the computed one in lower-case hex.
void mismatch_map(const uint8_t computed[24], const uint8_t expected[24], char map[49]) {
    constexpr const char* hex = "0123456789abcdef";
    for (int i = 0; i < 48; ++i) {
        const int shift = i % 2 == 0 ? 4 : 0;
        const int got = (computed[i / 2] >> shift) & 0xF;
        const int want = (expected[i / 2] >> shift) & 0xF;
        map[i] = got == want ? '.' : hex[got];
    }
    map[48] = '\0';
}

int thex_check(tth::rofile* handle, const char* expected) {
    uint64_t want[3] = {0, 0, 0};
    if (tth::base32touint64(expected, want) == -1) {
        SUITE_DIAG("base32touint64 returned -1 on %s\n", expected);
        return 1;
    }
    uint64_t root[3];
    if (tth::thex_tiger_root(handle, root) == -1) {
        SUITE_DIAG("thex_tiger_root returned -1 on %s\n", expected);
        return 1;
    }
    char computed[40];
    if (tth::uint64tobase32(root, computed) == -1) {
        SUITE_DIAG("uint64tobase32 returned -1 on %s\n", expected);
        return 1;
    }
    uint8_t got_bytes[24], want_bytes[24];
    tth::hash_to_bytes(root, got_bytes);
    tth::hash_to_bytes(want, want_bytes);
    if (std::memcmp(got_bytes, want_bytes, 24) == 0) return 0;
    char map[49];
    mismatch_map(got_bytes, want_bytes, map);
    SUITE_DIAG("memcmp: mismatch on %s != %s: %s\n", expected, computed, map);
    return 1;
}

int thex_check_mem(const void* data, uint32_t length, const char* expected) {
    tth::rofile* handle = tth::rofopen_mem(data, length);
    if (handle == nullptr) {
        SUITE_DIAG("rofopen_mem failed on %s\n", expected);
        return 1;
    }
    const int result = thex_check(handle, expected);
    tth::rofclose(handle);
    return result;
}

int check_roots() {
    char letters[1026];
    std::memset(letters, 'A', 1025);
    letters[1025] = '\0';
    int failed = 0;
    failed += thex_check_mem("", 0, "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ");
    failed += thex_check_mem("", 1, "VK54ZIEEVTWNAUI5D5RDFIL37LX2IQNSTAXFKSA");
    failed += thex_check_mem(letters, 1024, "L66Q4YVNAFWVS23X2HJIRA5ZJ7WXR3F26RSASFA");
    failed += thex_check_mem(letters, 1025, "PZMRYHGY6LTBEH63ZWAHDORHSYTLO4LEFUIKHWY");
    return failed;
}

}  // namespace

void thex_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("thex_test");
    suite_mark(check_roots(), ok_count, fail_count);
    suite_end();
}

}  // namespace suites
