// The stream over the input cut where its first bytes say, keeping the level
// they choose, gives thex_tiger_root_mem's root over the same bytes, and
// each entry of its level is thex_tiger_root_mem's root of that block; the
// level of a memory handle (thex_tiger_level) is the same.
//
// Input: byte 0 picks the level (modulo 10: 0 none, 1..8 blocks of 1 KiB ..
// 128 KiB, 9 one block of 2^52 bytes) and the handle's block size (its
// tens, modulo 8: 1 KiB .. 128 KiB), byte 1 the number of cuts (0..15), then three
// bytes a cut: the length of the next piece (little-endian, modulo 192 KiB,
// so that pieces straddle the stream's 64 KiB blocks). The rest is the data;
// what the cuts leave over is the last piece.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "fuzz.h"
#include "rofile.h"
#include "thex.h"
#include "thex_stream.h"

namespace {

bool same_root(const uint64_t a[3], const uint64_t b[3]) { return std::memcmp(a, b, 3 * sizeof a[0]) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 2 || size > UINT32_MAX) return 0;
    const unsigned pick = input[0] % 10;
    const uint64_t blocksize = pick == 0 ? 0 : pick == 9 ? uint64_t{1} << 52 : uint64_t{1024} << (pick - 1);
    const size_t cuts = input[1] % 16;
    if (size < 2 + 3 * cuts) return 0;
    std::vector<uint64_t> pieces;
    for (size_t i = 0; i < cuts; ++i) {
        const uint8_t* p = input + 2 + 3 * i;
        pieces.push_back((p[0] | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16) % (3 * 65536));
    }
    const uint8_t* data = input + 2 + 3 * cuts;
    const uint64_t n = size - 2 - 3 * cuts;

    auto* s = static_cast<tth::thex_stream*>(std::malloc(sizeof(tth::thex_stream)));
    FUZZ_REQUIRE(s != nullptr);
    tth::thex_stream_init(s);
    if (blocksize != 0) FUZZ_REQUIRE(tth::thex_stream_keep_level(s, blocksize) == 0);
    uint64_t at = 0;
    for (uint64_t p : pieces) {
        p = std::min(p, n - at);
        FUZZ_REQUIRE(tth::thex_stream_update(s, p != 0 ? data + at : nullptr, p) == 0);
        at += p;
    }
    FUZZ_REQUIRE(tth::thex_stream_update(s, data + at, n - at) == 0);
    uint64_t root[3];
    uint8_t* level = nullptr;
    uint64_t count = 0;
    if (blocksize == 0) FUZZ_REQUIRE(tth::thex_stream_final(s, root) == 0);
    else FUZZ_REQUIRE(tth::thex_stream_final_level(s, root, &level, &count) == 0);
    tth::thex_stream_discard(s);
    std::free(s);

    uint64_t expected[3];
    FUZZ_REQUIRE(tth::thex_tiger_root_mem(data, n, 1, expected) == 0);
    FUZZ_REQUIRE(same_root(root, expected));
    if (blocksize == 0) return 0;

    FUZZ_REQUIRE(count == (n == 0 ? 1 : (n - 1) / blocksize + 1));
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t from = i * blocksize;
        uint64_t block_root[3];
        FUZZ_REQUIRE(tth::thex_tiger_root_mem(data + from, std::min(blocksize, n - from), 1, block_root) == 0);
        uint8_t bytes[24];
        tth::hash_to_bytes(block_root, bytes);
        FUZZ_REQUIRE(std::memcmp(level + 24 * i, bytes, 24) == 0);
    }

    if (blocksize <= UINT32_MAX) {
        tth::rofile* handle = tth::rofopen_mem(data, static_cast<uint32_t>(n));
        FUZZ_REQUIRE(handle != nullptr);
        handle->blocksize = 1024u << (input[0] / 10 % 8);
        uint8_t* handle_level = nullptr;
        uint64_t handle_count = 0;
        uint64_t handle_root[3];
        FUZZ_REQUIRE(tth::thex_tiger_level(handle, static_cast<uint32_t>(blocksize), &handle_level, &handle_count,
                                           handle_root) == 0);
        tth::rofclose(handle);
        FUZZ_REQUIRE(same_root(handle_root, root));
        FUZZ_REQUIRE(handle_count == count && std::memcmp(handle_level, level, 24 * count) == 0);
        std::free(handle_level);
    }
    std::free(level);
    return 0;
}
