// Console progress for long hashing jobs, on standard error.
#pragma once

#include <cstdint>

namespace tth {

// "(12.3%)\r", or "(<done>)\r" when total is all bits set (undetermined).
void show_progress(uint64_t done, uint64_t total);

// 2^(n+1) - 1 where n is the bit length of size >> 18, saturating at 32 bits.
uint32_t progress_mask(uint64_t size);

}  // namespace tth
