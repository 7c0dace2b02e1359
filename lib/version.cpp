#include "version.h"

namespace tth {

const char* version() { return TTHKIT_VERSION; }

}  // namespace tth
