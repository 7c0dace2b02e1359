// A tree hash whose inner nodes take the leaf prefix 0x00 instead of 0x01.
#include "../../lib/tiger.h"

namespace tth {
namespace {

void tiger_bp_leaf_prefix(uint8_t, const void* data, uint32_t length, uint64_t result[3]) {
    tiger_bp(0x00, data, length, result);
}

}  // namespace
}  // namespace tth

#define tiger_bp tiger_bp_leaf_prefix
#include "../../lib/thex.cpp"
#undef tiger_bp
