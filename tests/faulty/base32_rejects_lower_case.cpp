// A decoder that takes only upper-case letters.
#define base32touint8 base32touint8_sound
#include "../../lib/base32.cpp"
#undef base32touint8

namespace tth {

int base32touint8(const char* src, uint8_t* dst, uint32_t n) {
    // Five bits per character, rounded up: n = 24 gives (192 + 4) / 5 = 39. Text beyond these
    // characters, lower case included, is not checked here.
    const uint32_t needed = static_cast<uint32_t>((8ull * n + 4) / 5);
    for (uint32_t k = 0; k < needed && src[k] != '\0'; ++k)
        if (src[k] >= 'a' && src[k] <= 'z') {
            seterror(ERR_BASE32, "base32touint8");
            return -1;
        }
    return base32touint8_sound(src, dst, n);
}

}  // namespace tth
