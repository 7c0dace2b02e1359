// The option parser: operands moved behind options, groups in one element,
// unknown options, a missing argument and the end marker "--".
#include <cstring>

#include "getopt.h"
#include "suite.h"
#include "suites.h"

namespace suites {

namespace {

// The checks share this vector and counter, so each one calls set_test_args before it parses.
char* test_argv[64];
int test_argc = 0;

// A fresh vector (getopt reorders the pointers, never the texts) and a reset
// parser; the checks then silence its messages.
void set_test_args(const char* const* list) {
    test_argc = 0;
    // The nullptr ends the list and is not counted: six texts give a test_argc of 6.
    while (list[test_argc] != nullptr) {
        test_argv[test_argc] = const_cast<char*>(list[test_argc]);
        ++test_argc;
    }
    // Without this reset a check would start scanning where the previous one stopped.
    tth::optind = 0;
    tth::optopt = 0;
    tth::opterr = 1;
}

int check_mixed_operands() {
    // Expected sequence: '?' for o, '?' for 4, 'g', then '?' for h and for i, since "-ghi" is
    // three options in one element and only g is in "Vbg".
    static constexpr const char* args[] = {"test_getopt", "abc.txt", "-o", "-4", "De\xff.txt", "-ghi", nullptr};
    static constexpr char bad_order[] = {'o', '4', 'h', 'i'};
    set_test_args(args);
    tth::opterr = 0;
    int good = 0, bad = 0;
    // c is an int so that the negative end value stays distinct from every option character, also
    // where char is unsigned.
    for (int c; (c = tth::getopt(test_argc, test_argv, "Vbg")) >= 0;) {
        if (c == '?') {
            // The bound is tested first, so a fifth bad option is reported instead of indexing
            // past bad_order.
            if (bad >= 4 || tth::optopt != bad_order[bad]) {
                SUITE_DIAG("getopt returned unexpected bad option character: %c (%i/%i)\n", tth::optopt, good, bad);
                return 1;
            }
            ++bad;
        } else if (c == 'g') {
            // 'g' is due exactly once, after o and 4 but before h and i, hence at bad == 2.
            if (good != 0 || bad != 2) {
                SUITE_DIAG("getopt returned option 'g' too soon or too late\n");
                return 1;
            }
            good = 1;
        } else {
            SUITE_DIAG("getopt returned unexpected option character: %c (%i/%i)\n", c, good, bad);
            return 1;
        }
    }
    if (good != 1) {
        SUITE_DIAG("got too many or too few good options\n");
        return 1;
    }
    if (bad != 4) {
        SUITE_DIAG("got too many or too few bad options\n");
        return 1;
    }
    // The options must fill the front of the vector: with six elements and two operands, optind
    // has to be 4.
    if (tth::optind + 2 != test_argc) {
        SUITE_DIAG("%i arguments found\n", test_argc - tth::optind);
        return 1;
    }
    // Moving the operands must keep their relative order, so abc.txt still comes before the name
    // with the 0xFF byte.
    if (std::strcmp(test_argv[tth::optind], "abc.txt") != 0) {
        SUITE_DIAG("abc.txt != %s\n", test_argv[tth::optind]);
        return 1;
    }
    if (std::strcmp(test_argv[tth::optind + 1], "De\xff.txt") != 0) {
        SUITE_DIAG("De?.txt mismatch\n");
        return 1;
    }
    return 0;
}

int check_missing_argument() {
    static constexpr const char* args[] = {"test_getopt", "-o", nullptr};
    set_test_args(args);
    tth::opterr = 0;
    for (int c; (c = tth::getopt(test_argc, test_argv, "o:")) >= 0;) {
        // The colon in "o:" demands an argument and the vector ends after "-o", so '?' with 'o' in
        // optopt is the right answer.
        if (c == '?' && tth::optopt == 'o') continue;
        if (c == 'o') {
            SUITE_DIAG("getopt returned 'o' even though we lack arguments\n");
            return 1;
        }
        SUITE_DIAG("fell through switch: ret=%i optopt=%i\n", c, tth::optopt);
        return 1;
    }
    return 0;
}

int check_end_marker() {
    // Only the first "-o" is an option. The first "--" is consumed as the marker, which leaves
    // optind at 3 of 5.
    static constexpr const char* args[] = {"test_getopt", "-o", "--", "-o", "--", nullptr};
    set_test_args(args);
    tth::opterr = 0;
    int count = 0;
    for (int c; (c = tth::getopt(test_argc, test_argv, "o")) >= 0;) {
        if (c != 'o' && c != '?') {
            SUITE_DIAG("fell through switch: ret=%i optopt=%i\n", c, tth::optopt);
            return 1;
        }
        ++count;
    }
    if (count != 1) {
        SUITE_DIAG("got too many or too few options\n");
        return 1;
    }
    if (tth::optind + 2 != test_argc) {
        SUITE_DIAG("%i arguments found\n", test_argc - tth::optind);
        return 1;
    }
    if (std::strcmp(test_argv[tth::optind], "-o") != 0) {
        SUITE_DIAG("-o != %s\n", test_argv[tth::optind]);
        return 1;
    }
    // A second "--" is an ordinary operand and has to survive.
    if (std::strcmp(test_argv[tth::optind + 1], "--") != 0) {
        SUITE_DIAG("-- != %s\n", test_argv[tth::optind + 1]);
        return 1;
    }
    return 0;
}

}  // namespace

void getopt_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("getopt_test");
    suite_mark(check_mixed_operands(), ok_count, fail_count);
    suite_mark(check_missing_argument(), ok_count, fail_count);
    suite_mark(check_end_marker(), ok_count, fail_count);
    suite_end();
}

}  // namespace suites
