// The readers' controller fed synthetic devices: what each count of readers
// delivers a second, and how many files there were to read.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "engine_readers.h"

namespace {

using namespace tth::cli;

constexpr double mib = 1024.0 * 1024.0;

// The count the controller spends most of the last windows on, and the most it tried.
struct course {
    unsigned settled = 0;
    unsigned most_tried = 0;
};

course drive(reader_controller c, const std::function<double(unsigned readers, int window)>& rate, unsigned wanted,
             int windows = 80) {
    course out;
    std::map<unsigned, int> last;
    for (int w = 0; w < windows; ++w) {
        const unsigned n = c.readers;
        out.most_tried = std::max(out.most_tried, n);
        if (w >= windows - 30) ++last[n];
        // A window of 0.25 s at what n readers deliver, with a little noise.
        const double noise = 1.0 + 0.02 * ((w * 7) % 5 - 2);
        reader_control_step(&c, static_cast<uint64_t>(rate(n, w) * 0.25 * noise), 0.25, wanted);
    }
    int best = -1;
    for (const auto& [n, count] : last)
        if (count > best) {
            best = count;
            out.settled = n;
        }
    return out;
}

// A disk with one head: each reader more makes it seek between files.
double seeking(unsigned n, int) { return 150 * mib / (n == 1 ? 1.0 : n * 4.0); }
// A flash disk that wants several requests at once, up to 8.
double flash(unsigned n, int) { return 400 * mib * std::min(n, 8u); }
// Memory: more readers, more copies at once, without end.
double memory(unsigned n, int) { return 6000 * mib * n; }
// A disk that gives the same whatever the count.
double flat(unsigned, int) { return 200 * mib; }

TEST(EngineReaders, SettleWhereTheDeviceDeliversMost) {
    struct row {
        const char* what;
        unsigned first, most;
        bool fixed;
        std::function<double(unsigned, int)> rate;
        unsigned wanted;
        unsigned settled;
    } rows[] = {
        {"a seeking disk that says so stays on one", 1, 16, false, seeking, 16, 1},
        {"a seeking disk that says nothing comes down to one", 4, 16, false, seeking, 16, 1},
        {"a flash disk that says it seeks climbs to what it serves", 1, 16, false, flash, 16, 8},
        {"memory climbs to the bound", 1, 15, false, memory, 15, 15},
        {"more readers than files to read are never tried", 1, 16, false, memory, 2, 2},
        {"a disk indifferent to the count keeps where it started", 4, 16, false, flat, 16, 4},
        {"a count the user gave never moves", 4, 16, true, seeking, 16, 4},
        {"the start is bounded by the most", 64, 8, false, flash, 16, 8},
    };
    for (const row& r : rows) {
        const course c = drive(reader_control_start(r.first, r.most, r.fixed), r.rate, r.wanted);
        EXPECT_EQ(c.settled, r.settled) << r.what;
        EXPECT_LE(c.most_tried, std::min(r.most, std::max(r.wanted, r.first))) << r.what;
    }
}

// A device that falls off under more readers later in the run (another
// program started on it) has the count come down again at the next probe.
TEST(EngineReaders, ComeDownWhenMoreReadersStopPaying) {
    const auto changing = [](unsigned n, int window) { return window < 40 ? flash(n, window) : seeking(n, window); };
    const course c = drive(reader_control_start(1, 16, false), changing, 16, 160);
    EXPECT_EQ(c.settled, 1u);
}

// A settled controller probes again after a rest, and only then; each probe
// that finds nothing better makes the next rest longer.
TEST(EngineReaders, ProbeOnlyAfterARestThatGrows) {
    reader_controller c = reader_control_start(1, 16, false);
    std::vector<size_t> probes;
    for (int w = 0; w < 400; ++w) {
        if (c.readers != 1) probes.push_back(static_cast<size_t>(w));
        reader_control_step(&c, static_cast<uint64_t>(seeking(c.readers, w) * 0.25), 0.25, 16);
    }
    ASSERT_GE(probes.size(), 3u);
    for (size_t i = 1; i < probes.size(); ++i) {
        const size_t gap = probes[i] - probes[i - 1] - 1;
        const size_t before = i >= 2 ? probes[i - 1] - probes[i - 2] - 1 : 0;
        EXPECT_GE(gap, reader_rest_windows) << "probe " << i;
        EXPECT_LE(gap, reader_rest_most + 1) << "probe " << i;
        if (i >= 2 && before < reader_rest_most) {
            EXPECT_GT(gap, before) << "probe " << i;
        }
    }
}

}  // namespace
