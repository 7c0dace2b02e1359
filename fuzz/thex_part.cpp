// The data cut into parts where the first bytes say, each part hashed from
// its own bytes and the parts folded in a shuffled order, gives
// thex_tiger_root_mem's root over the data; a part dropped or given twice
// makes the fold refuse with ERR_PARTS and leave the root alone.
//
// Input: byte 0 the number of cuts (modulo 16) and, in its top bit, whether
// to spoil the parts (drop one, or repeat one); byte 1 the shuffle's seed;
// then a byte a cut: the next part's leaves (1 + value modulo 40). The rest
// is the file; what the cuts leave over is the last part.
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz.h"
#include "thex.h"
#include "thex_part.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2) return 0;
    const size_t cuts = input[0] % 16;
    const bool spoil = (input[0] & 0x80) != 0;
    if (size < 2 + cuts) return 0;
    const uint8_t* data = input + 2 + cuts;
    const uint64_t n = size - 2 - cuts;

    std::vector<tth::thex_part> parts;
    uint64_t at = 0;
    for (size_t i = 0; i <= cuts && (at < n || parts.empty()); ++i) {
        uint64_t length = i < cuts ? (1 + input[2 + i] % 40) * uint64_t{1024} : n - at;
        if (length >= n - at) length = n - at;
        tth::thex_part p;
        FUZZ_REQUIRE(tth::thex_part_mem(length != 0 ? data + at : nullptr, at, length, n, 1, &p) == 0);
        FUZZ_REQUIRE(p.count >= 1 && p.count <= tth::thex_part_max_nodes);
        parts.push_back(p);
        at += length;
    }
    std::mt19937 rng(input[1]);
    std::shuffle(parts.begin(), parts.end(), rng);

    uint64_t whole[3];
    FUZZ_REQUIRE(tth::thex_tiger_root_mem(data, n, 1, whole) == 0);
    uint64_t root[3] = {1, 2, 3};
    tth::thex_part_fault fault;
    if (!spoil) {
        FUZZ_REQUIRE(tth::thex_part_root(parts.data(), parts.size(), root, &fault) == 0);
        FUZZ_REQUIRE(std::memcmp(root, whole, sizeof root) == 0);
        return 0;
    }
    if (parts.size() > 1 && input[1] % 2 == 0) parts.pop_back();
    else parts.push_back(parts[input[1] % parts.size()]);
    FUZZ_REQUIRE(tth::thex_part_root(parts.data(), parts.size(), root, &fault) == -1);
    FUZZ_REQUIRE(tth::errstate.code == tth::ERR_PARTS);
    FUZZ_REQUIRE(fault.problem == tth::PART_GAP || fault.problem == tth::PART_OVERLAP);
    FUZZ_REQUIRE(root[0] == 1 && root[1] == 2 && root[2] == 3);
    return 0;
}
