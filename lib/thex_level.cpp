// The level of blocksize-byte subtrees, computed in the same pass as the root.
// A block of 2^k leaves that starts at a multiple of 2^k leaves is a perfect
// subtree; the stack of the root holds it as one entry right after the k-th
// merge that the block's last leaf sets off, before it is merged further, so
// that is where its hash is taken. The last, short block's root is the fold of
// the top entries that belong to it (one per bit of its leaf count), which is
// also the first thing the final fold of the root does.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "errors.h"
#include "platform.h"
#include "thex.h"
#include "thex_parallel.h"
#include "tiger.h"
#include "tiger_lanes.h"

namespace tth {

namespace {

using thex_internal::entry_size;
using thex_internal::leaf_size;
using thex_internal::max_depth;
using thex_internal::merge_top;

// The level's hashes so far, in a buffer that grows by doubling.
struct level_buffer {
    uint8_t* data = nullptr;
    uint64_t count = 0;
    uint64_t capacity = 0;

    ~level_buffer() { std::free(data); }

    bool reserve(uint64_t wanted) {
        if (wanted <= capacity) return true;
        // On a 32-bit host the byte count could wrap: fail as the allocation it cannot be.
        if (wanted > SIZE_MAX / entry_size) {
            platform::set_last_error(platform::error_out_of_memory());
            seterror(-1, "malloc");
            return false;
        }
        void* grown = std::realloc(data, static_cast<size_t>(wanted) * entry_size);
        if (grown == nullptr) {
            seterror(-1, "malloc");
            return false;
        }
        data = static_cast<uint8_t*>(grown);
        capacity = wanted;
        return true;
    }

    bool append(const uint8_t* hash) {
        if (count == capacity && !reserve(capacity != 0 ? capacity * 2 : 64)) return false;
        std::memcpy(data + count * entry_size, hash, entry_size);
        ++count;
        return true;
    }
};

bool is_level_size(uint32_t blocksize) {
    return blocksize >= leaf_size && blocksize % leaf_size == 0 && std::has_single_bit(blocksize / leaf_size);
}

}  // namespace

int thex_tiger_level(rofile* handle, uint32_t blocksize, uint8_t** level, uint64_t* count, uint64_t root[3]) {
    if (!is_level_size(blocksize) || handle->blocksize % leaf_size != 0 || handle->blocksize == 0) {
        seterror(ERR_BLOCKSIZE, "thex_tiger_level");
        return -1;
    }
    const int k = std::countr_zero(blocksize / leaf_size);
    const uint64_t block_leaves = uint64_t{1} << k;

    level_buffer out;
    // The count is known for a handle of known size; a file that grows is still served.
    if (handle->size != ROF_SIZE_UNKNOWN && !out.reserve(handle->size / blocksize + 1)) return -1;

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
            uint64_t leaf[tiger_lanes][3];
            int n_leaves = 1;
            uint32_t n;
            if (length >= tiger_lanes * leaf_size) {
                const uint8_t* lanes[tiger_lanes];
                for (int i = 0; i < tiger_lanes; ++i) lanes[i] = block + i * leaf_size;
                tiger_bp_lanes(0x00, lanes, leaf_size, leaf);
                n_leaves = tiger_lanes;
                n = tiger_lanes * leaf_size;
            } else {
                n = length < leaf_size ? length : leaf_size;
                tiger_bp(0x00, block, n, leaf[0]);
            }
            for (int i = 0; i < n_leaves; ++i) {
                if (depth == max_depth) {
                    seterror(ERR_UNKNOWN, "thex_tiger_level");
                    return -1;
                }
                hash_to_bytes(leaf[i], stack + depth * entry_size);
                ++depth;
                ++leaves;
                int merged = 0;
                if (k == 0 && !out.append(stack + (depth - 1) * entry_size)) return -1;
                for (uint64_t c = leaves; (c & 1) == 0; c >>= 1) {
                    depth = merge_top(stack, depth);
                    if (++merged == k && !out.append(stack + (depth - 1) * entry_size)) return -1;
                }
            }
            block += n;
            length -= n;
        }
    }

    uint64_t result[3];
    if (leaves == 0) {
        tiger_bp(0x00, nullptr, 0, result);
        uint8_t empty[entry_size];
        hash_to_bytes(result, empty);
        if (!out.append(empty)) return -1;
    } else {
        // The short last block: one pending entry per bit of its leaf count.
        const int tail = std::popcount(leaves & (block_leaves - 1));
        for (int i = 1; i < tail; ++i) depth = merge_top(stack, depth);
        if (tail != 0 && !out.append(stack + (depth - 1) * entry_size)) return -1;
        while (depth > 1) depth = merge_top(stack, depth);
        hash_from_bytes(stack, result);
    }

    *level = out.data;
    *count = out.count;
    out.data = nullptr;
    root[0] = result[0];
    root[1] = result[1];
    root[2] = result[2];
    return 0;
}

}  // namespace tth
