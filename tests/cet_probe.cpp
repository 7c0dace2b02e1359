// Says whether it was compiled for CET (-fcf-protection=full, or a compiler
// that does so by default); its notes then tell tests/cet_notes.cmake whether
// this toolchain links CET-enabled programs at all.
#include <cstdio>

int main() {
#if defined(__CET__) && (__CET__ & 3) == 3
    std::puts("cet");
#else
    std::puts("no cet");
#endif
}
