// A file's times move only when the clock they are taken from does: a
// tick of a few milliseconds on Linux and Windows, a second or two on file
// systems that keep whole seconds. A file changed within the tick of its
// last change may be changed again, while it is read, with its times left
// as they were, and no look after the read could tell. So a file whose
// last change is that recent is read only once that tick has passed: from
// then on every write moves its times.
#pragma once

#include <cstdint>

#include "platform.h"

namespace tth::cli {

// The clock, a wait, and a look at the file, so that a test can be each.
struct settle_ops {
    void* context = nullptr;
    int64_t (*now_ns)(void* context) = nullptr;  // nanoseconds since 1970 UTC
    void (*sleep_ns)(void* context, int64_t ns) = nullptr;
    int (*identity)(void* context, platform::file_id* id) = nullptr;  // 0, or -1
};

// How long after a change stamped stamp_ns the stamp may stay as it is:
// two seconds where it is a whole second (a file system of whole seconds,
// or FAT's two), else a tick (20 ms: more than the 1/HZ and Windows' 15.6 ms).
int64_t settle_step_ns(int64_t stamp_ns);

// Waits until the file's last change (the later of *id's modification and
// change times) is older than its step, looking at the file again after
// each wait: a file changed meanwhile, before anything was read, has its
// new identity in *id, and is waited for again. True when *id is settled
// (or its times lie further ahead of this clock than a wait is worth: a
// clock of another machine); false when it changed at every look, four of
// them, or its size changed (a file being written: it is not read).
bool settle_identity(const settle_ops& ops, platform::file_id* id);

// settle_ops of the system's clock and the file behind fd.
settle_ops system_settle(const int* fd);

}  // namespace tth::cli
