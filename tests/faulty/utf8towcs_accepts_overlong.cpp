// A decoder that takes overlong forms for the values they spell.
#define utf8towcs utf8towcs_sound
#include "../../lib/utf8.cpp"
#undef utf8towcs

#include <string>

#include "utf8_shortest.h"

namespace tth {

namespace {

int sequence_length(unsigned lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1; }


}  // namespace

// Rewrites each complete overlong sequence in its shortest form and lets the
// sound decoder finish. C0 80 spells U+0000, which ends the text right there.
int utf8towcs(char16_t* dst, const char* src, uint32_t capacity) {
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    std::string rewritten;
    for (const auto* p = reinterpret_cast<const unsigned char*>(src); *p != 0;) {
        const int length = sequence_length(*p);
        uint32_t value = *p & (0x7Fu >> length);
        int i = 1;
        for (; i < length && (p[i] & 0xC0) == 0x80; ++i) value = value << 6 | (p[i] & 0x3F);
        if (length > 1 && i == length && value < smallest[length]) {
            if (value == 0) break;
            faulty::append_shortest(rewritten, value);
        } else {
            rewritten.append(reinterpret_cast<const char*>(p), static_cast<size_t>(i));
        }
        p += i;
    }
    return utf8towcs_sound(dst, rewritten.c_str(), capacity);
}

}  // namespace tth
