// ctrlesctostr on arbitrary text: it writes nothing past strlen + 1 bytes, and
// agrees with a small reference decoder on the result, the bytes written and
// where it fails. strtoctrlesc then ctrlesctostr gives every string back.
#include <string>

#include "escape.h"
#include "fuzz.h"

namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decoder written the plain way: out receives the bytes written up to the
// end or up to the bad escape.
bool reference_decode(const char* src, std::string& out) {
    for (const char* p = src; *p; ++p) {
        if (*p != '\\') {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            const int hi = hex_value(static_cast<unsigned char>(p[1]));
            if (hi < 0) return false;
            const int lo = hex_value(static_cast<unsigned char>(p[2]));
            if (lo < 0) return false;
            out += static_cast<char>(hi * 16 + lo);
            p += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

void round_trip(const char* src) {
    const size_t len = std::strlen(src);
    std::unique_ptr<char[]> escaped(new char[4 * len + 1]);
    tth::strtoctrlesc(src, escaped.get());
    const size_t elen = std::strlen(escaped.get());
    for (size_t i = 0; i < elen; ++i) FUZZ_REQUIRE(static_cast<unsigned char>(escaped[i]) >= 0x20);

    std::unique_ptr<char[]> back(new char[elen + 1]);
    fuzz::mark_errstate();
    FUZZ_REQUIRE(tth::ctrlesctostr(escaped.get(), back.get()) == 0);
    FUZZ_REQUIRE(fuzz::errstate_marked());
    FUZZ_REQUIRE(std::memcmp(back.get(), src, len + 1) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> src = fuzz::text_copy(data, size);
    const size_t len = std::strlen(src.get());

    std::string expected;
    const bool valid = reference_decode(src.get(), expected);
    std::unique_ptr<char[]> dst(new char[len + 1]);
    fuzz::mark_errstate();
    const int rc = tth::ctrlesctostr(src.get(), dst.get());
    FUZZ_REQUIRE(expected.size() <= len);
    FUZZ_REQUIRE(std::memcmp(dst.get(), expected.data(), expected.size()) == 0);
    if (valid) {
        FUZZ_REQUIRE(rc == 0);
        FUZZ_REQUIRE(fuzz::errstate_marked());
        FUZZ_REQUIRE(dst[expected.size()] == '\0');
    } else {
        FUZZ_REQUIRE(rc == -1);
        FUZZ_REQUIRE(fuzz::errstate_is(tth::ERR_ESCAPE, "ctrlesctostr"));
    }

    round_trip(src.get());
    // A decoded text, read up to its first zero byte, survives a round trip too.
    if (valid) round_trip(dst.get());
    return 0;
}
