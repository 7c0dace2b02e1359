#include "base32.h"

namespace tth {

int uint8tobase32(const uint8_t*, uint32_t, char* dst) { *dst = '\0'; return 0; }
int base32touint8(const char*, uint8_t*, uint32_t) { return -1; }
int uint64tobase32(const uint64_t*, char* dst) { *dst = '\0'; return 0; }
int base32touint64(const char*, uint64_t*) { return -1; }

}  // namespace tth
