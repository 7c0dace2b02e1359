// wcstoutf8 (and wcstoautf8) on arbitrary 16-bit units, with every capacity
// from 0 to three bytes a unit + 2: nothing is written past the capacity,
// counting mode (no destination) agrees with filling mode, a short capacity
// gives the longest prefix of whole characters that fits, and a valid result
// converts back to the input.
#include <cstdlib>
#include <vector>

#include "fuzz.h"
#include "utf8.h"

namespace {

constexpr size_t guard_len = 8;

struct fill {
    int rc;
    std::vector<uint8_t> bytes;  // capacity bytes, then the guard
};

fill convert(const char16_t* units, uint32_t capacity) {
    fill f{0, std::vector<uint8_t>(capacity + guard_len)};
    for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = fuzz::guard_byte(i);
    fuzz::mark_errstate();
    f.rc = tth::wcstoutf8(reinterpret_cast<char*>(f.bytes.data()), units, capacity);
    for (size_t i = capacity; i < f.bytes.size(); ++i) FUZZ_REQUIRE(f.bytes[i] == fuzz::guard_byte(i));
    if (f.rc >= 0) {
        FUZZ_REQUIRE(fuzz::errstate_marked());
    } else {
        FUZZ_REQUIRE(f.rc == -1);
        FUZZ_REQUIRE(fuzz::errstate_is(tth::ERR_UNICODE, "wcstoutf8"));
    }
    return f;
}

bool same_bytes(const fill& f, const fill& full, size_t n) {
    return n == 0 || std::memcmp(f.bytes.data(), full.bytes.data(), n) == 0;
}

size_t sequence_length(uint8_t lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

}  // namespace

// Input: the units, two bytes each, least significant first; a zero unit or
// the end of the input ends the string.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t n = 0;
    while (n < size / 2 && (data[2 * n] | data[2 * n + 1]) != 0) ++n;
    std::unique_ptr<char16_t[]> owned(new char16_t[n + 1]);
    for (size_t i = 0; i < n; ++i) owned[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    owned[n] = 0;
    const char16_t* units = owned.get();

    fuzz::mark_errstate();
    const int count = tth::wcstoutf8(nullptr, units, 0);
    FUZZ_REQUIRE(count >= 0 ? fuzz::errstate_marked() : count == -1);
    FUZZ_REQUIRE(tth::wcstoutf8(nullptr, units, 2) == count);

    // Three bytes a unit always hold the text and its terminator.
    const fill full = convert(units, static_cast<uint32_t>(3 * n + 1));
    FUZZ_REQUIRE(full.rc == count);
    size_t full_len = 0;  // bytes converted, up to the failure when there is one
    while (full.bytes[full_len] != 0) ++full_len;
    FUZZ_REQUIRE(full_len <= 3 * n);
    if (count >= 0) FUZZ_REQUIRE(full_len == static_cast<size_t>(count));

    for (uint32_t capacity = 0; capacity <= 3 * n + 2; ++capacity) {
        const fill f = convert(units, capacity);
        if (capacity == 0) {
            FUZZ_REQUIRE(f.rc == 0);
        } else if (capacity > full_len) {
            FUZZ_REQUIRE(f.rc == count);
            FUZZ_REQUIRE(same_bytes(f, full, full_len + 1));
        } else {
            // The whole characters that fit, terminated when a place is left.
            FUZZ_REQUIRE(f.rc >= 0 && static_cast<uint32_t>(f.rc) <= capacity);
            const size_t k = static_cast<size_t>(f.rc);
            FUZZ_REQUIRE((full.bytes[k] & 0xC0) != 0x80);
            FUZZ_REQUIRE(k == capacity || k + sequence_length(full.bytes[k]) > capacity);
            FUZZ_REQUIRE(same_bytes(f, full, k));
            if (k < capacity) FUZZ_REQUIRE(f.bytes[k] == 0);
        }
    }

    char* allocated = nullptr;
    const int arc = tth::wcstoautf8(units, &allocated);
    FUZZ_REQUIRE(arc == count);
    if (arc < 0) return 0;
    FUZZ_REQUIRE(std::memcmp(allocated, full.bytes.data(), full_len + 1) == 0);
    std::free(allocated);

    std::vector<char16_t> back(n + 1);
    FUZZ_REQUIRE(tth::utf8towcs(back.data(), reinterpret_cast<const char*>(full.bytes.data()),
                                static_cast<uint32_t>(n + 1)) == static_cast<int>(n));
    FUZZ_REQUIRE(std::memcmp(back.data(), units, (n + 1) * sizeof(char16_t)) == 0);
    return 0;
}
