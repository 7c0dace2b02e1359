// An encoder that appends "=" padding up to a multiple of eight characters,
// for the hash value too.
#define uint8tobase32 uint8tobase32_sound
#define uint64tobase32 uint64tobase32_sound
#include "../../lib/base32.cpp"
#undef uint8tobase32
#undef uint64tobase32

#include <cstring>

namespace tth {

int uint8tobase32(const uint8_t* src, uint32_t n, char* dst) {
    uint8tobase32_sound(src, n, dst);
    size_t length = std::strlen(dst);
    while (length % 8 != 0) dst[length++] = '=';
    dst[length] = '\0';
    return 0;
}

int uint64tobase32(const uint64_t src[3], char dst[40]) {
    uint8_t bytes[24];
    hash_to_bytes(src, bytes);
    return uint8tobase32(bytes, sizeof bytes, dst);
}

}  // namespace tth
