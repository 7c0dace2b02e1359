// A parser that passes over "--" and goes on parsing the elements behind it.
#define getopt getopt_sound
#include "../../lib/getopt.cpp"
#undef getopt

namespace tth {

int getopt(int argc, char** argv, const char* optstring) {
    if (optind <= 0) {
        optind = 1;
        optpos = 0;
    }
    while (optpos == 0 && optind < argc && is_end_marker(argv[optind])) ++optind;
    return getopt_sound(argc, argv, optstring);
}

}  // namespace tth
