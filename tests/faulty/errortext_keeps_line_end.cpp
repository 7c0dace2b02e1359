// errortext that keeps the system text's line end before the code suffix.
#define errortext errortext_sound
#include "../../lib/errors.cpp"
#undef errortext

#include <cstring>

namespace tth {

const char* errortext() {
    static char kept[600];
    const char* sound = errortext_sound();
    const char* suffix = errstate.is_os ? std::strstr(sound, " (0x") : nullptr;
    if (suffix == nullptr) return sound;
    const size_t head = static_cast<size_t>(suffix - sound);
    std::memcpy(kept, sound, head);
    std::memcpy(kept + head, "\r\n", 2);
    std::strcpy(kept + head + 2, suffix);
    return kept;
}

}  // namespace tth
