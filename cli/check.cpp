// Check mode: read each list with the read-only handles, parse its lines
// strictly, hash what they name, report as coreutils does. Writes no file.
#include <cstring>

#include "base32.h"
#include "command.h"
#include "errors.h"
#include "platform.h"
#include "rofile.h"

namespace tth::cli {

namespace {

// A longer line is no TTH line (names are at most a few KiB, even escaped);
// it is counted as improperly formatted without being held in memory.
constexpr size_t max_line = 64 * 1024;

struct list_counts {
    size_t bad = 0;
    size_t unreadable = 0;
    size_t mismatched = 0;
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

// Splits the list into lines and parses them; false when it could not be read.
bool read_list(console* con, const options& opts, const std::string& list,
               std::vector<list_entry>* entries, list_counts* counts) {
    rofile* h = list == "-" ? rofopen_fd(0) : rofopen_sysfile_utf8(list.c_str());
    if (h == nullptr) {
        diag(con, list, errstate.is_os ? os_text(errstate.code) : errortext());
        return false;
    }
    std::string line;
    bool overlong = false;
    size_t number = 0;
    auto take = [&] {
        ++number;
        list_entry e{};
        const parse_status st = overlong ? parse_status::bad : parse_line(line, number == 1, &e);
        if (st == parse_status::entry) {
            entries->push_back(std::move(e));
        } else if (st == parse_status::bad) {
            ++counts->bad;
            if (opts.warn && !opts.status) {
                message(con, shown_name(list, con->err_tty, false) + ":" + std::to_string(number) +
                                 ": improperly formatted TTH line");
            }
        }
        line.clear();
        overlong = false;
    };
    const uint8_t* block = nullptr;
    uint32_t length = 0;
    int rc;
    while ((rc = rofread(h, &block, &length)) == 1) {
        const char* p = reinterpret_cast<const char*>(block);
        const char* stop = p + length;
        while (p < stop) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
            const char* piece_end = lf != nullptr ? lf : stop;
            const size_t piece = static_cast<size_t>(piece_end - p);
            if (!overlong && line.size() + piece <= max_line) {
                line.append(p, piece);
            } else {
                overlong = true;
                line.clear();
            }
            if (lf == nullptr) break;
            take();
            p = lf + 1;
        }
    }
    bool ok = true;
    if (rc < 0) {
        diag(con, list, errstate.is_os ? os_text(errstate.code) : errortext());
        ok = false;
    } else if (!line.empty() || overlong) {
        take();  // a last line without its LF
    }
    rofclose(h);
    return ok;
}

int check_list(console* con, const options& opts, const std::string& list) {
    std::vector<list_entry> entries;
    list_counts counts;
    const bool readable = read_list(con, opts, list, &entries, &counts);
    if (!readable && entries.empty()) return exit_failed;
    const std::string list_shown = shown_name(list, con->err_tty, false);
    if (entries.empty()) {
        message(con, list_shown + ": no properly formatted TTH lines found");
        return exit_failed;
    }

    std::vector<item> items;
    items.reserve(entries.size());
    for (const list_entry& e : entries) items.push_back(plan_one(e.name.empty() ? "-" : e.name, true));

    run_settings settings;
    settings.threads = resolve_threads(opts.threads);
    stat_items(&items, settings.threads);
    settings.progress = opts.progress && con->err_tty;
    settings.speed = opts.speed;

    const bool report = !opts.status;
    run_items(con, items, settings, [&](size_t i, const result& r) {
        const list_entry& e = entries[i];
        const std::string name = shown_name(items[i].name, con->out_tty, true);
        std::string out;
        if (!r.ok) {
            if (opts.ignore_missing && r.os_error == platform::error_not_found()) return true;
            diag(con, items[i].name, r.error);
            ++counts.unreadable;
            if (report) out = name + ": FAILED open or read\n";
        } else {
            ++counts.verified;
            const bool match = std::memcmp(r.root, e.root, 24) == 0 && (!e.has_size || e.size == r.size);
            if (!match) ++counts.mismatched;
            if (report && (!match || !opts.quiet)) out = name + (match ? ": OK\n" : ": FAILED\n");
        }
        if (!out.empty() && opts.verbose) {
            out += "  expected " + root_text(e.root);
            if (e.has_size) out += " size " + std::to_string(e.size);
            out += "\n";
            if (r.ok) {
                out += "  computed " + root_text(r.root);
                if (e.has_size) out += " size " + std::to_string(r.size);
                out += "\n";
            }
        }
        return out.empty() || out_write(con, out);
    });

    int status = exit_ok;
    if (counts.unreadable > 0 || counts.mismatched > 0 || !readable) status = exit_failed;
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
    }
    if (counts.verified == 0 && counts.unreadable == 0) {
        message(con, list_shown + ": no file was verified");
        status = exit_failed;
    }
    return status;
}

}  // namespace

int check_mode(console* con, const options& opts) {
    std::vector<std::string> lists = opts.operands;
    if (lists.empty()) lists.emplace_back("-");
    int status = exit_ok;
    for (const std::string& list : lists) {
        if (check_list(con, opts, list) != exit_ok) status = exit_failed;
        if (con->write_error != 0) break;
    }
    return out_finish(con, status);
}

}  // namespace tth::cli
