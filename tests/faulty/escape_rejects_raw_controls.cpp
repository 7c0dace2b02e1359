// A decoder that rejects control bytes written as themselves.
#define ctrlesctostr ctrlesctostr_sound
#include "../../lib/escape.cpp"
#undef ctrlesctostr

namespace tth {

int ctrlesctostr(const char* src, char* dst) {
    for (const char* p = src; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) < 0x20) {
            seterror(ERR_ESCAPE, "ctrlesctostr");
            return -1;
        }
    return ctrlesctostr_sound(src, dst);
}

}  // namespace tth
