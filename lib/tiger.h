// The Tiger hash (the original 1996 Tiger: padding starts with 0x01). A hash
// value is three 64-bit words a, b, c; its byte sequence is a, b, c, each LSB
// first. Nothing is allocated and nothing fails. The result is used as the
// running state, so it must not overlap the input.
#pragma once

#include <cstdint>

#include "api.h"

namespace tth {

// One compression of the 64-byte block (any alignment) into state.
TTHKIT_API void tiger_compress(const uint8_t* block, uint64_t state[3]);

// result = Tiger(data[0..length-1]); data may be at any address.
TTHKIT_API void tiger(const void* data, uint32_t length, uint64_t result[3]);

// result = Tiger(prefix, data[0..length-1]) without building that buffer;
// data may be null when length is 0.
TTHKIT_API void tiger_bp(uint8_t prefix, const void* data, uint32_t length, uint64_t result[3]);

}  // namespace tth
