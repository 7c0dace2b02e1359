// The readers' controller: a hill climb over powers of two. A count is
// measured for a window, its neighbour above (where there was more to read)
// or below is measured for the next, and the better of the two by a margin
// is kept; from a new best the climb goes on in the same direction.
#include "engine_readers.h"

#include <algorithm>

namespace tth::cli {

namespace {

// After a probe: back to the best count, resting before the next; longer
// each time a probe found nothing better.
unsigned settle(reader_controller* c, bool found) {
    c->probe = 0;
    c->climbed = false;
    c->readers = c->base;
    if (found || c->rest_next == 0) c->rest_next = reader_rest_windows;
    c->rest = c->rest_next;
    if (!found) c->rest_next = std::min(c->rest_next * 2, reader_rest_most);
    return c->readers;
}

}  // namespace

reader_controller reader_control_start(unsigned first, unsigned most, bool fixed) {
    reader_controller c;
    c.most = std::max(most, 1u);
    c.readers = c.base = std::clamp(first, 1u, c.most);
    c.fixed = fixed;
    return c;
}

unsigned reader_control_step(reader_controller* c, uint64_t bytes, double seconds, unsigned wanted) {
    if (c->fixed) return c->readers;
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    const bool room_up = c->base < c->most && wanted > c->base;
    if (c->probe == 0) {
        // A window at the best count: what it delivers now.
        c->base_rate = c->measured ? (c->base_rate + rate) / 2 : rate;
        c->measured = true;
        if (c->rest != 0) {
            --c->rest;
            return c->readers;
        }
        if (room_up) {
            c->probe = 1;
            c->readers = std::min(c->base * 2, c->most);
        } else if (c->base > 1) {
            c->probe = -1;
            c->readers = c->base / 2;
        } else {
            c->rest = reader_rest_windows;
        }
        return c->readers;
    }
    if (rate > c->base_rate * reader_gain) {
        c->base = c->readers;
        c->base_rate = rate;
        c->climbed = c->probe > 0;
        if (c->probe > 0 && c->base < c->most && wanted > c->base) {
            c->readers = std::min(c->base * 2, c->most);
            return c->readers;
        }
        if (c->probe < 0 && c->base > 1) {
            c->readers = c->base / 2;
            return c->readers;
        }
        return settle(c, true);
    }
    // No better: from a climb that failed at once, one look below.
    if (c->probe > 0 && !c->climbed && c->base > 1) {
        c->probe = -1;
        c->readers = c->base / 2;
        return c->readers;
    }
    return settle(c, c->climbed);
}

}  // namespace tth::cli
