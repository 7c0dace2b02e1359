#include "rofile_backend.h"

namespace tth {

rofile* rofopen_mmap(const char*) { return nullptr; }
int mmap_read(rofile*, const uint8_t**, uint32_t*) { return -1; }
void mmap_close(rofile*) {}

}  // namespace tth
