// --update: the list read whole and kept true of the operands' files. New
// files' lines are added in the form the list's lines have; a timed line
// whose file's size or time moved is hashed again and rewritten in place; a
// gone file's line takes the name of a new file with its root (a move);
// --prune drops gone files' lines; --verify reads every listed file walked.
// Every line not rewritten keeps its bytes, and the new list is put in place
// whole.
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "modes.h"
#include "names.h"
#include "outcome.h"
#include "platform.h"
#include "records.h"
#include "thex_level.h"

namespace tth::cli {

namespace {

// The whole list: true, or false with *error set (0: it ended before its
// size, so it changed while read). A list that is not there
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
    // A read that ends before the file does would make a list of part of it,
    // and the rest of its lines would be lost with the rewrite.
    uint64_t size = 0;
    const bool whole = platform::fd_size(fd, &size) != 0 || size == bytes->size();
    platform::fd_close(fd);
    if (!whole) *error = 0;
    return whole;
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

void learn(list_format* lf, const record& r, bool text, parse_status status, const list_entry& e, line_style style) {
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

// A record of the list: where its bytes lie, what it says, and what the
// run makes of it.
enum class fate { kept, replaced, moved, pruned };
struct listed_line {
    size_t start = 0;       // the record's first byte in the list (its BOM's)
    size_t text_start = 0;  // its text: BOM before, CR and end after
    size_t text_end = 0;
    size_t end = 0;         // past its end
    list_entry e{};
    line_style style;
    bool usable = false;    // an entry: may be hashed again, moved
    bool seen = false;      // a walked name named it (the plan's thread)
    fate what = fate::kept; // the output's thread, then the end
    std::string text;       // replaced or moved: the new text
};

// A new file's line and what makes it, kept to the end for moves.
struct new_file {
    std::string name;
    result r;
    std::string line;  // as hash mode writes it, end included
};

// Where a name lies: its lexical parent directory and its last component.
std::pair<std::string, std::string> split_name(const std::string& lexical) {
    const size_t at = lexical.rfind('/');
    if (at == std::string::npos) return {".", lexical};
    if (at == 0) return {"/", lexical.substr(1)};
    return {lexical.substr(0, at), lexical.substr(at + 1)};
}

// A file as the entry its directory has: the directory's device and inode
// and the name in it. Names that differ as written but agree here name one
// file; hard links stay apart (each is a name of its own in a list).
class entry_keys {
public:
    // The key of the name of this lexical form, or "" when it has none
    // (its directory cannot be looked at).
    std::string key_of(const std::string& lexical) {
        auto [dir, base] = split_name(lexical);
        if (base.empty() || base == "." || base == "..") return {};
        auto at = dirs_.find(dir);
        if (at == dirs_.end()) {
            platform::file_id id;
            std::string k;
            if (platform::path_identity(dir.c_str(), &id) == 0)
                k = std::to_string(id.device) + ":" + std::to_string(id.inode) + "/";
            at = dirs_.emplace(dir, std::move(k)).first;
        }
        return at->second.empty() ? std::string() : at->second + base;
    }

private:
    std::unordered_map<std::string, std::string> dirs_;  // a directory's key part, "" when unknown
};

// Whether the file a listed name names is gone (not there at all; a file
// that cannot be looked at is not gone).
bool is_gone(const std::string& name) {
    if (name == "-") return false;
    platform::file_id id;
    return platform::path_identity(name.c_str(), &id) != 0 && platform::error_is_missing(platform::last_error());
}

// A listed file's line with what hashing it found, in the line's own style.
std::string line_text(const line_style& style, const hash_plan& plan, const std::string& name, const result& r) {
    line_style s = style;
    s.crlf = s.bom = false;
    s.zero = plan.format.zero;
    s.backslash_separates = plan.format.backslash_separates;
    const bool leaves = plan.level_block != 0;
    return format_line(s, r.root, name, r.size, false, leaves ? r.level.data() : nullptr,
                       leaves ? r.level.size() / 24 : 0, style.mtime && r.has_id, r.id.mtime_ns);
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
        message(con, diag_name(list) + ": " + (error != 0 ? os_text(error) : why_text(why::changed)) +
                         "; --update leaves it as it is");
        return exit_trouble;
    }

    // Its records, the names they have, and the way its lines are written.
    const char end = opts.format.zero ? '\0' : '\n';
    const bool bs = opts.format.backslash_separates;
    std::vector<listed_line> lines;
    std::unordered_map<std::string, size_t> by_lexical;  // the first line of each lexical name
    list_format lf;
    record_reader reader;
    records_start(&reader, end);
    records_feed(&reader, old);
    size_t at = 0;
    for (record r; records_take(&reader, &r) || records_finish(&reader, &r);) {
        listed_line l;
        l.start = at;
        l.text_start = at + (r.bom ? 3 : 0);
        l.text_end = l.text_start + r.text.size();
        l.end = l.text_end + (r.cr ? 1 : 0) + (r.ended ? 1 : 0);
        at = l.end;
        const parse_status status = r.overlong ? parse_status::bad : parse_record(r.text, &l.e, &l.style);
        learn(&lf, r, end == '\n', status, l.e, l.style);
        if (status != parse_status::entry && status != parse_status::misfit) continue;
        l.usable = status == parse_status::entry;
        by_lexical.emplace(lexical_name(l.e.name, bs), lines.size());
        lines.push_back(std::move(l));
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
    // when there is something to change.
    whole_file out;
    add_known_file(&run->written, list);
    if (whole_open(&out, list)) add_known_fd(&run->written, out.fd, out.temp);

    // On the plan's thread: which line a walked name is, and whether its
    // file is to be read. A name written otherwise than in the list is
    // looked up by its directory's identity, the list's once, when first
    // needed.
    std::unordered_set<std::string> new_names;
    entry_keys keys;
    std::unordered_map<std::string, size_t> by_key;
    bool keyed = false;
    auto line_of = [&](const item& it, const std::string& lexical) -> size_t {
        if (const auto found = by_lexical.find(lexical); found != by_lexical.end()) return found->second;
        if (it.bad_name || lines.empty()) return SIZE_MAX;
        const std::string key = keys.key_of(lexical);
        if (key.empty()) return SIZE_MAX;
        if (!keyed) {
            keyed = true;
            for (size_t i = 0; i < lines.size(); ++i) {
                const std::string k = keys.key_of(lexical_name(lines[i].e.name, bs));
                if (!k.empty()) by_key.emplace(k, i);
            }
        }
        const auto found = by_key.find(key);
        return found != by_key.end() ? found->second : SIZE_MAX;
    };
    // With --shard, hash_files takes that shard's files alone: the list's
    // lines of every shard stay as they are, new files of others wait for
    // their own shard's run.
    plan.skip = [&](item* it) {
        const std::string lexical = lexical_name(it->name, bs);
        const size_t i = line_of(*it, lexical);
        if (i == SIZE_MAX) {
            it->line = 0;
            return !new_names.insert(lexical).second;  // a new name given twice is hashed once
        }
        listed_line& l = lines[i];
        if (l.seen || !l.usable) {
            l.seen = true;
            return true;
        }
        l.seen = true;
        // A line without a time is never read again but by --verify.
        if (!opts.verify && !l.e.has_mtime) return true;
        it->line = i + 1;
        return false;
    };
    // On the workers, so that the lookups of a cold disk wait together: a
    // timed line's file is read again only while its size or time is not
    // the listed one.
    if (!opts.verify) {
        plan.known = [&](const item& it, result* r) {
            if (it.line == 0 || it.bad_name) return false;
            const listed_line& l = lines[it.line - 1];
            platform::file_id id;
            if (platform::path_identity(it.name.c_str(), &id) != 0 || id.size != l.e.size ||
                id.mtime_ns != l.e.mtime_ns)
                return false;
            std::memcpy(r->root, l.e.root, 24);
            r->size = id.size;
            r->has_id = true;
            r->id = id;
            r->ok = true;
            return true;
        };
    }

    // On the output's thread: what the hash of a listed file makes of its line.
    std::vector<new_file> added;
    bool corrupt_kept = false;
    plan.put = [&](const item& it, const result& r, std::string_view line) {
        if (it.line == 0) {
            new_file f{it.name, r, std::string(line)};
            if (plan.level_block == 0) f.r.level.clear();
            added.push_back(std::move(f));
            return true;
        }
        listed_line& l = lines[it.line - 1];
        const bool matches = std::memcmp(r.root, l.e.root, 24) == 0 && (!l.e.has_size || r.size == l.e.size);
        const bool same_time = !l.e.has_mtime || r.id.mtime_ns == l.e.mtime_ns;
        if (matches && same_time) return true;
        // A line without a time cannot tell an edit from damage: held as
        // damage, so that a changed file is never taken as it is unasked.
        if (!matches && (!l.e.has_mtime || judge_change(false, l.e.mtime_ns, r.id.mtime_ns) == change::corrupt)) {
            say_corrupt(con, l.e.name, l.e.has_mtime, opts.force);
            if (!opts.force) {
                corrupt_kept = true;
                return true;
            }
        }
        l.text = line_text(l.style, plan, l.e.name, r);
        l.what = fate::replaced;
        return true;
    };
    int status = hash_files(run, opts, plan);
    if (run->plan_stuck) return exit_trouble;
    if (corrupt_kept) status = exit_failed;

    // At the end, what the walk did not see: a gone file's line takes the
    // name of the first new file with its root (and size), or --prune drops
    // it. Only lines whose root some new file has are looked up for moves.
    update_counts counts;
    std::string appended;
    std::vector<signed char> gone(lines.size(), -1);  // -1: not looked up yet
    auto gone_at = [&](size_t i) {
        if (gone[i] < 0) gone[i] = is_gone(lines[i].e.name) ? 1 : 0;
        return gone[i] == 1;
    };
    std::unordered_map<std::string, std::vector<size_t>> by_root;
    if (!added.empty()) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].usable && !lines[i].seen && lines[i].what == fate::kept)
                by_root[std::string(reinterpret_cast<const char*>(lines[i].e.root), 24)].push_back(i);
    }
    for (const new_file& f : added) {
        bool moved = false;
        if (const auto found = by_root.find(std::string(reinterpret_cast<const char*>(f.r.root), 24));
            found != by_root.end()) {
            for (const size_t i : found->second) {
                listed_line& l = lines[i];
                if (l.what != fate::kept || (l.e.has_size && l.e.size != f.r.size) || !gone_at(i)) continue;
                l.text = line_text(l.style, plan, f.name, f.r);
                l.what = fate::moved;
                ++counts.moved;
                moved = true;
                break;
            }
        }
        if (moved) continue;
        appended += f.line;
        ++counts.added;
    }
    if (opts.prune) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].seen || lines[i].what != fate::kept || !gone_at(i)) continue;
            lines[i].what = fate::pruned;
            ++counts.pruned;
        }
    }
    for (const listed_line& l : lines) counts.updated += l.what == fate::replaced ? 1 : 0;
    if (counts.added + counts.updated + counts.moved + counts.pruned == 0) {
        whole_abandon(&out);
        return out_finish(con, status);
    }

    // The new list: every record as it was but those rewritten or dropped,
    // then the new lines. The last line keeps its bytes and gains the end
    // its list's lines have when lines follow it.
    std::string text;
    text.reserve(old.size() + appended.size());
    size_t copied = 0;
    for (const listed_line& l : lines) {
        if (l.what == fate::kept) continue;
        text.append(old, copied, l.start - copied);
        if (l.what == fate::pruned) {
            text.append(old, l.start, l.text_start - l.start);  // a first line's BOM stays
        } else {
            text.append(old, l.start, l.text_start - l.start);
            text += l.text;
            text.append(old, l.text_end, l.end - l.text_end);
        }
        copied = l.end;
    }
    text.append(old, copied, std::string::npos);
    if (!appended.empty() && !text.empty() && text.back() != end) {
        if (lf.crlf && text.back() != '\r') text += '\r';
        text += end;
    }
    text += appended;
    whole_write(&out, text);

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
    status = out_finish(con, status);
    // Lines only added, as --update always did, go quietly; rewritten,
    // moved or dropped ones are told.
    if (counts.updated + counts.moved + counts.pruned != 0) say_update_counts(con, list, counts);
    return status;
}

}  // namespace tth::cli
