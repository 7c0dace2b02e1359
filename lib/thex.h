// The Tiger tree hash (TTH) root of a read-only file: THEX over Tiger with
// 1024-byte leaves (leaf = Tiger(0x00, leaf), node = Tiger(0x01, left, right)),
// computed in one pass in constant memory.
#pragma once

#include <cstdint>

#include "rofile.h"

namespace tth {

// Reads what the handle has left and writes the root to result. Returns 0, or
// -1 with result untouched: ERR_BLOCKSIZE "thex_tiger_root" before any read
// when the block size is not a multiple of 1024, or the read's own error.
int thex_tiger_root(rofile* handle, uint64_t result[3]);

}  // namespace tth
