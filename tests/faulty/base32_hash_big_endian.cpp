// A hash decoder that reads each word most significant byte first.
#define base32touint64 base32touint64_sound
#include "../../lib/base32.cpp"
#undef base32touint64

namespace tth {

int base32touint64(const char* src, uint64_t dst[3]) {
    uint8_t bytes[24] = {};
    const int result = base32touint8(src, bytes, sizeof bytes);
    for (int w = 0; w < 3; ++w)
        for (int k = 0; k < 8; ++k) dst[w] |= uint64_t{bytes[8 * w + k]} << (56 - 8 * k);
    return result;
}

}  // namespace tth
