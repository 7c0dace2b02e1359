// The stream keeps the roots of whole 64-leaf blocks on a stack of pending
// subtrees, counted in blocks, and the bytes of the block being filled. A
// block is hashed as soon as it is whole: its leaves are full whether or not
// it turns out to be the last. Only the tail, shorter than a block, waits
// for final.
//
// The kept level, at blocks of 2^k leaves: below a 64-leaf block, each block
// hands out its row k (subtree_level). From a block up, the stack holds a
// level block's root as one entry right after the (k - 6)-th merge that its
// last 64-leaf block sets off, before it is merged further, so that is where
// it is taken. The last, short one is the fold of the top entries that
// belong to it (one per bit of its count of 64-leaf blocks) and the tail's
// root: also the first steps of the root's final fold.
#include "thex_stream.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "errors.h"
#include "platform.h"
#include "thex_parallel.h"
#include "tiger.h"

namespace tth {

namespace {

using thex_internal::block_log2;
using thex_internal::entry_size;
using thex_internal::leaf_size;
using thex_internal::max_depth;
using thex_internal::max_length;
using thex_internal::merge_top;

constexpr uint64_t block_bytes = uint64_t{leaf_size} << block_log2;
constexpr uint64_t cache_line = 64;
static_assert(sizeof(thex_stream::block) == block_bytes);
// Under 2^42 leaves there are under 2^36 blocks, one entry per bit of their
// count, and the tail's root on top at final.
static_assert(sizeof(thex_stream::stack) == (max_depth - block_log2 + 1) * entry_size);

enum : int32_t { fresh = 0, taking = 1, failed = 2, finalled = 3 };

// Records the failure in the stream, so that every later call repeats it.
int fail(thex_stream* s, int32_t code, bool is_os, const char* context) {
    s->phase = failed;
    s->error_code = code;
    s->error_is_os = is_os ? 1 : 0;
    s->error_context = context;
    if (is_os) {
        platform::set_last_error(code);
        seterror(-1, context);
    } else {
        seterror(code, context);
    }
    return -1;
}

int fail_again(thex_stream* s) { return fail(s, s->error_code, s->error_is_os != 0, s->error_context); }

void drop_level(thex_stream* s) {
    std::free(s->level);
    s->level = nullptr;
    s->level_count = 0;
    s->level_capacity = 0;
}

// Room for more entries in the level, by doubling; false with the stream
// failed when there is none.
bool level_room(thex_stream* s, uint64_t more) {
    const uint64_t wanted = s->level_count + more;
    if (wanted <= s->level_capacity) return true;
    uint64_t capacity = s->level_capacity != 0 ? s->level_capacity * 2 : 64;
    if (capacity < wanted) capacity = wanted;
    // On a 32-bit host the byte count could wrap: fail as the allocation it cannot be.
    void* grown = capacity <= SIZE_MAX / entry_size
                      ? std::realloc(s->level, static_cast<size_t>(capacity) * entry_size)
                      : nullptr;
    if (grown == nullptr) {
        fail(s, platform::error_out_of_memory(), true, "malloc");
        return false;
    }
    s->level = static_cast<uint8_t*>(grown);
    s->level_capacity = capacity;
    return true;
}

void append_top(thex_stream* s) {
    std::memcpy(s->level + s->level_count * entry_size, s->stack + (s->depth - 1) * entry_size, entry_size);
    ++s->level_count;
}

// Hashes the whole block at data, the blocks-th of the input, and pushes its
// root; false with the stream failed when the level has no room.
bool take_block(thex_stream* s, const uint8_t* data, uint64_t blocks) {
    const int k = s->level_log2;
    uint64_t root[3];
    if (k >= 0 && k < static_cast<int>(block_log2)) {
        const uint64_t entries = uint64_t{1} << (block_log2 - k);
        if (!level_room(s, entries)) return false;
        thex_internal::subtree_level(data, block_bytes, static_cast<unsigned>(k),
                                     s->level + s->level_count * entry_size, root);
        s->level_count += entries;
    } else {
        if (k >= 0 && !level_room(s, 1)) return false;
        thex_internal::subtree_root(data, block_bytes, root);
    }
    hash_to_bytes(root, s->stack + s->depth * entry_size);
    ++s->depth;
    // One complete subtree closes for each trailing zero bit of the count.
    const int closes = k - static_cast<int>(block_log2);  // the merges that close a level block
    if (closes == 0) append_top(s);
    int merged = 0;
    for (uint64_t c = blocks; (c & 1) == 0; c >>= 1) {
        s->depth = merge_top(s->stack, s->depth);
        if (++merged == closes) append_top(s);
    }
    return true;
}

// The root, and the level's last entries when with_level; name is the
// context of a call on a finalled stream.
int finish(thex_stream* s, bool with_level, const char* name, uint64_t result[3], uint8_t** level,
           uint64_t* count) {
    if (s->phase == failed) {
        drop_level(s);
        return fail_again(s);
    }
    if (s->phase == finalled) {
        seterror(ERR_UNKNOWN, name);
        return -1;
    }
    const int k = with_level ? s->level_log2 : -1;
    const auto filled = static_cast<uint32_t>(s->total % block_bytes);
    const uint64_t blocks = s->total / block_bytes;
    // The pending pieces of the last, short level block.
    int pieces = 0;
    if (k >= static_cast<int>(block_log2)) {
        const uint64_t per_entry = uint64_t{1} << (k - static_cast<int>(block_log2));
        pieces = std::popcount(blocks & (per_entry - 1)) + (filled != 0 ? 1 : 0);
    }
    // Room first: nothing below fails.
    if (k >= 0) {
        const uint64_t level_block = uint64_t{leaf_size} << k;
        uint64_t tail_entries = pieces != 0 ? 1 : 0;
        if (k < static_cast<int>(block_log2)) tail_entries = (filled + level_block - 1) / level_block;
        if (s->total == 0) tail_entries = 1;
        if (!level_room(s, tail_entries)) {
            drop_level(s);
            return -1;
        }
    }

    uint64_t root[3];
    if (s->total == 0) {
        tiger_bp(0x00, nullptr, 0, root);
        if (k >= 0) {
            hash_to_bytes(root, s->level);
            s->level_count = 1;
        }
    } else {
        if (filled != 0) {
            uint64_t tail[3];
            if (k >= 0 && k < static_cast<int>(block_log2)) {
                thex_internal::subtree_level(s->block, filled, static_cast<unsigned>(k),
                                             s->level + s->level_count * entry_size, tail);
                s->level_count += (filled - 1) / (uint64_t{leaf_size} << k) + 1;
            } else {
                thex_internal::subtree_root(s->block, filled, tail);
            }
            // The tail is the last subtree: it folds from the top like a pending one.
            hash_to_bytes(tail, s->stack + s->depth * entry_size);
            ++s->depth;
        }
        if (pieces != 0) {
            for (int i = 1; i < pieces; ++i) s->depth = merge_top(s->stack, s->depth);
            append_top(s);
        }
        while (s->depth > 1) s->depth = merge_top(s->stack, s->depth);
        hash_from_bytes(s->stack, root);
    }

    if (with_level) {
        // Handed over at its size: the doubling may have left half of it spare.
        void* fitted = std::realloc(s->level, static_cast<size_t>(s->level_count) * entry_size);
        if (fitted != nullptr) s->level = static_cast<uint8_t*>(fitted);
        *level = s->level;
        *count = s->level_count;
        s->level = nullptr;
    }
    drop_level(s);
    s->phase = finalled;
    for (int i = 0; i < 3; ++i) result[i] = root[i];
    return 0;
}

}  // namespace

void thex_stream_init(thex_stream* s) {
    // The block buffer is left as it is: only its first total % 65536 bytes count.
    s->total = 0;
    s->level = nullptr;
    s->level_count = 0;
    s->level_capacity = 0;
    s->depth = 0;
    s->level_log2 = -1;
    s->phase = fresh;
    s->error_code = ERR_NONE;
    s->error_is_os = 0;
    s->error_context = nullptr;
}

int thex_stream_keep_level(thex_stream* s, uint64_t blocksize) {
    const uint64_t leaves = blocksize / leaf_size;
    if (s->phase != fresh || blocksize % leaf_size != 0 || !std::has_single_bit(leaves) ||
        leaves > uint64_t{1} << max_depth) {
        seterror(ERR_BLOCKSIZE, "thex_stream_keep_level");
        return -1;
    }
    s->level_log2 = std::countr_zero(leaves);
    return 0;
}

int thex_stream_update(thex_stream* s, const void* data, uint64_t length) {
    if (s->phase == failed) return fail_again(s);
    if (s->phase == finalled) {
        seterror(ERR_UNKNOWN, "thex_stream_update");
        return -1;
    }
    if (length > max_length - s->total) return fail(s, ERR_UNKNOWN, false, "thex_stream_update");
    s->phase = taking;
    if (length == 0) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    const auto filled = static_cast<uint32_t>(s->total % block_bytes);
    if (filled != 0 || length < block_bytes) {
        const uint64_t n = length < block_bytes - filled ? length : block_bytes - filled;
        std::memcpy(s->block + filled, p, static_cast<size_t>(n));
        s->total += n;
        p += n;
        length -= n;
        if (s->total % block_bytes != 0) return 0;
        if (!take_block(s, s->block, s->total / block_bytes)) return -1;
    }
    // Whole blocks straight from the caller's memory. The lanes read leaves
    // 1 KiB apart, which the hardware prefetchers follow poorly: a sweep over
    // the block first brings it in at full speed (10-15% faster on input
    // that is not in the cache, measured side by side).
    for (; length >= block_bytes; p += block_bytes, length -= block_bytes) {
        for (uint64_t at = 0; at < block_bytes; at += cache_line) __builtin_prefetch(p + at);
        s->total += block_bytes;
        if (!take_block(s, p, s->total / block_bytes)) return -1;
    }
    std::memcpy(s->block, p, static_cast<size_t>(length));
    s->total += length;
    return 0;
}

int thex_stream_final(thex_stream* s, uint64_t result[3]) {
    return finish(s, false, "thex_stream_final", result, nullptr, nullptr);
}

int thex_stream_final_level(thex_stream* s, uint64_t result[3], uint8_t** level, uint64_t* count) {
    if (s->level_log2 < 0) {
        seterror(ERR_BLOCKSIZE, "thex_stream_final_level");
        return -1;
    }
    return finish(s, true, "thex_stream_final_level", result, level, count);
}

void thex_stream_discard(thex_stream* s) {
    drop_level(s);
    s->phase = finalled;
}

}  // namespace tth
