// Not yet written: every check fails.
#include "suite.h"
#include "suites.h"

namespace suites {

void getopt_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("getopt_test");
    for (int i = 0; i < 3; ++i) suite_mark(1, ok_count, fail_count);
    suite_end();
}

}  // namespace suites
