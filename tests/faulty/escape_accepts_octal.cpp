// A decoder that also takes C's octal escapes, "\0" to "\377".
#define ctrlesctostr ctrlesctostr_sound
#include "../../lib/escape.cpp"
#undef ctrlesctostr

#include <string>

namespace tth {

// Rewrites each octal escape as a hex one and lets the sound decoder finish.
int ctrlesctostr(const char* src, char* dst) {
    std::string rewritten;
    while (*src != '\0') {
        if (src[0] == '\\' && src[1] >= '0' && src[1] <= '7') {
            unsigned value = 0;
            int digits = 0;
            for (++src; digits < 3 && *src >= '0' && *src <= '7'; ++src, ++digits) value = value * 8 + (*src - '0');
            rewritten += {'\\', 'x', hex_digits[(value >> 4) & 15], hex_digits[value & 15]};
        } else if (src[0] == '\\' && src[1] != '\0') {
            rewritten.append(src, 2);
            src += 2;
        } else {
            rewritten += *src++;
        }
    }
    return ctrlesctostr_sound(rewritten.c_str(), dst);
}

}  // namespace tth
