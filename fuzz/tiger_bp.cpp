// tiger_bp(p, d, n) equals tiger of the n + 1 bytes p, d[0..n-1], on both of
// its paths and at every length and alignment the input brings; tiger of the
// input where libFuzzer put it equals tiger of an aligned copy; every lanes
// kernel gives each lane tiger_bp's digest.
#include <vector>

#include "fuzz.h"
#include "tiger.h"
#include "tiger_lanes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > UINT32_MAX) return 0;
    const uint8_t prefix = data[0];
    const uint32_t n = static_cast<uint32_t>(size - 1);

    uint64_t by_prefix[3];
    tth::tiger_bp(prefix, n ? data + 1 : nullptr, n, by_prefix);

    uint64_t whole[3];
    tth::tiger(data, n + 1, whole);  // the input is the prefixed message
    FUZZ_REQUIRE(std::memcmp(by_prefix, whole, sizeof whole) == 0);

    // data + 1 is misaligned for 64-bit loads; the copy is not.
    std::vector<uint64_t> aligned((n + 7) / 8 + 1);
    if (n) std::memcpy(aligned.data(), data + 1, n);
    uint64_t at_offset[3], at_copy[3];
    tth::tiger(data + 1, n, at_offset);
    tth::tiger(aligned.data(), n, at_copy);
    FUZZ_REQUIRE(std::memcmp(at_offset, at_copy, sizeof at_copy) == 0);

    // The same bytes in place, aligned and 5 bytes off, one per lane.
    std::vector<uint8_t> shifted(n + 5);
    if (n) std::memcpy(shifted.data() + 5, data + 1, n);
    const uint8_t* const placements[3] = {data + 1, reinterpret_cast<const uint8_t*>(aligned.data()), shifted.data() + 5};
    const uint8_t* lanes[tth::tiger_lanes];
    for (int i = 0; i < tth::tiger_lanes; ++i) lanes[i] = placements[i % 3];
    const tth::tiger_kernel chosen = tth::tiger_kernel_current();
    for (tth::tiger_kernel k : {tth::TIGER_KERNEL_PORTABLE, tth::TIGER_KERNEL_AVX2}) {
        if (tth::tiger_kernel_use(k) != 0) continue;
        uint64_t by_lane[tth::tiger_lanes][3];
        tth::tiger_bp_lanes(prefix, lanes, n, by_lane);
        for (int i = 0; i < tth::tiger_lanes; ++i) FUZZ_REQUIRE(std::memcmp(by_lane[i], by_prefix, sizeof by_prefix) == 0);
    }
    tth::tiger_kernel_use(chosen);
    return 0;
}
