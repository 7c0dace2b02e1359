#include <cstdio>

int main() {
    std::fputs("tthkit: not built yet\n", stderr);
    return 2;
}
