// Console progress for long hashing jobs, on standard error.
#pragma once

#include <cstdint>

#include "api.h"

namespace tth {

// Writes "(33.3%)\r" (done * 100 / total, one decimal, not clamped), or
// "(<done>)\r" when total is all bits set (undetermined, like an unknown
// rofile size). Never a line feed: each call overwrites the console line.
TTHKIT_API void show_progress(uint64_t done, uint64_t total);

// 2^(n+1) - 1 where n is the bit length of size >> 18: 1 below 256 KiB, 3 from
// 256 KiB, doubling with the size, and 0xFFFFFFFF from 2^48 on.
TTHKIT_API uint32_t progress_mask(uint64_t size);

}  // namespace tth
