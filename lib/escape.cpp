#include "escape.h"

namespace tth {

int ctrlesctostr(const char*, char*) { return -1; }
void strtoctrlesc(const char*, char* dst) { *dst = '\0'; }

}  // namespace tth
