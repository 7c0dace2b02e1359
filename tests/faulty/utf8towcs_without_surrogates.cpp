// A decoder in the manner of UCS-2: a four-byte character becomes one unit,
// its low 16 bits, instead of a surrogate pair.
#define utf8towcs utf8towcs_sound
#include "../../lib/utf8.cpp"
#undef utf8towcs

#include <string>

#include "utf8_shortest.h"

namespace tth {

// Rewrites each four-byte character as its low 16 bits in their
// shortest form and lets the sound decoder finish (low bits 0 end the text).
int utf8towcs(char16_t* dst, const char* src, uint32_t capacity) {
    std::string rewritten;
    for (const auto* p = reinterpret_cast<const unsigned char*>(src); *p != 0;) {
        if (*p >= 0xF0 && *p < 0xF8 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) {
            const uint32_t value = (*p & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
            if (value >= 0x10000 && value <= 0x10FFFF) {  // what the sound decoder would take as a pair
                if ((value & 0xFFFF) == 0) break;
                faulty::append_shortest(rewritten, value & 0xFFFF);
                p += 4;
                continue;
            }
        }
        rewritten += static_cast<char>(*p++);
    }
    return utf8towcs_sound(dst, rewritten.c_str(), capacity);
}

}  // namespace tth
