// A decoder that takes the end of the text as the end of the data.
#define base32touint8 base32touint8_sound
#include "../../lib/base32.cpp"
#undef base32touint8

#include <cstring>

namespace tth {

int base32touint8(const char* src, uint8_t* dst, uint32_t n) {
    const size_t length = std::strlen(src);
    const uint32_t available = static_cast<uint32_t>(5 * length / 8);
    return base32touint8_sound(src, dst, available < n ? available : n);
}

}  // namespace tth
