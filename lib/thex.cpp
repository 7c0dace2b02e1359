#include "thex.h"

#include <cstring>

#include "bytes.h"
#include "errors.h"
#include "thex_parallel.h"
#include "tiger.h"
#include "tiger_lanes.h"

namespace tth {

namespace {

using thex_internal::entry_size;
using thex_internal::leaf_size;
using thex_internal::max_depth;

// The pending stack holds digest bytes, not words, so that its two top entries
// are the 48-byte inner-node message as they lie, on any host. The parent
// takes the lower entry's place; returns the new depth. (Kept here, beside the
// one-pass root, so that the root can be rebuilt with a faulty node hash.)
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
    auto push = [&](const uint64_t leaf[3]) {
        // After 2^42 - 1 leaves every entry is taken: the next leaf has no room.
        if (depth == max_depth) {
            seterror(ERR_UNKNOWN, "thex_tiger_root");
            return false;
        }
        hash_to_bytes(leaf, stack + depth * entry_size);
        ++depth;
        // One complete subtree closes for each trailing zero bit of the count.
        for (uint64_t c = ++leaves; (c & 1) == 0; c >>= 1) depth = merge_top(stack, depth);
        return true;
    };
    // Full leaves go through the lanes in groups. A block (8 KiB from a
    // descriptor) seldom holds a whole number of groups, so the leaves left
    // over wait here, copied, for the next block: a block is only valid until
    // the next read.
    uint8_t waiting[tiger_lanes - 1][leaf_size];
    int nwaiting = 0;
    auto flush_waiting = [&] {
        for (int i = 0; i < nwaiting; ++i) {
            uint64_t leaf[3];
            tiger_bp(0x00, waiting[i], leaf_size, leaf);
            if (!push(leaf)) return false;
        }
        nwaiting = 0;
        return true;
    };
    for (;;) {
        const uint8_t* block;
        uint32_t length;
        const int got = rofread(handle, &block, &length);
        if (got == 0) break;
        if (got < 0) return -1;
        while (length >= leaf_size) {
            const uint8_t* group[tiger_lanes];
            int k = 0;
            for (; k < nwaiting; ++k) group[k] = waiting[k];
            for (; k < tiger_lanes && length >= leaf_size; ++k, block += leaf_size, length -= leaf_size)
                group[k] = block;
            if (k < tiger_lanes) {
                for (int i = nwaiting; i < k; ++i) std::memcpy(waiting[i], group[i], leaf_size);
                nwaiting = k;
                break;
            }
            uint64_t leaf[tiger_lanes][3];
            tiger_bp_lanes(0x00, group, leaf_size, leaf);
            nwaiting = 0;
            for (int i = 0; i < tiger_lanes; ++i)
                if (!push(leaf[i])) return -1;
        }
        // Only the last block ends in a short leaf: every other one is a
        // whole number of leaves.
        if (length != 0) {
            if (!flush_waiting()) return -1;
            uint64_t leaf[3];
            tiger_bp(0x00, block, length, leaf);
            if (!push(leaf)) return -1;
        }
    }
    if (!flush_waiting()) return -1;
    if (leaves == 0) {
        tiger_bp(0x00, nullptr, 0, result);
        return 0;
    }
    while (depth > 1) depth = merge_top(stack, depth);
    hash_from_bytes(stack, result);
    return 0;
}

}  // namespace tth
