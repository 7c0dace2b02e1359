// Waiting out the tick of a file's last change, on a clock and a file of the
// test's own: each look at the file may find it changed, each wait moves the
// clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "settle.h"

namespace {

using namespace tth;
using namespace tth::cli;

constexpr int64_t ms = 1'000'000;
constexpr int64_t s = 1000 * ms;
constexpr int64_t now0 = 1'700'000'000 * s + 500 * ms;  // the clock at the open

struct fake_clock {
    int64_t now = now0;
    std::vector<int64_t> waits;
    // What each look after a wait finds, in turn; the last found again after.
    std::vector<platform::file_id> looks;
    size_t looked = 0;
};

int64_t fake_now(void* c) { return static_cast<fake_clock*>(c)->now; }
void fake_sleep(void* c, int64_t ns) {
    auto* f = static_cast<fake_clock*>(c);
    f->waits.push_back(ns);
    f->now += ns;
}
int fake_identity(void* c, platform::file_id* id) {
    auto* f = static_cast<fake_clock*>(c);
    if (f->looks.empty()) return -1;
    *id = f->looks[std::min(f->looked++, f->looks.size() - 1)];
    return 0;
}

platform::file_id changed_at(int64_t stamp, uint64_t size = 100) {
    platform::file_id id;
    id.device = 1;
    id.inode = 2;
    id.size = size;
    id.mtime_ns = stamp;
    id.ctime_ns = stamp;
    return id;
}

TEST(Settle, WaitsOutTheTickOfAFreshChangeOnly) {
    struct row {
        const char* what;
        platform::file_id at_open;
        std::vector<platform::file_id> looks;
        bool settled;
        std::vector<int64_t> waits;
        int64_t stamp_after;  // the change time *id holds after
    };
    const int64_t fresh = now0 - 5 * ms;
    const int64_t whole = now0 - 500 * ms;  // a second of its own: 1.5 s left of two
    const row rows[] = {
        {"changed long ago", changed_at(now0 - 10 * s), {}, true, {}, now0 - 10 * s},
        {"changed one tick ago", changed_at(now0 - 20 * ms), {}, true, {}, now0 - 20 * ms},
        {"changed 5 ms ago, quiet after", changed_at(fresh), {changed_at(fresh)}, true, {15 * ms}, fresh},
        {"changed again in the wait", changed_at(fresh), {changed_at(now0 + 10 * ms), changed_at(now0 + 10 * ms)}, true,
         {15 * ms, 15 * ms}, now0 + 10 * ms},
        {"changed at every look", changed_at(fresh),
         {changed_at(now0 + 10 * ms), changed_at(now0 + 25 * ms), changed_at(now0 + 50 * ms), changed_at(now0 + 80 * ms)},
         false, {15 * ms, 15 * ms, 15 * ms, 25 * ms}, now0 + 80 * ms},
        {"grew in the wait", changed_at(fresh), {changed_at(now0 + 10 * ms, 200)}, false, {15 * ms}, fresh},
        {"a file system of whole seconds", changed_at(whole), {changed_at(whole)}, true, {1500 * ms}, whole},
        {"stamped far ahead of this clock", changed_at(now0 + 60 * s), {}, true, {}, now0 + 60 * s},
        {"the look after the wait fails", changed_at(fresh), {}, true, {15 * ms}, fresh},
        {"at the end of time", changed_at(INT64_MAX), {}, true, {}, INT64_MAX},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fake_clock clock;
        clock.looks = r.looks;
        settle_ops ops{&clock, fake_now, fake_sleep, fake_identity};
        platform::file_id id = r.at_open;
        EXPECT_EQ(settle_identity(ops, &id), r.settled);
        EXPECT_EQ(clock.waits, r.waits);
        EXPECT_EQ(id.ctime_ns, r.stamp_after);
    }
}

// The later of the two times counts: a chmod moves the change time alone.
TEST(Settle, TheChangeTimeCountsAsTheModificationTimeDoes) {
    fake_clock clock;
    platform::file_id id = changed_at(now0 - 10 * s);
    id.ctime_ns = now0 - 1 * ms;
    clock.looks = {id};
    settle_ops ops{&clock, fake_now, fake_sleep, fake_identity};
    EXPECT_TRUE(settle_identity(ops, &id));
    EXPECT_EQ(clock.waits, std::vector<int64_t>{19 * ms});
}

}  // namespace
