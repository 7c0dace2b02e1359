// The error state's texts: before any failure, the table of library texts, and
// the formatting of an operating-system error.
#include <cstring>

#include "errors.h"
#include "platform.h"
#include "suite.h"
#include "suites.h"

namespace suites {

namespace {

// What opening "" fails with, in this system's own words.
#if defined(_WIN32)
constexpr const char* empty_path_text = "yet another context: The system cannot find the path specified. (0x3)";
#else
// POSIX open fails on an empty path with ENOENT, which is number 2 on Linux.
constexpr const char* empty_path_text = "yet another context: No such file or directory (0x2)";
#endif

int check_no_error_yet() {
    // The context must not show up in the text, which is compared whole.
    tth::seterror(tth::ERR_NONE, "some context");
    if (std::strcmp(tth::errortext(), "No error yet") != 0) {
        SUITE_DIAG("No-error-yet text is wrong\n");
        return 1;
    }
    return 0;
}

int check_text_table() {
    // The loop needs the codes to be contiguous; one added after ERR_OVERLONG is covered only if
    // the bound moves with it.
    for (int code = tth::ERR_NONE; code <= tth::ERR_OVERLONG; ++code) {
        tth::seterror(code, "another context");
        if (std::strcmp(tth::errortext(), tth::errorname(code)) != 0) {
            SUITE_DIAG("Error text mismatch for text id %i\n", code);
            return 1;
        }
    }
    return 0;
}

int check_os_error() {
    const int fd = tth::platform::fd_open_read("");
    // This has to follow the failed open directly, as another system call could replace the error
    // it picks up; closing an unexpectedly opened descriptor therefore waits. The expected text
    // shows the layout: context, system message, number in hex.
    tth::seterror(-1, "yet another context");
    if (fd >= 0) tth::platform::fd_close(fd);
    const char* text = tth::errortext();
    if (std::strcmp(text, empty_path_text) != 0) {
        SUITE_DIAG("OS error text mismatch, got: \"%s\"\n", text);
        return 1;
    }
    return 0;
}

}  // namespace

void texts_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("texts_test");
    suite_mark(check_no_error_yet(), ok_count, fail_count);
    suite_mark(check_text_table(), ok_count, fail_count);
    suite_mark(check_os_error(), ok_count, fail_count);
    suite_end();
}

}  // namespace suites
