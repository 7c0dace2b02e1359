// The tthkit command's phases: options -> plan -> run -> report. main parses
// the options, then hash mode or check mode plans its inputs, the run engine
// hashes them on every core and hands the results back in order, and the mode
// reports them. Every message to the user is built in console.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "listline.h"

namespace tth::cli {

// Exit statuses: all hashed or matched; a file failed; usage or output trouble.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_trouble = 2;

// The command's system side, one file a system (main_posix.cpp,
// main_win32.cpp): main, and names as the file system takes them. The command
// holds names in UTF-8 on Windows, as bytes on POSIX.

// The command once its arguments are in the form it holds names in.
int command_main(int argc, char** argv);

// Whether the file system can be given name (on Windows: valid UTF-8). From
// one thread only: it may set the library's error state.
bool name_usable(const std::string& name);

// The file system's path for a usable name.
std::filesystem::path system_path(const std::string& name);

// A directory entry's name as the command holds it: true; or false with
// *name its shown form, what has no UTF-8 form escaped.
bool entry_name(const std::filesystem::path& entry, std::string* name);

// A directory as the user named it joined with the name of one of its
// entries.
std::string join_path(const std::string& dir, const std::string& entry);

struct options {
    bool check = false;
    format_options format;
    bool leaves = false;
    bool leaves_raw = false;
    uint32_t leaves_block = 64 * 1024;
    bool recursive = false;
    bool quiet = false;
    bool status = false;
    bool warn = false;
    bool strict = false;
    bool ignore_missing = false;
    bool verbose = false;
    unsigned threads = 0;  // 0: every online processor
    bool progress = false;
    bool speed = false;
    std::vector<std::string> operands;  // FILEs or LISTs, "-" for standard input
};

// Parses argv with the library's getopt_long. Returns -1 to go on, or the exit
// status once --help, --version or a usage error has been handled.
int parse_options(int argc, char** argv, options* out);

// Standard output and standard error of the command.
struct console {
    bool out_tty = false;
    bool err_tty = false;
    bool progress_drawn = false;  // a progress line stands on stderr
    int write_error = 0;          // the OS error of the first failed write to stdout
};

void console_init(console* con);

// Writes to standard output; false once a write has failed (the run stops).
bool out_write(console* con, std::string_view bytes);

// Flushes standard output. Returns the status to exit with: status itself, or
// exit_trouble after "tthkit: write error: ..." (quietly for a closed pipe).
int out_finish(console* con, int status);

// The name as shown in reports and diagnostics: on a terminal every control
// character escaped (strtoctrlesc); elsewhere '\', LF and CR as in list lines,
// with the leading '\' of an escaped list line when report_style is set.
std::string shown_name(std::string_view name, bool tty, bool report_style);

// "tthkit: NAME: TEXT" on stderr.
void diag(console* con, std::string_view name, std::string_view text);

// "tthkit: TEXT" on stderr.
void message(console* con, std::string_view text);

// Clears the progress line before anything else goes to the terminal.
void clear_progress(console* con);

// The system's text for an OS error value.
std::string os_text(int code);

// One input of a run, as the plan found it.
struct item {
    std::string name;      // as given, or as the walk built it
    bool is_stdin = false;
    bool stream = false;   // size unknown: standard input, a pipe, a device
    // Not name_usable: fails without a look. Found by the plan, on one
    // thread, so that no worker hands the converter a name it refuses (the
    // library's error state is the process's).
    bool bad_name = false;
    uint64_t size = 0;     // regular files: the size the plan saw
};

struct result {
    bool ok = false;
    uint8_t root[24] = {};
    uint64_t size = 0;
    std::string error;     // why it failed
    int os_error = 0;      // its OS error value, 0 when none
    std::vector<uint8_t> level;  // --leaves: the tree's level, 24 bytes a hash
    double seconds = 0;
};

struct run_settings {
    unsigned threads = 1;       // resolved, at least 1
    bool progress = false;      // draw the progress line (stderr is a terminal)
    bool speed = false;
    uint32_t leaves_block = 0;  // nonzero: compute the level of that block size
};

// Hashes the items: files below a size spread one per worker, bigger ones,
// streams and --leaves runs one at a time through the library's parallel
// roots. deliver(i, r) is called from this thread for every item in order,
// after the one before; returning false stops the run.
void run_items(console* con, const std::vector<item>& items, const run_settings& settings,
               const std::function<bool(size_t, const result&)>& deliver);

// Threads to use for an -j value (0: every online processor).
unsigned resolve_threads(unsigned requested);

// An item for an operand of hash mode or a name of a list (no walk), then
// their sizes and kinds, found on up to threads threads.
item plan_one(const std::string& name, bool dash_is_stdin);
void stat_items(std::vector<item>* items, unsigned threads);

// The items of hash mode's operands, directories walked under recursive;
// what cannot be walked is reported and sets *status to exit_failed.
std::vector<item> plan_operands(console* con, const std::vector<std::string>& operands, bool recursive,
                                int* status);

int hash_mode(console* con, const options& opts);
int check_mode(console* con, const options& opts);

}  // namespace tth::cli
