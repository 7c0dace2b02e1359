// How many readers a device gets: a small controller fed, window after
// window, with what the device delivered, that climbs through 1, 2, 4, ...
// while more readers bring more bytes a second and comes back when they do
// not. What the system says of a device (that it seeks) is only where it
// starts; a disk that seeks and says nothing ends on one reader, a fast one
// that says it seeks on many. Pure: no clock, no lock, no system.
#pragma once

#include <cstdint>

namespace tth::cli {

struct reader_controller {
    unsigned readers = 1;  // the count now, for the next window
    unsigned most = 1;     // never more
    bool fixed = false;    // set by the user: never moves
    // Where it stands: the best count known and what it delivered, the
    // direction of a probe under way (+1 up, -1 down, 0 none), the windows
    // left before the next probe.
    unsigned base = 1;
    double base_rate = 0;
    int probe = 0;
    unsigned rest = 0;
    bool measured = false;
    bool climbed = false;  // this probe has moved the best count up already
    unsigned rest_next = 0;  // the rest after this probe if it fails: doubles each time one does
};

// A probe is taken for better only when it delivers this much more than the
// count it came from (noise between windows is smaller), and one is tried
// again after this many windows settled; after each probe that failed the
// rest doubles, up to the most (a probe of a disk that seeks costs a window
// of seeks).
constexpr double reader_gain = 1.10;
constexpr unsigned reader_rest_windows = 8;
constexpr unsigned reader_rest_most = 128;

// A controller that starts at first readers (1 at least, most at most).
reader_controller reader_control_start(unsigned first, unsigned most, bool fixed);

// One window: bytes read from the device in seconds by the readers of the
// window, and the most readers its files could have used at once in it (a
// probe upward only where there was more to read than readers). Returns the
// count for the next window (also in c->readers).
unsigned reader_control_step(reader_controller* c, uint64_t bytes, double seconds, unsigned wanted);

}  // namespace tth::cli
