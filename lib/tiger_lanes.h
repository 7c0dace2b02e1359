// Several Tiger messages of one length hashed in one instruction stream, for
// the tree hash. A Tiger compression is one long dependency chain (each round
// waits on the table loads of the one before), so a single message leaves
// most of the core idle; independent messages interleaved fill it. The
// digests are exactly those of tiger_bp, message by message.
#pragma once

#include <cstdint>

namespace tth {

constexpr int tiger_lanes = 2;

// result[i] = tiger_bp(prefix, data[i], length) for each of the tiger_lanes
// messages; each data[i] at any address. No result may overlap any input.
void tiger_bp_lanes(uint8_t prefix, const uint8_t* const data[tiger_lanes], uint32_t length,
                    uint64_t result[tiger_lanes][3]);

}  // namespace tth
