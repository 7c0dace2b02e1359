#include "thex.h"

#include "bytes.h"
#include "errors.h"
#include "tiger.h"
#include "tiger_lanes.h"

namespace tth {

namespace {

constexpr uint32_t leaf_size = 1024;
constexpr int max_depth = 42;  // subtrees of up to 2^42 - 1 leaves
constexpr int entry_size = 24;

// The pending stack holds digest bytes, not words, so that its two top entries
// are the 48-byte inner-node message as they lie, on any host. The parent
// takes the lower entry's place; returns the new depth.
int merge_top(uint8_t* stack, int depth) {
    uint64_t node[3];
    uint8_t* left = stack + (depth - 2) * entry_size;
    tiger_bp(0x01, left, 2 * entry_size, node);
    hash_to_bytes(node, left);
    return depth - 1;
}

}  // namespace

int thex_tiger_root(rofile* handle, uint64_t result[3]) {
    // A zero block size would make a memory handle hand out empty blocks forever.
    if (handle->blocksize % leaf_size != 0 || handle->blocksize == 0) {
        seterror(ERR_BLOCKSIZE, "thex_tiger_root");
        return -1;
    }
    uint8_t stack[max_depth * entry_size];
    int depth = 0;
    uint64_t leaves = 0;
    for (;;) {
        const uint8_t* block;
        uint32_t length;
        const int got = rofread(handle, &block, &length);
        if (got == 0) break;
        if (got < 0) return -1;
        while (length != 0) {
            // Full leaves go through the lanes together: the whole block stays
            // valid until the next read, so no leaf has to wait past it.
            uint64_t leaf[tiger_lanes][3];
            int count = 1;
            uint32_t n;
            if (length >= tiger_lanes * leaf_size) {
                const uint8_t* lanes[tiger_lanes];
                for (int i = 0; i < tiger_lanes; ++i) lanes[i] = block + i * leaf_size;
                tiger_bp_lanes(0x00, lanes, leaf_size, leaf);
                count = tiger_lanes;
                n = tiger_lanes * leaf_size;
            } else {
                n = length < leaf_size ? length : leaf_size;
                tiger_bp(0x00, block, n, leaf[0]);
            }
            for (int i = 0; i < count; ++i) {
                // After 2^42 - 1 leaves every entry is taken: the next leaf has no room.
                if (depth == max_depth) {
                    seterror(ERR_UNKNOWN, "thex_tiger_root");
                    return -1;
                }
                hash_to_bytes(leaf[i], stack + depth * entry_size);
                ++depth;
                // One complete subtree closes for each trailing zero bit of the count.
                for (uint64_t c = ++leaves; (c & 1) == 0; c >>= 1) depth = merge_top(stack, depth);
            }
            block += n;
            length -= n;
        }
    }
    if (leaves == 0) {
        tiger_bp(0x00, nullptr, 0, result);
        return 0;
    }
    while (depth > 1) depth = merge_top(stack, depth);
    hash_from_bytes(stack, result);
    return 0;
}

}  // namespace tth
