// The Tiger S-boxes t1..t4 as tiger_sbox[0..3], shared by the Tiger rounds only.
#pragma once

#include <cstdint>

namespace tth {

extern const uint64_t tiger_sbox[4][256];

}  // namespace tth
