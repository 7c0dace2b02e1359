/*
 * Prints a suite's report line in pieces, name, marks and line end, and counts into the caller's
 * totals.
 */
#include "suite.h"

namespace suites {

void suite_begin(const char* name) { std::printf("+ %s: ", name); }

void suite_mark(int result, unsigned* ok_count, unsigned* fail_count) {
    if (result == 0) {
        std::printf(".");
        ++*ok_count;
    } else {
        std::printf("F");
        ++*fail_count;
    }
}

void suite_end() { std::printf("\n"); }

}  // namespace suites
