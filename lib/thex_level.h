// Levels of the tree as Direct Connect clients store, serve and check them.
// A level at block size b (1024 * 2^k) is the list of the roots of the
// input's consecutive b-byte blocks (the last one short; one entry, the
// empty input's root, for an empty input), as 24-byte digests side by side.
// Folded in order like leaves, its entries give the root. thex_tiger_level
// (thex.h) makes one from a handle, thex_stream_final_level (thex_stream.h)
// from input that arrives in pieces.
#pragma once

#include <cstdint>

#include "api.h"

namespace tth {

// The Direct Connect block size for a file of size bytes, as DC++, AirDC++
// and EiskaltDC++ store and serve the leaves: the larger of 64 KiB and the
// size that starts at 1024 and doubles while 512 times it is less than size.
// At most 512 blocks: 64 KiB up to 32 MiB, 2 MiB at 1 GiB, 4 GiB past 1 TiB.
TTHKIT_API uint64_t thex_dc_blocksize(uint64_t size);

// The block size of a level of count hashes for a file of size bytes, as a
// DC client reads a level it receives: the smallest 1024 * 2^k (k <= 42)
// with count * block >= size; 0 when count is 0 or no such k exists.
TTHKIT_API uint64_t thex_level_blocksize(uint64_t count, uint64_t size);

// The root of a level of count hashes: them folded in order like leaves.
// 0, or -1 with root untouched: ERR_UNKNOWN "thex_level_root" for count 0 or
// 2^42 and more.
TTHKIT_API int thex_level_root(const uint8_t* level, uint64_t count, uint64_t root[3]);

// Whether a level belongs to a file of size bytes with this root: count is
// what the block size from thex_level_blocksize makes of size (ceil(size /
// block), 1 for 0 bytes) and the level folds to root. 1 or 0; never fails,
// and leaves the error state alone.
TTHKIT_API int thex_level_matches(const uint8_t* level, uint64_t count, uint64_t size, const uint64_t root[3]);

// Whether block index of a level is good: the root of the length bytes at
// data (the block's bytes, read in place on the calling thread; data may be
// null when length is 0) equals entry index of the level. 1 or 0; -1 with
// ERR_UNKNOWN "thex_block_matches" when index >= count.
TTHKIT_API int thex_block_matches(const uint8_t* level, uint64_t count, uint64_t index, const void* data,
                                  uint64_t length);

}  // namespace tth
