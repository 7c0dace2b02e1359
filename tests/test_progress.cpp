/*
 * Holds the progress line and the progress mask to tables of expected results, among them the
 * largest 64-bit values.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// As a total it makes show_progress print the bare count, since no percentage can be formed.
constexpr uint64_t undetermined = ~uint64_t{0};

TEST(ShowProgress, WritesOneOverwritableLineOnStandardError) {
    struct row {
        uint64_t done, total;
        const char* shown;
    };
    const row rows[] = {
        {1, 3, "(33.3%)\r"},
        {0, 1000, "(0.0%)\r"},
        {7, 7, "(100.0%)\r"},
        {3, 2, "(150.0%)\r"},  // not clamped
        // Counts from 2^63 on keep their value: converted as unsigned.
        {uint64_t{1} << 63, undetermined - 1, "(50.0%)\r"},
        {12345, undetermined, "(12345)\r"},
        {undetermined, undetermined, "(18446744073709551615)\r"},
    };
    for (const row& r : rows) {
        // Both streams are captured, so that anything written to standard output is noticed as
        // well.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        tth::show_progress(r.done, r.total);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, r.shown) << r.done << " of " << r.total;
        EXPECT_EQ(out, "") << r.done << " of " << r.total;
    }
}

TEST(ProgressMask, GrowsWithTheSizeAndSaturatesAt32Bits) {
    struct row {
        uint64_t size;
        uint32_t mask;
    };
    // From 2^18 on, each doubling of the size adds one bit: 2^18 gives 3, 2^19 gives 7, 2^20 gives
    // 15. Smaller sizes stay at 1, and from 2^48 on all 32 bits are set.
    const row rows[] = {
        {0, 1},
        {262143, 1},
        {262144, 3},
        {524287, 3},
        {524288, 7},
        {uint64_t{1} << 20, 15},
        {uint64_t{1} << 30, 16383},
        {uint64_t{1} << 40, (uint32_t{1} << 24) - 1},
        {(uint64_t{1} << 48) - 1, 0x7FFFFFFF},
        {uint64_t{1} << 48, 0xFFFFFFFF},
        {uint64_t{1} << 63, 0xFFFFFFFF},
        {~uint64_t{0}, 0xFFFFFFFF},
    };
    for (const row& r : rows) EXPECT_EQ(tth::progress_mask(r.size), r.mask) << "size " << r.size;
}

}  // namespace
