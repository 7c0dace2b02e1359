// tthkit: print or check Tiger tree hash roots, on every core.
// options -> plan -> engine -> report; main itself is the system's
// (main_posix.cpp, main_win32.cpp).
#include "modes.h"
#include "system.h"

namespace tth::cli {

int command_main(int argc, char** argv) {
    options opts;
    opts.format.backslash_separates = backslash_separates;
    const int done = parse_options(argc, argv, &opts);
    if (done >= 0) return done;
    if (opts.cache && !cache_built())
        return usage_error("--cache is not in this build of tthkit: it was made without SQLite");
    console con;
    console_init(&con);
    whole_file output;
    if (!opts.output.empty()) {
        if (!whole_open(&output, opts.output)) {
            message(&con, diag_name(opts.output) + ": " + os_text(output.error));
            return exit_trouble;
        }
        con.file = &output;
    }

    run_context run;
    run.con = &con;
    run.workers = engine_create(opts.threads);
    run.settings.progress = opts.progress && con.err_tty;
    run.settings.speed = opts.speed;
    run.sources = system_sources();
    if (opts.cache) {
        const std::string path = !opts.cache_file.empty() ? opts.cache_file : cache_default_path();
        std::string warning;
        if (path.empty()) warning = "no place for the cache: set XDG_CACHE_HOME or HOME, or name one with --cache=FILE";
        else run.cache = cache_open(path, &warning);
        if (!warning.empty()) message(&con, "WARNING: " + warning);
    }
    const int status = opts.check              ? check_mode(&run, opts)
                       : !opts.update.empty() ? update_mode(&run, opts)
                                              : hash_mode(&run, opts);
    engine_destroy(run.workers);
    std::string warning;
    cache_close(run.cache, &warning);
    if (!warning.empty()) message(&con, "WARNING: " + warning);
    return status;
}

}  // namespace tth::cli
