// A parser that reports a missing argument as ':', as POSIX does only when the
// option string starts with ':'.
#define getopt getopt_sound
#include "../../lib/getopt.cpp"
#undef getopt

namespace tth {

int getopt(int argc, char** argv, const char* optstring) {
    const int c = getopt_sound(argc, argv, optstring);
    if (c == '?' && find_option(optstring, optopt) != nullptr) return ':';
    return c;
}

}  // namespace tth
