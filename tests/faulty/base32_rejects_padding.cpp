// A decoder that validates the whole text before decoding, and so rejects
// "=" padding after the characters it needs.
#define base32touint8 base32touint8_sound
#include "../../lib/base32.cpp"
#undef base32touint8

namespace tth {

int base32touint8(const char* src, uint8_t* dst, uint32_t n) {
    for (const char* p = src; *p != '\0'; ++p)
        if (value_of(*p) < 0) {
            seterror(ERR_BASE32, "base32touint8");
            return -1;
        }
    return base32touint8_sound(src, dst, n);
}

}  // namespace tth
