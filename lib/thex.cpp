#include "thex.h"

namespace tth {

int thex_tiger_root(rofile*, uint64_t*) { return -1; }

}  // namespace tth
