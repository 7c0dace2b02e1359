#include "tiger.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#if TTHKIT_TIGER_AVX2
#include <cpuid.h>
#endif

#include "bytes.h"
#include "tiger_lanes.h"
#include "tiger_sbox.h"

namespace tth {

#if TTHKIT_TIGER_AVX2
// lib/tiger_lanes_avx2.S: count consecutive blocks from each blocks[i] into states[i].
extern "C" void tth_tiger_compress3_avx2(const uint8_t* const blocks[3], uint64_t* const states[3], size_t count,
                                         const uint64_t sbox[4][256]);
#endif

namespace {

constexpr uint64_t initial_state[3] = {0x0123456789ABCDEFu, 0xFEDCBA9876543210u, 0xF096A5B4C3B2E187u};

template <uint64_t mul>
[[gnu::always_inline]] inline void round(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t x) {
    const auto& t1 = tiger_sbox[0];
    const auto& t2 = tiger_sbox[1];
    const auto& t3 = tiger_sbox[2];
    const auto& t4 = tiger_sbox[3];
    c ^= x;
    a -= (t1[c & 0xFF] ^ t2[(c >> 16) & 0xFF]) ^ (t3[(c >> 32) & 0xFF] ^ t4[(c >> 48) & 0xFF]);
    b += (t4[(c >> 8) & 0xFF] ^ t3[(c >> 24) & 0xFF]) ^ (t2[(c >> 40) & 0xFF] ^ t1[c >> 56]);
    b *= mul;
}

[[gnu::always_inline]] inline void key_schedule(uint64_t (&x)[8]) {
    x[0] -= x[7] ^ 0xA5A5A5A5A5A5A5A5u;
    x[1] ^= x[0];
    x[2] += x[1];
    x[3] -= x[2] ^ (~x[1] << 19);
    x[4] ^= x[3];
    x[5] += x[4];
    x[6] -= x[5] ^ (~x[4] >> 23);
    x[7] ^= x[6];
    x[0] += x[7];
    x[1] -= x[0] ^ (~x[7] << 19);
    x[2] ^= x[1];
    x[3] += x[2];
    x[4] -= x[3] ^ (~x[2] >> 23);
    x[5] ^= x[4];
    x[6] += x[5];
    x[7] -= x[6] ^ 0x0123456789ABCDEFu;
}

// Lanes: N messages compressed in one instruction stream, lane i's registers
// being a[i], b[i], c[i] and its words x[i]. A compression is one long chain
// of dependent table loads, so the lanes' rounds overlap in the core. Every
// step is written out per lane (a fold over the lane indices, forced inline)
// so that each lane's words stay in registers; a loop or a call would put
// them in memory.
template <uint64_t mul, int k, size_t N, size_t... i>
[[gnu::always_inline]] inline void round_lanes(uint64_t (&a)[N], uint64_t (&b)[N], uint64_t (&c)[N],
                                               const uint64_t (&x)[N][8], std::index_sequence<i...>) {
    (round<mul>(a[i], b[i], c[i], x[i][k]), ...);
}

// The register roles rotate by one each round; a pass takes its three
// registers in the order the caller names them.
template <uint64_t mul, size_t N>
[[gnu::always_inline]] inline void pass(uint64_t (&a)[N], uint64_t (&b)[N], uint64_t (&c)[N],
                                        const uint64_t (&x)[N][8]) {
    constexpr auto lanes = std::make_index_sequence<N>{};
    round_lanes<mul, 0>(a, b, c, x, lanes);
    round_lanes<mul, 1>(b, c, a, x, lanes);
    round_lanes<mul, 2>(c, a, b, x, lanes);
    round_lanes<mul, 3>(a, b, c, x, lanes);
    round_lanes<mul, 4>(b, c, a, x, lanes);
    round_lanes<mul, 5>(c, a, b, x, lanes);
    round_lanes<mul, 6>(a, b, c, x, lanes);
    round_lanes<mul, 7>(b, c, a, x, lanes);
}

template <size_t N, size_t... i>
[[gnu::always_inline]] inline void key_schedule_lanes(uint64_t (&x)[N][8], std::index_sequence<i...>) {
    (key_schedule(x[i]), ...);
}

[[gnu::always_inline]] inline void load_lane(const uint8_t* block, const uint64_t* state, uint64_t& a, uint64_t& b,
                                             uint64_t& c, uint64_t (&x)[8]) {
    for (int k = 0; k < 8; ++k) x[k] = load_le64(block + 8 * k);
    a = state[0];
    b = state[1];
    c = state[2];
}

[[gnu::always_inline]] inline void feed_forward(uint64_t* state, uint64_t a, uint64_t b, uint64_t c) {
    state[0] = a ^ state[0];
    state[1] = b - state[1];
    state[2] = c + state[2];
}

// Compresses block[i] into state[i] for every lane. The three passes are
// written out so that each multiplier is a constant (a shift and an add).
template <size_t N, size_t... i>
inline void compress_lanes(const uint8_t* const (&block)[N], uint64_t* const (&state)[N], std::index_sequence<i...>) {
    uint64_t x[N][8], a[N], b[N], c[N];
    (load_lane(block[i], state[i], a[i], b[i], c[i], x[i]), ...);
    constexpr auto lanes = std::make_index_sequence<N>{};
    pass<5>(a, b, c, x);
    key_schedule_lanes(x, lanes);
    pass<7>(c, a, b, x);
    key_schedule_lanes(x, lanes);
    pass<9>(b, c, a, x);
    (feed_forward(state[i], a[i], b[i], c[i]), ...);
}

template <size_t N>
inline void compress(const uint8_t* const (&block)[N], uint64_t* const (&state)[N]) {
    compress_lanes(block, state, std::make_index_sequence<N>{});
}

// A kernel compresses count consecutive 64-byte blocks from each block[i]
// into state[i]; the padding and the prefix are the same for every kernel.
template <size_t N>
struct portable_kernel {
    static void run(const uint8_t* const (&block)[N], uint32_t count, uint64_t* const (&state)[N]) {
        for (uint32_t j = 0; j < count; ++j) {
            const uint8_t* blocks[N];
            for (size_t i = 0; i < N; ++i) blocks[i] = block[i] + 64 * size_t{j};
            compress<N>(blocks, state);
        }
    }
};

#if TTHKIT_TIGER_AVX2
static_assert(tiger_lanes == 3, "the x86-64 kernel compresses three lanes");

struct avx2_kernel {
    static void run(const uint8_t* const (&block)[3], uint32_t count, uint64_t* const (&state)[3]) {
        tth_tiger_compress3_avx2(block, state, count, tiger_sbox);
    }
};
#endif

// buf[i] holds lane i's last fill bytes (0..63, the same count in every lane);
// pads them with 0x01, zeros and the 64-bit bit count, compressing one extra
// block when fill is 56 or more.
template <size_t N, typename Kernel>
inline void finish(uint8_t (&buf)[N][64], uint32_t fill, uint64_t bits, uint64_t* const (&state)[N]) {
    const uint8_t* blocks[N];
    for (size_t i = 0; i < N; ++i) {
        buf[i][fill] = 0x01;
        std::memset(buf[i] + fill + 1, 0, 63 - fill);
        blocks[i] = buf[i];
    }
    if (fill >= 56) {
        Kernel::run(blocks, 1, state);
        for (size_t i = 0; i < N; ++i) std::memset(buf[i], 0, 56);
    }
    for (size_t i = 0; i < N; ++i) store_le64(buf[i] + 56, bits);
    Kernel::run(blocks, 1, state);
}

template <size_t N, typename Kernel>
inline void tiger_bp_n(uint8_t prefix, const uint8_t* const (&data)[N], uint32_t length, uint64_t* const (&result)[N]) {
    const uint64_t bits = (uint64_t{length} + 1) * 8;
    uint8_t buf[N][64];
    for (size_t i = 0; i < N; ++i) {
        std::memcpy(result[i], initial_state, sizeof initial_state);
        buf[i][0] = prefix;
    }
    if (length < 63) {
        for (size_t i = 0; i < N && length != 0; ++i) std::memcpy(buf[i] + 1, data[i], length);
        finish<N, Kernel>(buf, length + 1, bits, result);
        return;
    }
    // The prefix shifts the data by one byte: the first block is the prefix and
    // 63 data bytes, and the later blocks are read in place from data + 63.
    const uint8_t* blocks[N];
    const uint8_t* rest_of[N];
    for (size_t i = 0; i < N; ++i) {
        std::memcpy(buf[i] + 1, data[i], 63);
        blocks[i] = buf[i];
        rest_of[i] = data[i] + 63;
    }
    Kernel::run(blocks, 1, result);
    const uint32_t left = length - 63;
    const uint32_t whole = left / 64;
    if (whole != 0) Kernel::run(rest_of, whole, result);
    const uint32_t rest = left % 64;
    for (size_t i = 0; i < N && rest != 0; ++i) std::memcpy(buf[i], rest_of[i] + 64 * size_t{whole}, rest);
    finish<N, Kernel>(buf, rest, bits, result);
}

template <typename Kernel>
void tiger_bp_lanes_by(uint8_t prefix, const uint8_t* const data[tiger_lanes], uint32_t length,
                       uint64_t result[tiger_lanes][3]) {
    const uint8_t* lanes[tiger_lanes];
    uint64_t* states[tiger_lanes];
    for (int i = 0; i < tiger_lanes; ++i) {
        lanes[i] = data[i];
        states[i] = result[i];
    }
    tiger_bp_n<tiger_lanes, Kernel>(prefix, lanes, length, states);
}

using lanes_fn = void (*)(uint8_t, const uint8_t* const*, uint32_t, uint64_t (*)[3]);

constexpr lanes_fn kernels[] = {
    tiger_bp_lanes_by<portable_kernel<tiger_lanes>>,
#if TTHKIT_TIGER_AVX2
    tiger_bp_lanes_by<avx2_kernel>,
#else
    nullptr,
#endif
};

#if TTHKIT_TIGER_AVX2
// BMI2 and AVX2 in cpuid, and the system saving the ymm registers (OSXSAVE,
// XCR0 bits 1 and 2).
bool cpu_runs_avx2_kernel() {
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
    unsigned xcr0_low, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 0x6) != 0x6) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & bit_AVX2) != 0 && (ebx & bit_BMI2) != 0;
}
#endif

