#include "utf8.h"

namespace tth {

int utf8towcs(char16_t*, const char*, uint32_t) { return -1; }
int wcstoutf8(char*, const char16_t*, uint32_t) { return -1; }
int utf8toawcs(const char*, char16_t**) { return -1; }
int wcstoautf8(const char16_t*, char**) { return -1; }

}  // namespace tth
