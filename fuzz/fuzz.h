// Shared by the fuzz targets: a check that names its line and stops, so that
// libFuzzer keeps the input, and exact-size heap copies, so that AddressSanitizer
// sees a read or write one byte past what the caller handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "errors.h"

#define FUZZ_REQUIRE(cond)                                                           \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, \
                         #cond);                                                     \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

namespace fuzz {

// The input as a NUL-terminated text in a buffer of exactly size + 1 bytes;
// an embedded NUL ends the text early, as it would for any caller.
inline std::unique_ptr<char[]> text_copy(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size) std::memcpy(text.get(), data, size);
    text[size] = '\0';
    return text;
}

// Puts a recognisable error state in place, so that a success that touches it shows.
inline void mark_errstate() { tth::errstate = {-12345, 0, "fuzz"}; }

inline bool errstate_marked() {
    return tth::errstate.code == -12345 && tth::errstate.is_os == 0 &&
           std::strcmp(tth::errstate.context, "fuzz") == 0;
}

inline bool errstate_is(int32_t code, const char* context) {
    return tth::errstate.code == code && tth::errstate.is_os == 0 && tth::errstate.context &&
           std::strcmp(tth::errstate.context, context) == 0;
}

// Guard bytes after a destination: a write past its end changes them.
constexpr uint8_t guard_byte(size_t i) { return static_cast<uint8_t>(0xA5 ^ (i * 29)); }

}  // namespace fuzz
