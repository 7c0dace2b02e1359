#include "escape.h"

#include "errors.h"

namespace tth {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// -1 for anything but 0-9, A-F, a-f (the terminator included).
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The letter of a named escape, or 0 for a byte that has none.
char named_escape(unsigned char c) {
    switch (c) {
        case 0x07: return 'a';
        case 0x08: return 'b';
        case 0x09: return 't';
        case 0x0A: return 'n';
        case 0x0B: return 'v';
        case 0x0C: return 'f';
        case 0x0D: return 'r';
        case '\\': return '\\';
        default: return 0;
    }
}

// The byte of a named escape letter, or -1.
int named_byte(char c) {
    switch (c) {
        case 'a': return 0x07;
        case 'b': return 0x08;
        case 't': return 0x09;
        case 'n': return 0x0A;
        case 'v': return 0x0B;
        case 'f': return 0x0C;
        case 'r': return 0x0D;
        case '\\': return '\\';
        default: return -1;
    }
}

}  // namespace

// Each character after a backslash is looked at only once the one before it
// was accepted, so a text that ends inside an escape stops at its NUL.
int ctrlesctostr(const char* src, char* dst) {
    for (;;) {
        const char c = *src++;
        if (c == '\0') break;
        if (c != '\\') {
            *dst++ = c;
            continue;
        }
        const char e = *src++;
        const int named = named_byte(e);
        if (named >= 0) {
            *dst++ = static_cast<char>(named);
            continue;
        }
        if (e == 'x') {
            const int high = hex_value(src[0]);
            const int low = high < 0 ? -1 : hex_value(src[1]);
            if (low >= 0) {
                *dst++ = static_cast<char>(high * 16 + low);
                src += 2;
                continue;
            }
        }
        seterror(ERR_ESCAPE, "ctrlesctostr");
        return -1;
    }
    *dst = '\0';
    return 0;
}

void strtoctrlesc(const char* src, char* dst) {
    for (; *src != '\0'; ++src) {
        const auto c = static_cast<unsigned char>(*src);
        if (const char letter = named_escape(c)) {
            *dst++ = '\\';
            *dst++ = letter;
        } else if (c < 0x20) {
            *dst++ = '\\';
            *dst++ = 'x';
            *dst++ = hex_digits[c >> 4];
            *dst++ = hex_digits[c & 15];
        } else {
            *dst++ = static_cast<char>(c);
        }
    }
    *dst = '\0';
}

}  // namespace tth
