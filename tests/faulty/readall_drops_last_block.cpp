// A readall that loses the last block of the source.
#define readall readall_sound
#include "../../lib/readall.cpp"
#undef readall

namespace tth {

uint8_t* readall(rofile* handle, uint32_t* length) {
    uint8_t* buf = readall_sound(handle, length);
    if (buf != nullptr && *length > 0) *length -= (*length - 1) % handle->blocksize + 1;
    return buf;
}

}  // namespace tth
