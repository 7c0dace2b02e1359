// tthkit: print or check Tiger tree hash roots, on every core.
// options -> plan -> run -> report; see command.h for the phases.
#include "command.h"

int main(int argc, char** argv) {
    tth::cli::options opts;
    const int done = tth::cli::parse_options(argc, argv, &opts);
    if (done >= 0) return done;
    tth::cli::console con;
    tth::cli::console_init(&con);
    return opts.check ? tth::cli::check_mode(&con, opts) : tth::cli::hash_mode(&con, opts);
}
