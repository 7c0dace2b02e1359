// Several Tiger messages of one length hashed in one instruction stream, for
// the tree hash. A Tiger compression is one long dependency chain (each round
// waits on the table loads of the one before), so a single message leaves
// most of the core idle; independent messages interleaved fill it. The
// digests are exactly those of tiger_bp, message by message.
#pragma once

#include <cstdint>

namespace tth {

// Three where the x86-64 kernel is built (it compresses three at once); two
// where the portable kernel is the only one, since it runs fastest with two
// (g++ 12: 860 against 778 MB/s a leaf on x86-64, level with -m32). The build
// defines TTHKIT_TIGER_AVX2 for the library and everything that includes this.
#if TTHKIT_TIGER_AVX2
constexpr int tiger_lanes = 3;
#else
constexpr int tiger_lanes = 2;
#endif

// result[i] = tiger_bp(prefix, data[i], length) for each of the tiger_lanes
// messages; each data[i] at any address. No result may overlap any input.
void tiger_bp_lanes(uint8_t prefix, const uint8_t* const data[tiger_lanes], uint32_t length,
                    uint64_t result[tiger_lanes][3]);

// The kernels behind tiger_bp_lanes: the portable C++ one, always built and
// the reference for the others, and an x86-64 one for processors with BMI2
// and AVX2 (not in 32-bit or Windows builds, nor with TTHKIT_ASM off). The
// fastest supported one is chosen on first use.
enum tiger_kernel : int { TIGER_KERNEL_PORTABLE = 0, TIGER_KERNEL_AVX2 = 1 };

// Whether this build has k and this processor runs it.
bool tiger_kernel_supported(tiger_kernel k);

// Makes tiger_bp_lanes use k from now on, in every thread (for tests and
// benchmarks). 0, or -1 and no change when k is not supported.
int tiger_kernel_use(tiger_kernel k);

// The kernel tiger_bp_lanes uses now.
tiger_kernel tiger_kernel_current();

}  // namespace tth
