#include "tiger.h"

namespace tth {

void tiger_compress(const uint8_t*, uint64_t*) {}
void tiger(const void*, uint32_t, uint64_t result[3]) { result[0] = result[1] = result[2] = 0; }
void tiger_bp(uint8_t, const void*, uint32_t, uint64_t result[3]) { result[0] = result[1] = result[2] = 0; }

}  // namespace tth
