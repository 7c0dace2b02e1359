// For faulty decoders that rewrite their input before the sound one reads it.
#pragma once

#include <cstdint>
#include <string>

namespace faulty {

// value (below 0x10000) in its shortest UTF-8 form.
inline void append_shortest(std::string& text, uint32_t value) {
    if (value < 0x80) {
        text += static_cast<char>(value);
    } else if (value < 0x800) {
        text += {static_cast<char>(0xC0 + (value >> 6)), static_cast<char>(0x80 + (value & 0x3F))};
    } else {
        text += {static_cast<char>(0xE0 + (value >> 12)), static_cast<char>(0x80 + ((value >> 6) & 0x3F)),
                 static_cast<char>(0x80 + (value & 0x3F))};
    }
}

}  // namespace faulty
