// A parser that ends at the first operand instead of looking for options behind it.
#define getopt getopt_sound
#include "../../lib/getopt.cpp"
#undef getopt

namespace tth {

int getopt(int argc, char** argv, const char* optstring) {
    if (optind <= 0) {
        optind = 1;
        optpos = 0;
    }
    if (optpos == 0 && optind < argc && !is_option_element(argv[optind]) && !is_end_marker(argv[optind])) return -1;
    return getopt_sound(argc, argv, optstring);
}

}  // namespace tth
