// A descriptor backend whose blocks come back half full before the end, as if
// it passed on short reads instead of gathering them.
#define sysfile_read sysfile_read_sound
#include "../../lib/rofile_sysfile.cpp"
#undef sysfile_read

namespace tth {

int sysfile_read(rofile* handle, const uint8_t** block, uint32_t* length) {
    const uint32_t full = handle->blocksize;
    handle->blocksize = full / 2;
    const int r = sysfile_read_sound(handle, block, length);
    handle->blocksize = full;
    return r;
}

}  // namespace tth
