// Check mode: read each list a line at a time, hash what its lines name as
// they come, report as coreutils does. Writes no file.
#include <cstring>

#include "base32.h"
#include "modes.h"
#include "platform.h"

namespace tth::cli {

namespace {

struct list_counts {
    size_t entries = 0;
    size_t bad = 0;
    size_t unreadable = 0;
    size_t mismatched = 0;       // roots
    size_t size_mismatched = 0;  // the root matched, a magnet's xl did not
    size_t verified = 0;
};

// "1 line is" / "2 lines are", the coreutils wording.
std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string root_text(const uint8_t root[24]) {
    char text[40];
    uint8tobase32(root, 24, text);
    return text;
}

int check_list(run_context* run, const options& opts, const std::string& list) {
    console* con = run->con;
    const auto lines = list_open(list, run->settings.progress);
    list_counts counts;
    const bool report = !opts.status;
    const std::string list_shown = shown_name(list, con->err_tty, false);

    engine_run(run->workers, con, run->settings, run->sources, [&](item* out) { return list_next(lines.get(), out); },
               [&](const item& it, const result& r) {
                   switch (it.kind) {
                   case item_kind::bad_line:
                       ++counts.bad;
                       if (opts.warn && !opts.status)
                           message(con, list_shown + ":" + std::to_string(it.line) + ": improperly formatted TTH line");
                       return true;
                   case item_kind::diagnostic: diag(con, it.name, it.text); return true;
                   default: break;
                   }
                   ++counts.entries;
                   const std::string name = shown_name(it.name, con->out_tty, true);
                   std::string out;
                   if (!r.ok) {
                       if (opts.ignore_missing && !r.changed && platform::error_is_missing(r.os_error)) return true;
                       diag(con, it.name, failure_text(r));
                       ++counts.unreadable;
                       if (report) out = name + ": FAILED open or read\n";
                   } else {
                       ++counts.verified;
                       const bool root_ok = std::memcmp(r.root, it.root, 24) == 0;
                       const bool size_ok = !it.has_size || it.size == r.size;
                       if (!root_ok) ++counts.mismatched;
                       else if (!size_ok) ++counts.size_mismatched;
                       if (report && (!root_ok || !size_ok || !opts.quiet))
                           out = name + (!root_ok ? ": FAILED\n" : !size_ok ? ": FAILED, size differs\n" : ": OK\n");
                   }
                   if (!out.empty() && opts.verbose) {
                       out += "  expected " + root_text(it.root);
                       if (it.has_size) out += " size " + std::to_string(it.size);
                       out += "\n";
                       if (r.ok) {
                           out += "  computed " + root_text(r.root);
                           if (it.has_size) out += " size " + std::to_string(r.size);
                           out += "\n";
                       }
                   }
                   return out.empty() || out_write(con, out);
               },
               [&] { return list_ready(lines.get()); });
    if (con->write_error != 0) return exit_trouble;

    const bool readable = list_readable(lines.get());
    if (counts.entries == 0) {
        // Nothing to report on; a list that could not be read has said why.
        if (readable) message(con, list_shown + ": no properly formatted TTH lines found");
        return exit_failed;
    }
    int status = exit_ok;
    if (counts.unreadable > 0 || counts.mismatched > 0 || counts.size_mismatched > 0 || !readable)
        status = exit_failed;
    if (opts.strict && counts.bad > 0) status = exit_failed;
    if (report) {
        if (counts.bad > 0)
            message(con, "WARNING: " + counted(counts.bad, "line is", "lines are") + " improperly formatted");
        if (counts.unreadable > 0)
            message(con, "WARNING: " + counted(counts.unreadable, "listed file", "listed files") +
                             " could not be read");
        if (counts.mismatched > 0)
            message(con, "WARNING: " + counted(counts.mismatched, "computed root", "computed roots") +
                             " did NOT match");
        if (counts.size_mismatched > 0)
            message(con, "WARNING: " + counted(counts.size_mismatched, "computed size", "computed sizes") +
                             " did NOT match");
    }
    if (counts.verified == 0 && counts.unreadable == 0) {
        // As coreutils: --status silences this one, not the one above.
        if (report) message(con, list_shown + ": no file was verified");
        status = exit_failed;
    }
    return status;
}

}  // namespace

int check_mode(run_context* run, const options& opts) {
    std::vector<std::string> lists = opts.operands;
    if (lists.empty()) lists.emplace_back("-");
    int status = exit_ok;
    for (const std::string& list : lists) {
        const int s = check_list(run, opts, list);
        if (s == exit_trouble) break;
        if (s != exit_ok) status = exit_failed;
    }
    return out_finish(run->con, status);
}

}  // namespace tth::cli
