#include "rofile_backend.h"

namespace tth {

rofile* rofopen_sysfile(const char*) { return nullptr; }
rofile* rofopen_fd(int) { return nullptr; }
int sysfile_read(rofile*, const uint8_t**, uint32_t*) { return -1; }
void sysfile_close(rofile*) {}

}  // namespace tth
