// The suites of the report, in the order the driver runs them. Each takes the
// driver's counters of passed and failed checks and prints its own line.
#pragma once

namespace suites {

void endian_test(unsigned* ok_count, unsigned* fail_count);
void types_test(unsigned* ok_count, unsigned* fail_count);

void base32_test(unsigned* ok_count, unsigned* fail_count);
void escape_test(unsigned* ok_count, unsigned* fail_count);
void getopt_test(unsigned* ok_count, unsigned* fail_count);
void read_test(unsigned* ok_count, unsigned* fail_count);
void utf8_test(unsigned* ok_count, unsigned* fail_count);

void texts_test(unsigned* ok_count, unsigned* fail_count);
void tiger_test(unsigned* ok_count, unsigned* fail_count);
void thex_test(unsigned* ok_count, unsigned* fail_count);

}  // namespace suites
