// tiger_bp that hashes its data alone and drops the prefix byte.
#define tiger_bp tiger_bp_sound
#include "../../lib/tiger.cpp"
#undef tiger_bp

namespace tth {

void tiger_bp(uint8_t, const void* data, uint32_t length, uint64_t result[3]) { tiger(data, length, result); }

}  // namespace tth
