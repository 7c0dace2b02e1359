// What every suite shares: the report marks and the diagnostic line.
#pragma once

#include <cstdio>

namespace suites {

// "+ <name>: "
void suite_begin(const char* name);

// One check's mark: "." and ok + 1 for a result of 0, else "F" and fail + 1.
void suite_mark(int result, unsigned* ok_count, unsigned* fail_count);

// The line end after the last mark.
void suite_end();

// Diagnostics name the suite's source file, never a build path.
constexpr const char* base_name(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

}  // namespace suites

// One diagnostic line on standard error: ">>> file:line: " and the message, in
// one call, with the file and line of the statement that prints it.
#define SUITE_DIAG(format, ...)                                                     \
    std::fprintf(stderr, ">>> %s:%i: " format, ::suites::base_name(__FILE__), __LINE__ \
                 __VA_OPT__(, ) __VA_ARGS__)
