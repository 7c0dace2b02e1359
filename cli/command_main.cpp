// tthkit: print or check Tiger tree hash roots, on every core.
// options -> plan -> run -> report; see command.h for the phases. main itself
// is the system's (main_posix.cpp, main_win32.cpp).
#include "command.h"

namespace tth::cli {

int command_main(int argc, char** argv) {
    options opts;
    const int done = parse_options(argc, argv, &opts);
    if (done >= 0) return done;
    console con;
    console_init(&con);
    return opts.check ? check_mode(&con, opts) : hash_mode(&con, opts);
}

}  // namespace tth::cli
