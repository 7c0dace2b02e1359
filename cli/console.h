// What the command writes: records and reports on standard output, checked
// for write errors; diagnostics, warnings and the progress line on standard
// error. Every write to either stream goes through here, and stdout is
// flushed before anything goes to stderr, so that a shared log reads in order.
// Every message the user reads is worded here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "outcome.h"
#include "whole_file.h"

namespace tth::cli {

// Standard output and standard error of the command.
struct console {
    bool out_tty = false;
    bool err_tty = false;
    bool progress_drawn = false;  // a progress line stands on stderr
    int write_error = 0;          // the OS error of the first failed write to stdout
    // -o: what goes to stdout goes to this file instead, put in place by
    // out_finish.
    whole_file* file = nullptr;
};

void console_init(console* con);

// Writes to standard output; false once a write has failed (the run stops).
bool out_write(console* con, std::string_view bytes);

// Hands what stdout holds to the system now (check results are shown as they
// are known, even on a pipe); false once a write has failed.
bool out_flush(console* con);

// Flushes standard output. Returns the status to exit with: status itself, or
// exit_trouble after "tthkit: write error: ..." (quietly for a closed pipe).
int out_finish(console* con, int status);

// --help and --version: text on standard output. Returns exit_ok, or
// exit_trouble after the write error's message.
int out_text(std::string_view text);

// The name as shown in reports on standard output (report_style): on a
// terminal every control character escaped; elsewhere '\', LF and CR as in
// list lines, with the leading '\' of an escaped list line. With
// backslash_separates (format_options') a '\' stays single on a terminal and
// escapes nothing elsewhere, as in list lines. Without report_style, the name
// as diagnostics show it (diag_name), tty or not.
std::string shown_name(std::string_view name, bool tty, bool report_style, bool backslash_separates);

// The name as diagnostics on stderr show it, terminal or not: every control
// escaped (strtoctrlesc, then DEL and C1 as \xHH, NUL as \x00), and an empty
// name or one with blanks at either end quoted as coreutils quotes it ('NAME').
std::string diag_name(std::string_view name);

// "tthkit: NAME: TEXT" on stderr, NAME as diag_name shows it.
void diag(console* con, std::string_view name, std::string_view text);

// "tthkit: TEXT" on stderr.
void message(console* con, std::string_view text);

// Text as it stands on stderr (the --speed lines), after stdout's.
void err_write(console* con, std::string_view text);

// "tthkit: TEXT" and the pointer to --help on stderr; returns exit_trouble.
// An empty text writes the pointer alone (getopt_long has said what is wrong).
int usage_error(std::string_view text);

// The usage errors of the command line, worded in one place.
enum class usage {
    excludes,          // a and b exclude each other
    checking_only,     // option a is meaningful only when checking
    hashing_only,      // option a is meaningless when checking
    leaf_block,        // a: the --leaves value given
    thread_count,      // a: the -j value given
    raw_format,        // --leaves=raw with a line format
    raw_one_file,      // --leaves=raw with more than one FILE
    argument_utf16,    // a: the argument's index, b: its shown form (Windows)
    output_is_input,   // a: the -o FILE that is also an input of the run
    shard_value,       // a: the --shard value given
};
int usage_error(usage what, std::string_view a = {}, std::string_view b = {});

// Clears the progress line before anything else goes to the terminal.
void clear_progress(console* con);

// Draws line as the progress line (no line end), in place of the one that
// stands; clear_progress takes it away.
void progress_put(console* con, std::string_view line);

// Whether a progress line may stand on the terminal, for a handler of Ctrl-C
// or SIGTERM to clear it: marked before the line is drawn, unmarked after it
// is cleared. Lock-free and async-signal-safe.
bool console_progress_marked();

// The system's text for an OS error value; "wrote nothing" for error_wrote_nothing.
std::string os_text(int code);

// What the plan and the engine say of a name that fails.
enum class why { changed, not_regular, not_utf16 };
std::string why_text(why what);

// A check's report line on stdout, its line end included; name as
// shown_name shows report lines.
enum class verdict { ok, failed, size_differs, unreadable, bad_tree, leaves_misfit, missing, unlisted };
std::string report_line(std::string_view name, verdict v);

// An outcome's report on stdout, as report_line and shown_name (tty,
// backslash_separates) show it: "NAME: FAILED, corrupt (...)" and the like,
// the damaged blocks of a located one, "OLD: moved to NEW", "NAME:
// repaired, 3 blocks from DIR" (and what a repair did or why it did not, after
// a failed one's damage, "; not repaired: WHY"); verbose adds the
// expected and computed roots of a file checked, and each block that differs.
std::string report_text(const outcome& o, bool tty, bool backslash_separates, bool verbose);

// What check mode says on stderr of a list: a bad line (-w), the count of
// what failed (zero counts say nothing), a list without one good line, a
// list of which nothing could be verified.
struct check_counts {
    size_t bad = 0;              // improperly formatted lines
    size_t unreadable = 0;       // listed files that could not be read
    size_t mismatched = 0;       // roots that did not match
    size_t size_mismatched = 0;  // roots that matched, sizes that did not
    size_t bad_trees = 0;        // listed leaves that do not fold to the listed root
    size_t leaves_misfits = 0;   // listed leaves too many or too few for the listed size
    size_t missing = 0;          // --missing: listed files that are gone
    size_t unlisted = 0;         // --unlisted: files no list names
    size_t corrupt = 0;          // timed lines: bytes changed under the listed time
    size_t modified = 0;         // timed lines: bytes changed, the time moved
    size_t moved = 0;            // --unlisted: listed files found by root and size under another name
    size_t repaired = 0;         // --repair-from: failed files made good from other copies
};
void say_bad_line(console* con, std::string_view list, size_t line);
void say_counts(console* con, const check_counts& counts);
void say_no_lines(console* con, std::string_view list);
void say_nothing_verified(console* con, std::string_view list);
// Once at the end of a walk that passed over symbolic links: how many.
// Neither this nor say_left_out speaks once stdout has failed: the run ends
// quietly then, as its records do.
void say_links_not_followed(console* con, uint64_t count);
// A file a walk passed over because the run is writing it (its output, a
// list being rewritten, or their new file): "NAME: ..." once.
void say_left_out(console* con, std::string_view name);

// The text of an error from std::filesystem, in the words of its own category
// (a generic errno value is no system error code on Windows).
std::string fs_error_text(const std::error_code& ec);

// What --update did to a list, for its one line on stderr ("L: 3 added,
// 2 updated, 1 moved, 1 pruned"; zero counts say nothing, all zero nothing;
// --update tells it when lines were rewritten, moved or dropped).
struct update_counts {
    size_t added = 0;    // lines of new files
    size_t updated = 0;  // lines rewritten in place for files hashed again
    size_t moved = 0;    // lines of gone files that took a new file's name
    size_t pruned = 0;   // --prune: lines of gone files dropped
};
void say_update_counts(console* con, std::string_view list, const update_counts& counts);
// --update of a listed file whose bytes differ from its line while its
// time is as listed (or its line has none to tell): "NAME: corrupt (...);
// its line is kept", or "... replaced" with --force.
void say_corrupt(console* con, std::string_view name, bool timed, bool replaced);

}  // namespace tth::cli
