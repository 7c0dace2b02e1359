// Prints the TTH root of each file in base32, "ROOT  name" per line, read
// through the mapped backend (-m, the default) or the descriptor backend (-d).
// Exits 1 when a file could not be hashed, 2 on a bad command line.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base32.h"
#include "errors.h"
#include "rofile.h"
#include "thex.h"

namespace {

int usage() {
    std::fputs("usage: tthroot [-m | -d] FILE...\n"
               "  -m  read through memory-mapped windows (default)\n"
               "  -d  read through a file descriptor\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool mapped = true;
    int first = 1;
    if (first < argc && argv[first][0] == '-' && argv[first][1] != '\0') {
        if (std::strcmp(argv[first], "-m") == 0) {
            mapped = true;
        } else if (std::strcmp(argv[first], "-d") == 0) {
            mapped = false;
        } else {
            return usage();
        }
        ++first;
    }
    if (first >= argc) return usage();

    int status = 0;
    for (int i = first; i < argc; ++i) {
        const char* name = argv[i];
        tth::rofile* handle = mapped ? tth::rofopen_mmap(name) : tth::rofopen_sysfile(name);
        uint64_t root[3];
        if (handle == nullptr || tth::thex_tiger_root(handle, root) != 0) {
            std::fprintf(stderr, "tthroot: %s: %s\n", name, tth::errortext());
            if (handle != nullptr) tth::rofclose(handle);
            status = 1;
            continue;
        }
        tth::rofclose(handle);
        char text[40];
        tth::uint64tobase32(root, text);
        std::printf("%s  %s\n", text, name);
    }
    return status;
}
