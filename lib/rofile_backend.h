// The read and close steps of the file backends, reached only through rofread
// and rofclose. Private to the rofile module.
#pragma once

#include <cstdint>

#include "rofile.h"

namespace tth {

int sysfile_read(rofile* handle, const uint8_t** block, uint32_t* length);
void sysfile_close(rofile* handle);

int mmap_read(rofile* handle, const uint8_t** block, uint32_t* length);
void mmap_close(rofile* handle);

}  // namespace tth
