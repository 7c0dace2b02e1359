// A user's program: the tree hash root of a file in base32, then the
// library's version, built against an installed or an added tthkit.
#include <tthkit/base32.h>
#include <tthkit/errors.h>
#include <tthkit/rofile.h>
#include <tthkit/thex.h>
#include <tthkit/version.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: consumer FILE\n", stderr);
        return 2;
    }
    uint64_t root[3];
    if (tth::thex_tiger_root_file(argv[1], 0, nullptr, root) != 0) {
        std::fprintf(stderr, "consumer: %s\n", tth::errortext());
        return 1;
    }
    // The same root through a handle, the way of the older interface.
    tth::rofile* handle = tth::rofopen_sysfile(argv[1]);
    uint64_t again[3];
    if (handle == nullptr || tth::thex_tiger_root(handle, again) != 0) {
        std::fprintf(stderr, "consumer: %s\n", tth::errortext());
        return 1;
    }
    tth::rofclose(handle);
    if (std::memcmp(root, again, sizeof root) != 0) {
        std::fputs("consumer: the two roots differ\n", stderr);
        return 1;
    }
    char text[40];
    tth::uint64tobase32(root, text);
    std::printf("%s  %s\n", text, argv[1]);

    // The error state is a variable of the library: a shared one must hand
    // out the same object its functions write.
    uint64_t bad[3] = {};
    if (tth::base32touint64("!", bad) != -1 || tth::errstate.code != tth::ERR_BASE32) {
        std::fputs("consumer: errstate does not show the base32 error\n", stderr);
        return 1;
    }

    std::printf("tthkit %s\n", tth::version());
    // Headers and library of one build.
    if (std::strcmp(tth::version(), TTHKIT_VERSION) != 0) {
        std::fprintf(stderr, "consumer: library %s, headers %s\n", tth::version(), TTHKIT_VERSION);
        return 1;
    }
    return 0;
}
