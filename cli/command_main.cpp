// tthkit: print or check Tiger tree hash roots, on every core.
// options -> plan -> engine -> report; main itself is the system's
// (main_posix.cpp, main_win32.cpp).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "modes.h"
#include "platform.h"
#include "progress_line.h"
#include "system.h"
#include "whole_file.h"

namespace tth::cli {

namespace {

// Whether -o names a file the run reads: a FILE or LIST as named (or standard
// input), --files0-from's file or the cache. Replacing it would destroy it
// before its roots could ever be checked. A file below a directory operand
// is left out by the walk instead.
bool output_is_input(const options& opts) {
    platform::file_id out;
    if (opts.output.empty() || platform::path_identity(opts.output.c_str(), &out) != 0) return false;
    std::vector<known_file> inputs;
    bool from_stdin = opts.operands.empty() && (opts.check || opts.files0_from.empty());
    for (const std::string& name : opts.operands) {
        if (name == "-") from_stdin = true;
        else add_known_file(&inputs, name);
    }
    if (opts.files0_from == "-") from_stdin = true;
    else if (!opts.files0_from.empty()) add_known_file(&inputs, opts.files0_from);
    if (opts.cache) add_known_file(&inputs, !opts.cache_file.empty() ? opts.cache_file : cache_default_path());
    if (from_stdin) add_known_fd(&inputs, 0);
    return std::any_of(inputs.begin(), inputs.end(), [&](const known_file& in) {
        return in.id.device == out.device && in.id.inode == out.inode;
    });
}

// Memory that runs out where nothing can give up on its own (a worker, a
// library call that may not throw) ends the command with its message and
// exit status, not an abort: a list being written whole is left as it was.
// The message is made beforehand, while there is memory to make it.
std::terminate_handler next_terminate = nullptr;
char out_of_memory_text[256];
uint32_t out_of_memory_length = 0;

bool out_of_memory() {
    const std::exception_ptr e = std::current_exception();
    if (e == nullptr) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
    }
    return false;
}

[[noreturn]] void end_terminated() {
    if (!out_of_memory()) {
        next_terminate();
        std::abort();
    }
    if (const char* temp = whole_file_pending()) platform::path_remove_utf8(temp);
    if (console_progress_marked()) {
        static const char clear[] = "\r\033[K";
        platform::fd_write(2, clear, sizeof clear - 1);
    }
    platform::fd_write(2, out_of_memory_text, out_of_memory_length);
    std::_Exit(exit_trouble);
}

void end_out_of_memory_cleanly() {
    const std::string text = "tthkit: " + os_text(platform::error_out_of_memory()) + "\n";
    out_of_memory_length = static_cast<uint32_t>(std::min(text.size(), sizeof out_of_memory_text));
    std::memcpy(out_of_memory_text, text.data(), out_of_memory_length);
    next_terminate = std::set_terminate(end_terminated);
}

}  // namespace

int command_main(int argc, char** argv) {
    end_out_of_memory_cleanly();
    options opts;
    opts.format.backslash_separates = backslash_separates;
    const int done = parse_options(argc, argv, &opts);
    if (done >= 0) return done;
    if (opts.cache && !cache_built())
        return usage_error("--cache is not in this build of tthkit: it was made without SQLite");
    if (output_is_input(opts)) return usage_error(usage::output_is_input, opts.output);
    console con;
    console_init(&con);
    run_context run;
    whole_file output;
    if (!opts.output.empty()) {
        add_known_file(&run.written, opts.output);
        if (!whole_open(&output, opts.output)) {
            message(&con, diag_name(opts.output) + ": " + os_text(output.error));
            return exit_trouble;
        }
        add_known_fd(&run.written, output.fd, output.temp);
        con.file = &output;
    } else if (opts.update.empty()) {
        add_known_fd(&run.written, 1);
    }

    run.con = &con;
    run.workers = engine_create(opts.threads);
    run.progress = opts.progress && con.err_tty;
    if (run.progress) run.settings.observers.push_back(progress_observer(&con));
    if (opts.speed) run.settings.observers.push_back(speed_observer(&con));
    run.settings.readers = opts.readers;
    run.settings.keep_cache = opts.keep_cache;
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
                       : opts.part            ? part_mode(&run, opts)
                       : opts.combine         ? combine_mode(&run, opts)
                                              : hash_mode(&run, opts);
    // A plan stuck in a read of a list that never ends cannot be joined, nor
    // what it holds freed: the process ends here. The output failed, and the
    // mode's out_finish has told it.
    if (run.plan_stuck) std::_Exit(exit_trouble);
    engine_destroy(run.workers);
    std::string warning;
    cache_close(run.cache, &warning);
    if (!warning.empty()) message(&con, "WARNING: " + warning);
    return status;
}

}  // namespace tth::cli
