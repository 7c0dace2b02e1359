// Check mode: read each list a line at a time, hash what its lines name as
// they come, report as coreutils does. Writes no file.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>

#include "base32.h"
#include "bytes.h"
#include "modes.h"
#include "platform.h"
#include "system.h"
#include "thex_level.h"

namespace tth::cli {

namespace {

struct list_counts : check_counts {
    size_t entries = 0;
    size_t verified = 0;
};

std::string root_text(const uint8_t root[24]) {
    char text[40];
    uint8tobase32(root, 24, text);
    return text;
}

// Whether the listed leaves belong to the listed root. A file that matches
// the root tells at the cost of a compare: its own level, which folds to
// that root, must be the listed one. Otherwise (also when it could not be
// read) the leaves are folded.
bool tree_holds(const item& it, const result& r) {
    if (it.level.empty()) return true;
    if (std::memcmp(r.root, it.root, 24) == 0) return r.level == it.level;
    uint64_t folded[3];
    if (thex_level_root(it.level.data(), it.level.size() / 24, folded) != 0) return false;
    uint8_t bytes[24];
    hash_to_bytes(folded, bytes);
    return std::memcmp(bytes, it.root, 24) == 0;
}

std::string bytes_text(uint64_t first, uint64_t last) { return std::to_string(first) + "-" + std::to_string(last); }

// Where a file that does not match its listed leaves differs: ", 3 of 16
// blocks differ: bytes A-B, C-D" after what its size says, the blocks that
// differ joined into runs of bytes. A block the file no longer reaches
// differs; bytes past the listed size are told by the size alone. verbose
// adds a line for each block that differs.
std::string damage_text(const item& it, const result& r, bool verbose, std::string* lines) {
    std::string text;
    if (r.size != it.size) {
        text += r.size < it.size ? ", shorter" : ", longer";
        text += " than listed (" + std::to_string(r.size) + " of " + std::to_string(it.size) + " bytes)";
    }
    if (it.size == 0) return text;  // no listed byte to differ
    const uint64_t count = it.level.empty() ? 1 : it.level.size() / 24;
    const uint64_t block = count == 1 ? it.size : it.level_block;
    const uint64_t have = r.level.size() / 24;
    auto last_byte = [&](uint64_t j) { return std::min((j + 1) * block, it.size) - 1; };
    uint64_t differ = 0;
    uint64_t run_start = UINT64_MAX;
    std::string runs;
    for (uint64_t j = 0; j <= count; ++j) {
        bool bad = false;
        if (j < count) {
            bad = count == 1 || j >= have || std::memcmp(r.level.data() + j * 24, it.level.data() + j * 24, 24) != 0;
        }
        if (bad) {
            ++differ;
            if (run_start == UINT64_MAX) run_start = j;
            if (verbose && count > 1) {
                *lines += "  block " + std::to_string(j) + ", bytes " + bytes_text(j * block, last_byte(j)) +
                          ": expected " + root_text(it.level.data() + j * 24) + ", " +
                          (j < have ? "computed " + root_text(r.level.data() + j * 24) : std::string("missing")) +
                          "\n";
            }
        } else if (run_start != UINT64_MAX) {
            if (!runs.empty()) runs += ", ";
            runs += bytes_text(run_start * block, last_byte(j - 1));
            run_start = UINT64_MAX;
        }
    }
    if (differ == 0) return text + ", no listed block differs";
    text += ", " + std::to_string(differ) + " of " + std::to_string(count) + (count == 1 ? " block differs" : " blocks differ");
    return text + ": bytes " + runs;
}

// The next line of the list that falls in the shard. Lines that name files
// of other shards are passed over (counted in *others, for a list that has
// lines but none of this shard's); bad lines and what is told of the list
// itself go to every shard.
bool next_in_shard(list_state* lines, const shard_choice& shard, item* out, size_t* others) {
    while (list_next(lines, out)) {
        if (out->kind == item_kind::bad_line || out->kind == item_kind::diagnostic || in_shard(shard, out->name))
            return true;
        ++*others;
    }
    return false;
}

// --missing: each listed name looked up, nothing read.
int check_missing(run_context* run, const options& opts, const std::string& list, std::unordered_set<std::string>* listed) {
    console* con = run->con;
    const auto lines = list_open(list, false);
    list_counts counts;
    size_t others = 0;
    item it;
    while (next_in_shard(lines.get(), opts.shard, &it, &others)) {
        if (it.kind == item_kind::bad_line) {
            ++counts.bad;
            if (opts.warn && !opts.status) say_bad_line(con, list, it.line);
            continue;
        }
        if (it.kind == item_kind::diagnostic) {
            diag(con, it.name, it.text);
            continue;
        }
        ++counts.entries;
        listed->insert(it.name);
        if (it.kind == item_kind::standard_input) continue;
        std::error_code ec;
        static_cast<void>(std::filesystem::status(system_path(it.name), ec));
        if (ec != std::errc::no_such_file_or_directory) continue;
        ++counts.missing;
        if (!opts.status && !out_write(con, report_line(shown_name(it.name, con->out_tty, true, opts.format.backslash_separates), verdict::missing)))
            return exit_trouble;
    }
    const bool readable = list_readable(lines.get());
    if (counts.entries == 0) {
        // A list whose lines are all other shards' has nothing for this one.
        if (readable && others > 0) {
            if (!opts.status && counts.bad > 0) say_counts(con, counts);
            return counts.bad > 0 && opts.strict ? exit_failed : exit_ok;
        }
        if (readable) say_no_lines(con, list);
        return exit_failed;
    }
    if (!opts.status) say_counts(con, counts);
    return counts.missing > 0 || !readable || (opts.strict && counts.bad > 0) ? exit_failed : exit_ok;
}

// --unlisted: the files of dir, walked as -r walks, that no list names. The
// lists checked are the list, not the collection: never unlisted; nor what
// the run writes, which is told.
int check_unlisted(run_context* run, const options& opts, const std::string& dir,
                   const std::unordered_set<std::string>& listed, const std::vector<known_file>& lists) {
    console* con = run->con;
    // A tree that cannot be looked at has no file to call unlisted: it is
    // told as a FILE that is not there is.
    std::error_code ec;
    if (dir != "-" && name_usable(dir)) {
        static_cast<void>(std::filesystem::status(system_path(dir), ec));
        if (ec) {
            diag(con, dir, fs_error_text(ec));
            return exit_failed;
        }
    }
    walk_options w = walk_options_of(opts, false);
    w.recursive = true;
    w.files0_from.clear();
    const auto walk = walk_start({dir}, w);
    check_counts counts;
    int status = exit_ok;
    std::vector<std::string> left_out;
    item it;
    while (walk_next(walk.get(), &it)) {
        if (it.kind == item_kind::diagnostic || it.kind == item_kind::warning) {
            diag(con, it.name, it.text);
            if (it.kind == item_kind::diagnostic) status = exit_failed;
            continue;
        }
        if (!in_shard(opts.shard, it.name) || listed.count(it.name) != 0 || item_is_among(it, lists)) continue;
        if (item_is_among(it, run->written)) {
            if (std::find(left_out.begin(), left_out.end(), it.name) == left_out.end()) left_out.push_back(it.name);
            continue;
        }
        ++counts.unlisted;
        if (!opts.status && !out_write(con, report_line(shown_name(it.name, con->out_tty, true, opts.format.backslash_separates), verdict::unlisted)))
            return exit_trouble;
    }
    for (const std::string& name : left_out) say_left_out(con, name);
    say_links_not_followed(con, walk_links_not_followed(walk.get()));
    if (!opts.status) say_counts(con, counts);
    return counts.unlisted > 0 ? exit_failed : status;
}

int check_list(run_context* run, const options& opts, const std::string& list,
               std::unordered_set<std::string>* listed) {
    console* con = run->con;
    const auto lines = list_open(list, run->settings.progress);
    list_counts counts;
    size_t others = 0;
    const bool report = !opts.status;

    engine_run(run->workers, con, run->settings, run->sources,
               [&](item* out) { return next_in_shard(lines.get(), opts.shard, out, &others); },
               [&](const item& it, const result& r) {
                   switch (it.kind) {
                   case item_kind::bad_line:
                       ++counts.bad;
                       if (opts.warn && !opts.status) say_bad_line(con, list, it.line);
                       return true;
                   case item_kind::diagnostic: diag(con, it.name, it.text); return true;
                   default: break;
                   }
                   ++counts.entries;
                   if (!opts.unlisted.empty()) listed->insert(it.name);
                   const std::string name = shown_name(it.name, con->out_tty, true, opts.format.backslash_separates);
                   std::string out;
                   std::string blocks;
                   // The line's leaves first: too many or too few for its size,
                   // or not folding to its root, the line is damaged, whatever
                   // the file holds.
                   if (it.kind == item_kind::leaves_misfit) {
                       ++counts.leaves_misfits;
                       if (report) out = report_line(name, verdict::leaves_misfit);
                   } else if (it.kind == item_kind::bad_tree || !tree_holds(it, r)) {
                       ++counts.bad_trees;
                       if (report) out = report_line(name, verdict::bad_tree);
                   } else if (!r.ok) {
                       if (opts.ignore_missing && !r.changed && platform::error_is_missing(r.os_error)) return true;
                       diag(con, it.name, failure_text(r));
                       ++counts.unreadable;
                       if (report) out = report_line(name, verdict::unreadable);
                   } else {
                       ++counts.verified;
                       const bool root_ok = std::memcmp(r.root, it.root, 24) == 0;
                       const bool size_ok = !it.has_size || it.size == r.size;
                       if (!root_ok) ++counts.mismatched;
                       else if (!size_ok) ++counts.size_mismatched;
                       if (report && (!root_ok || !size_ok || !opts.quiet))
                           out = report_line(name, !root_ok  ? verdict::failed
                                                   : !size_ok ? verdict::size_differs
                                                              : verdict::ok);
                       // With leaves, the blocks that differ are told on the line.
                       if (!out.empty() && !root_ok && it.has_leaves) {
                           out.pop_back();
                           out += damage_text(it, r, opts.verbose, &blocks) + "\n";
                       }
                   }
                   if (!out.empty() && opts.verbose) {
                       out += "  expected " + root_text(it.root);
                       if (it.has_size) out += " size " + std::to_string(it.size);
                       out += "\n";
                       if (r.ok && it.kind != item_kind::bad_tree) {
                           out += "  computed " + root_text(r.root);
                           if (it.has_size) out += " size " + std::to_string(r.size);
                           out += "\n";
                       }
                       out += blocks;
                   }
                   return out.empty() || out_write(con, out);
               },
               [&] { return list_ready(lines.get()); });
    if (con->write_error != 0) return exit_trouble;

    const bool readable = list_readable(lines.get());
    if (counts.entries == 0) {
        // A list whose lines are all other shards' has nothing for this one.
        if (readable && others > 0) {
            if (report && counts.bad > 0) say_counts(con, counts);
            return counts.bad > 0 && opts.strict ? exit_failed : exit_ok;
        }
        // Nothing to report on; a list that could not be read has said why.
        if (readable) say_no_lines(con, list);
        return exit_failed;
    }
    int status = exit_ok;
    if (counts.unreadable > 0 || counts.mismatched > 0 || counts.size_mismatched > 0 || counts.bad_trees > 0 ||
        counts.leaves_misfits > 0 || !readable)
        status = exit_failed;
    if (opts.strict && counts.bad > 0) status = exit_failed;
    if (report) say_counts(con, counts);
    if (counts.verified == 0 && counts.unreadable == 0) {
        // As coreutils: --status silences this one, not the one above.
        if (report) say_nothing_verified(con, list);
        status = exit_failed;
    }
    return status;
}

}  // namespace

int check_mode(run_context* run, const options& opts) {
    std::vector<std::string> lists = opts.operands;
    if (lists.empty()) lists.emplace_back("-");
    int status = exit_ok;
    std::unordered_set<std::string> listed;
    for (const std::string& list : lists) {
        const int s = opts.missing ? check_missing(run, opts, list, &listed) : check_list(run, opts, list, &listed);
        if (s == exit_trouble) return out_finish(run->con, exit_trouble);
        if (s != exit_ok) status = exit_failed;
    }
    std::vector<known_file> list_files;
    if (!opts.unlisted.empty()) {
        for (const std::string& list : lists) {
            if (list == "-") add_known_fd(&list_files, 0);
            else add_known_file(&list_files, list);
        }
    }
    for (const std::string& dir : opts.unlisted) {
        const int s = check_unlisted(run, opts, dir, listed, list_files);
        if (s == exit_trouble) return out_finish(run->con, exit_trouble);
        if (s != exit_ok) status = exit_failed;
    }
    return out_finish(run->con, status);
}

}  // namespace tth::cli
