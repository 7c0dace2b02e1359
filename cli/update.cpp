// --update: the list read whole, the operands' files it does not name yet
// hashed, their lines added in the form the list's lines have, the new list
// put in place whole. Lines already there stay byte for byte.
#include <string>
#include <unordered_set>
#include <utility>

#include "modes.h"
#include "platform.h"
#include "records.h"
#include "thex_level.h"

namespace tth::cli {

namespace {

// The whole list: true, or false with *error set. A list that is not there
// yet is empty: --update makes it.
bool read_list(const std::string& list, std::string* bytes, int* error) {
    const int fd = platform::fd_open_read_utf8(list.c_str());
    if (fd < 0) {
        *error = platform::last_error();
        return platform::error_is_missing(*error);
    }
    platform::fd_set_mode(fd, platform::MODE_BINARY);
    char buf[1 << 16];
    for (;;) {
        const int32_t n = platform::fd_read(fd, buf, sizeof buf);
        if (n < 0) {
            *error = platform::last_error();
            platform::fd_close(fd);
            return false;
        }
        if (n == 0) break;
        bytes->append(buf, static_cast<size_t>(n));
    }
    platform::fd_close(fd);
    return true;
}

// How the lines of a list are written, as far as they tell.
struct list_format {
    bool known = false;  // some line is a record
    line_style style;    // the first record's
    bool mixed = false;  // records written in more than one way
    bool crlf = false;   // its first line ends in CR LF
    bool ends_told = false;
    bool binary = false; // a NUL in a text list
    bool other = false;  // a line that is neither a record, empty, nor a comment
};

// Whether two records are written alike; their line ends, a first line's
// BOM, a binary-mode star (it tells nothing of the root: new lines take the
// first record's) aside, and a leaves' block that one of them does not tell.
bool alike(const line_style& a, const line_style& b) {
    return a.form == b.form && a.lowercase == b.lowercase && a.hex == b.hex && a.leaves == b.leaves &&
           a.mtime == b.mtime && a.tag_gap == b.tag_gap && a.rhash_magnet == b.rhash_magnet &&
           (a.block == 0 || b.block == 0 || a.block == b.block);
}

void learn(list_format* lf, const record& r, bool text) {
    // The first line's end tells; a last line without its LF may still show its CR.
    if ((r.ended || r.cr) && !lf->ends_told) {
        lf->ends_told = true;
        lf->crlf = r.cr;
    }
    if (r.overlong) {
        lf->other = true;
        return;
    }
    if (text && r.text.find('\0') != std::string::npos) lf->binary = true;
    list_entry e{};
    line_style style;
    const parse_status status = parse_record(r.text, &e, &style);
    if (status == parse_status::skip) return;
    if (status == parse_status::bad) {
        lf->other = true;
        return;
    }
    // A list of Direct Connect levels has each file's own block.
    if (style.block != 0 && style.block == thex_dc_blocksize(e.size)) style.block = level_dc;
    if (!lf->known) {
        lf->known = true;
        lf->style = style;
    } else if (!alike(lf->style, style)) {
        lf->mixed = true;
    } else if (lf->style.block == 0) {
        lf->style.block = style.block;
    }
}

// A way of writing lines, as the options that ask for it.
std::string described(const line_style& f, bool leaves, bool mtime) {
    std::string text = f.form == line_form::tag ? "--tag" : f.form == line_form::magnet ? "--magnet" : "";
    for (const auto& [on, word] : {std::pair{f.lowercase, "--lowercase"}, std::pair{f.hex, "--hex"},
                                   std::pair{leaves, "--leaves"}, std::pair{mtime, "--mtime"}}) {
        if (!on) continue;
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text.empty() ? "plain" : "written as with " + text;
}

}  // namespace

int update_mode(run_context* run, const options& opts) {
    console* con = run->con;
    const std::string& list = opts.update;
    if (list == "-") return usage_error("--update needs a LIST file, not standard input");
    std::string old;
    int error = 0;
    // What the list was when read: another hand's change since is not overwritten.
    platform::file_id before;
    const bool existed = platform::path_identity(list.c_str(), &before) == 0;
    if (!read_list(list, &old, &error)) {
        message(con, diag_name(list) + ": " + os_text(error));
        return exit_trouble;
    }

    // The names it has, and the way its lines are written.
    const char end = opts.format.zero ? '\0' : '\n';
    std::unordered_set<std::string> listed;
    list_format lf;
    record_reader reader;
    records_start(&reader, end);
    records_feed(&reader, old);
    for (record r; records_take(&reader, &r) || records_finish(&reader, &r);) {
        learn(&lf, r, end == '\n');
        list_entry e{};
        const parse_status status = r.overlong ? parse_status::bad : parse_record(r.text, &e);
        if (status == parse_status::entry || status == parse_status::misfit) listed.insert(std::move(e.name));
    }
    if (lf.binary || (lf.other && !lf.known)) {
        message(con, diag_name(list) + ": not a TTH list; --update leaves it as it is");
        return exit_trouble;
    }

    hash_plan plan;
    plan.format = opts.format;
    plan.level_block = opts.leaves ? opts.leaves_block : 0;
    plan.mtime = opts.mtime;
    if (lf.known) {
        const line_style& ls = lf.style;
        if (lf.mixed)
            return usage_error(diag_name(list) + ": its lines are not all of one form; --update adds none to it");
        const bool asked = opts.format.form != line_form::plain || opts.format.lowercase || opts.format.hex ||
                           opts.leaves || opts.mtime;
        const bool cased = ls.form != line_form::magnet || ls.rhash_magnet;
        const bool differs = opts.format.form != ls.form ||
                             (cased && (opts.format.lowercase != ls.lowercase || opts.format.hex != ls.hex)) ||
                             opts.leaves != ls.leaves || opts.mtime != ls.mtime ||
                             (opts.leaves && ls.block != 0 && opts.leaves_block != ls.block);
        if (asked && differs)
            return usage_error(diag_name(list) + ": its lines are " + described(ls, ls.leaves, ls.mtime) +
                               ", not as asked (" + described(opts.format, opts.leaves, opts.mtime) +
                               "); --update adds lines only in the list's own form");
        plan.format = ls;
        plan.format.bom = false;
        plan.format.zero = opts.format.zero;
        plan.format.backslash_separates = opts.format.backslash_separates;
        plan.mtime = ls.mtime;
        plan.level_block = ls.leaves ? (ls.block != 0 ? ls.block : opts.leaves_block) : 0;
    }
    plan.format.crlf = lf.crlf;

    // The new list is made before the walk, so that the walk knows it (and
    // the list) and leaves both out; a list that cannot be made is told only
    // when there is something to add.
    whole_file out;
    add_known_file(&run->written, list);
    if (whole_open(&out, list)) add_known_fd(&run->written, out.fd, out.temp);
    bool added = false;
    auto first_write = [&] {
        added = true;
        whole_write(&out, old);
        // The last line keeps its bytes and gains the end its list's lines have.
        if (!old.empty() && old.back() != end) {
            if (lf.crlf && old.back() != '\r') whole_write(&out, "\r");
            whole_write(&out, std::string_view(&end, 1));
        }
        return out.error == 0;
    };
    // With --shard, hash_files takes that shard's files alone: the list's
    // lines of every shard stay as they are, new files of others wait for
    // their own shard's run.
    plan.skip = [&](const std::string& name) { return listed.count(name) != 0; };
    plan.write = [&](std::string_view bytes) { return (added || first_write()) && whole_write(&out, bytes); };
    const int status = hash_files(run, opts, plan);
    if (!added) {
        whole_abandon(&out);
        return out_finish(con, status);
    }
    platform::file_id now;
    const bool exists = platform::path_identity(list.c_str(), &now) == 0;
    if (exists != existed || (exists && (now.device != before.device || now.inode != before.inode ||
                                         now.size != before.size || now.mtime_ns != before.mtime_ns))) {
        whole_abandon(&out);
        message(con, diag_name(list) + ": changed while --update ran; left as the other change made it");
        out_finish(con, status);
        return exit_trouble;
    }
    if (out.error != 0 || !whole_commit(&out)) {
        if (out.error == 0) out.error = -1;
        whole_abandon(&out);
        message(con, diag_name(list) + ": " + os_text(out.error) + "; the list is as it was");
        out_finish(con, status);
        return exit_trouble;
    }
    return out_finish(con, status);
}

}  // namespace tth::cli
