// An encoder that writes a line feed as "\x0a" instead of "\n".
#define strtoctrlesc strtoctrlesc_sound
#include "../../lib/escape.cpp"
#undef strtoctrlesc

#include <cstring>

namespace tth {

void strtoctrlesc(const char* src, char* dst) {
    for (; *src != '\0'; ++src) {
        if (*src == '\n') {
            std::memcpy(dst, "\\x0a", 4);
            dst += 4;
            continue;
        }
        const char one[2] = {*src, '\0'};
        strtoctrlesc_sound(one, dst);
        dst += std::strlen(dst);
    }
    *dst = '\0';
}

}  // namespace tth
