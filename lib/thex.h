// The Tiger tree hash (TTH) root of a read-only file: THEX over Tiger with
// 1024-byte leaves (leaf = Tiger(0x00, leaf), node = Tiger(0x01, left, right),
// an unpaired node carried up unchanged), computed in one pass in constant
// memory: no heap, a 42-entry stack in the frame.
#pragma once

#include <cstdint>

#include "rofile.h"

namespace tth {

// Reads what the handle has left (leaving it at its end, open) and writes the
// root to result. Returns 0, or -1 with result untouched:
// - ERR_BLOCKSIZE "thex_tiger_root" before any read when the block size is 0
//   or not a multiple of 1024;
// - the read's own error state when a read fails;
// - ERR_UNKNOWN "thex_tiger_root" on reaching 2^42 leaves (4 PiB), past the stack.
int thex_tiger_root(rofile* handle, uint64_t result[3]);

}  // namespace tth
