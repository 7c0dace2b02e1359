// Levels: the one of a handle made by the stream, the Direct Connect block
// size rules, and the checks of a level against a root and of a block
// against its entry.
#include "thex_level.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "errors.h"
#include "platform.h"
#include "thex.h"
#include "thex_parallel.h"
#include "thex_stream.h"

namespace tth {

namespace {

using thex_internal::entry_size;
using thex_internal::leaf_size;
using thex_internal::max_depth;
using thex_internal::max_length;

constexpr uint64_t max_entries = uint64_t{1} << max_depth;  // a fold takes fewer

bool is_level_size(uint32_t blocksize) {
    return blocksize >= leaf_size && blocksize % leaf_size == 0 && std::has_single_bit(blocksize / leaf_size);
}

// count (1 .. max_entries - 1) digests folded like leaves.
void fold(const uint8_t* level, uint64_t count, uint64_t root[3]) {
    thex_internal::tree_stack stack;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t hash[3];
        hash_from_bytes(level + i * entry_size, hash);
        thex_internal::stack_push(stack, hash);
    }
    thex_internal::stack_root(stack, root);
}

}  // namespace

int thex_tiger_level(rofile* handle, uint32_t blocksize, uint8_t** level, uint64_t* count, uint64_t root[3]) {
    if (!is_level_size(blocksize) || handle->blocksize % leaf_size != 0 || handle->blocksize == 0) {
        seterror(ERR_BLOCKSIZE, "thex_tiger_level");
        return -1;
    }
    // Too large for every thread's stack.
    auto* stream = static_cast<thex_stream*>(std::malloc(sizeof(thex_stream)));
    if (stream == nullptr) {
        platform::set_last_error(platform::error_out_of_memory());
        seterror(-1, "malloc");
        return -1;
    }
    thex_stream_init(stream);
    thex_stream_keep_level(stream, blocksize);
    // The limit is checked here, so that the stream fails only for memory.
    uint64_t total = 0;
    int rc = 0;
    for (;;) {
        const uint8_t* block;
        uint32_t length;
        const int got = rofread(handle, &block, &length);
        if (got == 0) break;
        if (got < 0 || length > max_length - total) {
            if (got > 0) seterror(ERR_UNKNOWN, "thex_tiger_level");
            rc = -1;
            break;
        }
        total += length;
        if (thex_stream_update(stream, block, length) != 0) {
            rc = -1;
            break;
        }
    }
    if (rc == 0) rc = thex_stream_final_level(stream, root, level, count);
    thex_stream_discard(stream);
    std::free(stream);
    return rc;
}

uint64_t thex_dc_blocksize(uint64_t size) {
    uint64_t block = leaf_size;
    // 512 * block < size, without the product.
    while (size != 0 && block <= (size - 1) / 512) block *= 2;
    return block < 64 * 1024 ? 64 * 1024 : block;
}

uint64_t thex_level_blocksize(uint64_t count, uint64_t size) {
    if (count == 0) return 0;
    // count * block >= size, without the product.
    const uint64_t least = size / count + (size % count != 0 ? 1 : 0);
    for (int k = 0; k <= max_depth; ++k) {
        const uint64_t block = uint64_t{leaf_size} << k;
        if (block >= least) return block;
    }
    return 0;
}

int thex_level_root(const uint8_t* level, uint64_t count, uint64_t root[3]) {
    if (count == 0 || count >= max_entries) {
        seterror(ERR_UNKNOWN, "thex_level_root");
        return -1;
    }
    fold(level, count, root);
    return 0;
}

int thex_level_matches(const uint8_t* level, uint64_t count, uint64_t size, const uint64_t root[3]) {
    const uint64_t block = thex_level_blocksize(count, size);
    if (block == 0 || count >= max_entries) return 0;
    if (count != (size == 0 ? 1 : (size - 1) / block + 1)) return 0;
    uint64_t folded[3];
    fold(level, count, folded);
    return folded[0] == root[0] && folded[1] == root[1] && folded[2] == root[2] ? 1 : 0;
}

int thex_block_matches(const uint8_t* level, uint64_t count, uint64_t index, const void* data, uint64_t length) {
    if (index >= count) {
        seterror(ERR_UNKNOWN, "thex_block_matches");
        return -1;
    }
    // No block of a file with a root is longer.
    if (length > max_length) return 0;
    uint64_t hash[3];
    thex_internal::subtree_root(static_cast<const uint8_t*>(data), length, hash);
    uint8_t bytes[entry_size];
    hash_to_bytes(hash, bytes);
    return std::memcmp(bytes, level + index * entry_size, entry_size) == 0 ? 1 : 0;
}

}  // namespace tth
