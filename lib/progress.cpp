#include "progress.h"

namespace tth {

void show_progress(uint64_t, uint64_t) {}
uint32_t progress_mask(uint64_t) { return 1; }

}  // namespace tth
