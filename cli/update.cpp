// --update: the list read whole, the operands' files it does not name yet
// hashed, their lines added in the form the list's lines have, the new list
// put in place whole. Lines already there stay byte for byte.
#include <string>
#include <unordered_set>
#include <utility>

#include "modes.h"
#include "platform.h"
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
    bool known = false;  // some line was written as the command writes them
    format_options format;
    bool leaves = false;
    uint64_t block = 0;  // the leaves' block; level_dc; 0: not told by any line
    bool mixed = false;  // lines of more than one way
};

// The options that write line exactly as it stands, if any do.
bool options_of(const std::string& line, const list_entry& e, const format_options& asked, format_options* out) {
    for (const bool lowercase : {false, true}) {
        for (const bool hex : {false, true}) {
            if (e.form == line_form::magnet && (lowercase || hex)) continue;
            format_options f;
            f.form = e.form;
            f.lowercase = lowercase;
            f.hex = hex;
            f.zero = asked.zero;
            f.backslash_separates = asked.backslash_separates;
            if (format_line(f, e.root, e.name, e.size, false, e.level.data(), e.level.size() / 24) == line) {
                *out = f;
                return true;
            }
        }
    }
    return false;
}

void learn(list_format* lf, const std::string& line, const list_entry& e, const format_options& asked) {
    format_options f;
    if (!options_of(line, e, asked, &f)) {
        // Written by another hand ("ROOT *NAME", rhash's lines): the form still counts.
        f.form = e.form;
        f.zero = asked.zero;
        f.backslash_separates = asked.backslash_separates;
    }
    const bool leaves = !e.level.empty();
    const uint64_t count = e.level.size() / 24;
    uint64_t block = 0;
    if (count > 1) {
        block = thex_level_blocksize(count, e.size);
        if (block == thex_dc_blocksize(e.size)) block = level_dc;
    }
    if (!lf->known) {
        lf->known = true;
        lf->format = f;
        lf->leaves = leaves;
        lf->block = block;
        return;
    }
    if (f.form != lf->format.form || f.lowercase != lf->format.lowercase || f.hex != lf->format.hex ||
        leaves != lf->leaves)
        lf->mixed = true;
    if (block != 0) {
        if (lf->block == 0) lf->block = block;
        else if (block != lf->block) lf->mixed = true;
    }
}

// A way of writing lines, as the options that ask for it.
std::string described(const format_options& f, bool leaves) {
    std::string text = f.form == line_form::tag ? "--tag" : f.form == line_form::magnet ? "--magnet" : "";
    for (const auto& [on, word] : {std::pair{f.lowercase, "--lowercase"}, std::pair{f.hex, "--hex"},
                                   std::pair{leaves, "--leaves"}}) {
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
    size_t at = 0;
    bool first = true;
    while (at < old.size()) {
        size_t stop = old.find(end, at);
        if (stop == std::string::npos) stop = old.size();
        std::string line = old.substr(at, stop - at);
        at = stop + 1;
        list_entry e{};
        if (parse_line(line, first, &e) == parse_status::entry) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
            learn(&lf, line, e, opts.format);
            listed.insert(std::move(e.name));
        }
        first = false;
    }

    hash_plan plan;
    plan.format = opts.format;
    plan.level_block = opts.leaves ? opts.leaves_block : 0;
    if (lf.known) {
        if (lf.mixed)
            return usage_error(diag_name(list) + ": its lines are not all of one form; --update adds none to it");
        const bool asked = opts.format.form != line_form::plain || opts.format.lowercase || opts.format.hex ||
                           opts.leaves;
        const bool differs = opts.format.form != lf.format.form || opts.format.lowercase != lf.format.lowercase ||
                             opts.format.hex != lf.format.hex || opts.leaves != lf.leaves ||
                             (opts.leaves && lf.block != 0 && opts.leaves_block != lf.block);
        if (asked && differs)
            return usage_error(diag_name(list) + ": its lines are " + described(lf.format, lf.leaves) +
                               ", not as asked (" + described(opts.format, opts.leaves) +
                               "); --update adds lines only in the list's own form");
        plan.format = lf.format;
        plan.format.zero = opts.format.zero;
        plan.format.backslash_separates = opts.format.backslash_separates;
        plan.level_block = lf.leaves ? (lf.block != 0 ? lf.block : opts.leaves_block) : 0;
    }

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
        // The last line keeps its bytes and gains the end a line needs.
        if (!old.empty() && old.back() != end) whole_write(&out, std::string_view(&end, 1));
        return out.error == 0;
    };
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
