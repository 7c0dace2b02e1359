// A decoder that rejects nonzero data-free bits in the last character.
#define base32touint8 base32touint8_sound
#include "../../lib/base32.cpp"
#undef base32touint8

namespace tth {

int base32touint8(const char* src, uint8_t* dst, uint32_t n) {
    if (base32touint8_sound(src, dst, n) != 0) return -1;
    const uint32_t needed = static_cast<uint32_t>((8ull * n + 4) / 5);
    const unsigned spare = static_cast<unsigned>(5 * needed - 8ull * n);
    if (needed > 0 && (value_of(src[needed - 1]) & ((1 << spare) - 1)) != 0) {
        seterror(ERR_BASE32, "base32touint8");
        return -1;
    }
    return 0;
}

}  // namespace tth
