// utf8towcs (and utf8toawcs) on arbitrary text, with every capacity from 0 to
// the text's length + 2: nothing is written past the capacity, counting mode
// (no destination) agrees with filling mode, a short capacity gives a prefix
// of the full result, and a valid result converts back to the input.
#include <cstdlib>
#include <vector>

#include "fuzz.h"
#include "utf8.h"

namespace {

constexpr size_t guard_len = 4;

char16_t guard_unit(size_t i) {
    return static_cast<char16_t>(fuzz::guard_byte(i) << 8 | fuzz::guard_byte(i + 7));
}

bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

struct fill {
    int rc;
    int32_t code;  // error code after a failure
    std::vector<char16_t> units;  // capacity units, then the guard
};

fill convert(const char* text, uint32_t capacity) {
    fill f{0, 0, std::vector<char16_t>(capacity + guard_len)};
    for (size_t i = 0; i < f.units.size(); ++i) f.units[i] = guard_unit(i);
    fuzz::mark_errstate();
    f.rc = tth::utf8towcs(f.units.data(), text, capacity);
    for (size_t i = capacity; i < f.units.size(); ++i) FUZZ_REQUIRE(f.units[i] == guard_unit(i));
    if (f.rc >= 0) {
        FUZZ_REQUIRE(fuzz::errstate_marked());
    } else {
        FUZZ_REQUIRE(f.rc == -1);
        f.code = tth::errstate.code;
        FUZZ_REQUIRE(f.code == tth::ERR_UTF8 || f.code == tth::ERR_OVERLONG);
        FUZZ_REQUIRE(fuzz::errstate_is(f.code, "utf8towcs"));
    }
    return f;
}

bool same_units(const fill& f, const fill& full, size_t n) {
    return n == 0 || std::memcmp(f.units.data(), full.units.data(), n * sizeof(char16_t)) == 0;
}

// The one failure a short capacity adds: a surrogate pair that finds one place.
void require_pair_cut(const fill& f, const fill& full, uint32_t capacity, size_t full_len) {
    FUZZ_REQUIRE(f.code == tth::ERR_UTF8);
    FUZZ_REQUIRE(capacity >= 1 && capacity < full_len);
    FUZZ_REQUIRE(is_high(full.units[capacity - 1]) && is_low(full.units[capacity]));
    FUZZ_REQUIRE(same_units(f, full, capacity - 1));
    FUZZ_REQUIRE(f.units[capacity - 1] == 0);
}

// Whatever decodes is UTF-16 without lone surrogates, so it encodes back to
// the very bytes it came from.
void convert_back(const char* text, const fill& full, size_t count) {
    std::vector<char16_t> units(full.units.begin(), full.units.begin() + static_cast<long>(count) + 1);
    const int bytes = tth::wcstoutf8(nullptr, units.data(), 0);
    FUZZ_REQUIRE(bytes >= 0);
    std::unique_ptr<char[]> back(new char[static_cast<size_t>(bytes) + 1]);
    FUZZ_REQUIRE(tth::wcstoutf8(back.get(), units.data(), static_cast<uint32_t>(bytes) + 1) == bytes);
    FUZZ_REQUIRE(std::strcmp(back.get(), text) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> owned = fuzz::text_copy(data, size);
    const char* text = owned.get();
    const size_t len = std::strlen(text);

    fuzz::mark_errstate();
    const int count = tth::utf8towcs(nullptr, text, 0);
    const int32_t count_code = count < 0 ? tth::errstate.code : 0;
    FUZZ_REQUIRE(count >= 0 ? fuzz::errstate_marked() : count == -1);
    FUZZ_REQUIRE(tth::utf8towcs(nullptr, text, 3) == count);

    // len + 1 units always hold the text and its terminator.
    const fill full = convert(text, static_cast<uint32_t>(len + 1));
    FUZZ_REQUIRE(full.rc == count);
    FUZZ_REQUIRE(full.code == count_code);
    size_t full_len = 0;  // units converted, up to the failure when there is one
    while (full.units[full_len] != 0) ++full_len;
    FUZZ_REQUIRE(full_len <= len);
    if (count >= 0) FUZZ_REQUIRE(full_len == static_cast<size_t>(count));

    for (uint32_t capacity = 0; capacity <= len + 2; ++capacity) {
        const fill f = convert(text, capacity);
        if (capacity == 0) {
            FUZZ_REQUIRE(f.rc == 0);
        } else if (capacity > full_len) {
            // Room for everything up to the end, or up to the failure, and the
            // terminator. A four-byte sequence that fails there may meet the
            // one-place rule first.
            FUZZ_REQUIRE(f.rc == count);
            FUZZ_REQUIRE(same_units(f, full, full_len + 1));
            if (count < 0)
                FUZZ_REQUIRE(f.code == full.code || (capacity == full_len + 1 && f.code == tth::ERR_UTF8));
        } else if (capacity == full_len && count >= 0) {
            FUZZ_REQUIRE(f.rc == count);
            FUZZ_REQUIRE(same_units(f, full, full_len));
        } else if (f.rc >= 0) {
            // Cut short at the capacity, without a terminator.
            FUZZ_REQUIRE(f.rc == static_cast<int>(capacity));
            FUZZ_REQUIRE(same_units(f, full, capacity));
        } else {
            require_pair_cut(f, full, capacity, full_len);
        }
    }

    char16_t* allocated = nullptr;
    const int arc = tth::utf8toawcs(text, &allocated);
    FUZZ_REQUIRE(arc == count);
    if (arc >= 0) {
        FUZZ_REQUIRE(std::memcmp(allocated, full.units.data(), (full_len + 1) * sizeof(char16_t)) == 0);
        std::free(allocated);
        convert_back(text, full, full_len);
    }
    return 0;
}
