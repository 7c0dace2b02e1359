#include "progress.h"

#include <cinttypes>
#include <cstdio>

namespace tth {

void show_progress(uint64_t done, uint64_t total) {
    // A carriage return and no line feed: each call overwrites the last.
    if (total == ~uint64_t{0}) {
        std::fprintf(stderr, "(%" PRIu64 ")\r", done);
        return;
    }
    std::fprintf(stderr, "(%0.1f%%)\r", static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

uint32_t progress_mask(uint64_t size) {
    uint32_t mask = 2;
    for (uint64_t v = size >> 18; v != 0; v >>= 1) mask <<= 1;  // wraps to 0 from 2^48 on
    return mask - 1;
}

}  // namespace tth