bool supported(tiger_kernel k) {
    switch (k) {
        case TIGER_KERNEL_PORTABLE:
            return true;
        case TIGER_KERNEL_AVX2:
#if TTHKIT_TIGER_AVX2
        {
            static const bool has = cpu_runs_avx2_kernel();
            return has;
        }
#else
            return false;
#endif
    }
    return false;
}

// The one place the kernel is chosen: the fastest this build and processor
// have, decided on first use; tiger_kernel_use may change it later.
std::atomic<int>& current_kernel() {
    static std::atomic<int> k{supported(TIGER_KERNEL_AVX2) ? TIGER_KERNEL_AVX2 : TIGER_KERNEL_PORTABLE};
    return k;
}

}  // namespace

void tiger_compress(const uint8_t* block, uint64_t state[3]) {
    const uint8_t* const blocks[1] = {block};
    uint64_t* const states[1] = {state};
    compress<1>(blocks, states);
}

void tiger(const void* data, uint32_t length, uint64_t result[3]) {
    const uint8_t* const lanes[1] = {static_cast<const uint8_t*>(data)};
    uint64_t* const states[1] = {result};
    std::memcpy(result, initial_state, sizeof initial_state);
    const uint32_t whole = length / 64;
    portable_kernel<1>::run(lanes, whole, states);
    uint8_t buf[1][64];
    const uint32_t rest = length % 64;
    if (rest != 0) std::memcpy(buf[0], lanes[0] + 64 * size_t{whole}, rest);
    finish<1, portable_kernel<1>>(buf, rest, uint64_t{length} * 8, states);
}

void tiger_bp(uint8_t prefix, const void* data, uint32_t length, uint64_t result[3]) {
    const uint8_t* const lanes[1] = {static_cast<const uint8_t*>(data)};
    uint64_t* const states[1] = {result};
    tiger_bp_n<1, portable_kernel<1>>(prefix, lanes, length, states);
}

void tiger_bp_lanes(uint8_t prefix, const uint8_t* const data[tiger_lanes], uint32_t length,
                    uint64_t result[tiger_lanes][3]) {
    kernels[current_kernel().load(std::memory_order_relaxed)](prefix, data, length, result);
}

bool tiger_kernel_supported(tiger_kernel k) { return supported(k); }

int tiger_kernel_use(tiger_kernel k) {
    if (!supported(k)) return -1;
    current_kernel().store(k, std::memory_order_relaxed);
    return 0;
}

tiger_kernel tiger_kernel_current() { return static_cast<tiger_kernel>(current_kernel().load(std::memory_order_relaxed)); }

}  // namespace tth
