// thex_tiger_root over a memory handle on arbitrary data equals a tree built
// level by level over tiger of the prefixed leaves and node pairs, an unpaired
// last node carried up unchanged; a second call on the drained handle gives
// the root of the empty input. thex_tiger_level at a block size taken from the
// input, through handle blocks of another size, gives the same root, and each
// of its hashes is the reference root of its block.
#include <algorithm>
#include <vector>

#include "bytes.h"
#include "fuzz.h"
#include "rofile.h"
#include "thex.h"
#include "tiger.h"

namespace {

struct node {
    uint8_t bytes[24];
};

node hash_of(const std::vector<uint8_t>& message) {
    uint64_t h[3];
    tth::tiger(message.data(), static_cast<uint32_t>(message.size()), h);
    node out;
    tth::hash_to_bytes(h, out.bytes);
    return out;
}

node leaf_hash(const uint8_t* leaf, size_t len) {
    std::vector<uint8_t> message{0x00};
    message.insert(message.end(), leaf, leaf + len);
    return hash_of(message);
}

node reference_root(const uint8_t* data, size_t size) {
    std::vector<node> level;
    for (size_t at = 0; at < size; at += 1024) level.push_back(leaf_hash(data + at, std::min<size_t>(1024, size - at)));
    if (level.empty()) return leaf_hash(nullptr, 0);
    while (level.size() > 1) {
        std::vector<node> up;
        for (size_t i = 0; i + 1 < level.size(); i += 2) {
            std::vector<uint8_t> message{0x01};
            message.insert(message.end(), level[i].bytes, level[i].bytes + 24);
            message.insert(message.end(), level[i + 1].bytes, level[i + 1].bytes + 24);
            up.push_back(hash_of(message));
        }
        if (level.size() % 2) up.push_back(level.back());
        level = up;
    }
    return level[0];
}

bool root_is(const uint64_t root[3], const node& expected) {
    uint8_t bytes[24];
    tth::hash_to_bytes(root, bytes);
    return std::memcmp(bytes, expected.bytes, 24) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX) return 0;
    tth::rofile* handle = tth::rofopen_mem(data, static_cast<uint32_t>(size));
    FUZZ_REQUIRE(handle != nullptr);

    uint64_t root[3];
    FUZZ_REQUIRE(tth::thex_tiger_root(handle, root) == 0);
    FUZZ_REQUIRE(root_is(root, reference_root(data, size)));

    uint64_t drained[3];
    FUZZ_REQUIRE(tth::thex_tiger_root(handle, drained) == 0);
    FUZZ_REQUIRE(root_is(drained, reference_root(nullptr, 0)));
    tth::rofclose(handle);

    const uint32_t level_size = 1024u << (size != 0 ? data[0] % 4 : 0);
    handle = tth::rofopen_mem(data, static_cast<uint32_t>(size));
    FUZZ_REQUIRE(handle != nullptr);
    handle->blocksize = 1024u << (size != 0 ? data[size - 1] % 5 : 0);
    uint8_t* level = nullptr;
    uint64_t count = 0;
    uint64_t level_root[3];
    FUZZ_REQUIRE(tth::thex_tiger_level(handle, level_size, &level, &count, level_root) == 0);
    tth::rofclose(handle);
    FUZZ_REQUIRE(std::memcmp(level_root, root, sizeof root) == 0);
    FUZZ_REQUIRE(count == (size == 0 ? 1 : (size + level_size - 1) / level_size));
    for (uint64_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(i) * level_size;
        const node expected = reference_root(data + at, std::min<size_t>(level_size, size - at));
        FUZZ_REQUIRE(std::memcmp(level + 24 * i, expected.bytes, 24) == 0);
    }
    std::free(level);
    return 0;
}
