// The command's POSIX side: names are bytes, given to the system as they are.
#include <csignal>

#include <unistd.h>

#include "console.h"
#include "system.h"
#include "whole_file.h"

namespace tth::cli {

// '\' is a byte of a name like any other: escaped, as coreutils and rhash do.
const bool backslash_separates = false;

bool name_usable(const std::string&) { return true; }

std::filesystem::path system_path(const std::string& name) { return std::filesystem::path(name); }

bool entry_name(const std::filesystem::path& entry, std::string* name) {
    *name = entry.native();
    return true;
}

std::string join_path(const std::string& dir, const std::string& entry) {
    return dir.back() == '/' ? dir + entry : dir + "/" + entry;
}

}  // namespace tth::cli

namespace {

// Ctrl-C, a kill or a closed terminal leaves no half progress line on the
// terminal; the process then ends by the signal itself, so that the shell
// sees 130, 143 or 129.
extern "C" void clear_and_die(int sig) {
    if (tth::cli::whole_file_hold(sig)) return;
    // A list or output being written whole is not left half written beside.
    if (const char* temp = tth::cli::whole_file_pending()) unlink(temp);
    if (tth::cli::console_progress_marked()) {
        static const char clear[] = "\r\033[K";
        const ssize_t ignored = write(2, clear, sizeof clear - 1);
        static_cast<void>(ignored);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void clear_progress_on(int sig) {
    struct sigaction now {};
    // A signal the shell has the command ignore (a background job) stays ignored.
    if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) return;
    struct sigaction on {};
    on.sa_handler = clear_and_die;
    sigemptyset(&on.sa_mask);
    sigaction(sig, &on, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    clear_progress_on(SIGINT);
    clear_progress_on(SIGTERM);
    clear_progress_on(SIGHUP);
    return tth::cli::command_main(argc, argv);
}
