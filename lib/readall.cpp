#include "rofile.h"

namespace tth {

uint8_t* readall(rofile*, uint32_t*) { return nullptr; }

}  // namespace tth
