// Check mode: read each list a line at a time, hash what its lines name as
// they come, decide each outcome here and report it as coreutils does (or as
// JSON records). Writes no file.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <set>
#include <unordered_set>
#include <utility>

#include "base32.h"
#include "bytes.h"
#include "modes.h"
#include "names.h"
#include "outcome.h"
#include "platform.h"
#include "repair.h"
#include "system.h"
#include "thex_level.h"

namespace tth::cli {

namespace {

struct list_counts : check_counts {
    size_t entries = 0;
    size_t verified = 0;
    size_t held = 0;  // missing, told once --unlisted has looked for them
};

// The names the lists give, for --unlisted: by their lexical form, and by
// identity where that differs (an absolute name, a link): the identities of
// files checked come from their open; the others are looked up only once a
// walked name matches no lexical form.
struct listed_names {
    std::unordered_set<std::string> lexical;
    std::vector<std::string> unknown;  // names whose identity is not looked up yet
    std::set<std::pair<uint64_t, uint64_t>> ids;
};

void note_listed(listed_names* listed, const options& opts, const item& it, const result* r) {
    if (opts.unlisted.empty()) return;
    listed->lexical.insert(lexical_name(it.name, opts.format.backslash_separates));
    if (r != nullptr && r->has_id) listed->ids.insert({r->id.device, r->id.inode});
    else if (it.kind == item_kind::file && !it.bad_name) listed->unknown.push_back(it.name);
}

bool listed_by_identity(listed_names* listed, const platform::file_id& id) {
    for (const std::string& name : listed->unknown) {
        platform::file_id known;
        if (platform::path_identity(name.c_str(), &known) == 0) listed->ids.insert({known.device, known.inode});
    }
    listed->unknown.clear();
    return listed->ids.count({id.device, id.inode}) != 0;
}

// A listed file that is gone, with a size to find it by under another name:
// told once the unlisted files have been looked at. diag_text: the error
// told on stderr in its place, when it was read for.
struct held_entry {
    outcome o;
    std::string diag_text;
    bool found = false;
};

// What check mode found beyond each list's own lines: the files of
// --unlisted, the listed files gone, the moves between them.
struct check_state {
    listed_names listed;
    std::vector<held_entry> held;
    check_counts counts;
};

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

// Where a file that does not match its listed leaves differs: the blocks
// that differ joined into runs of bytes. A block the file no longer reaches
// differs; bytes past the listed size are told by the size alone. details
// keeps each block that differs.
void locate(const item& it, const result& r, bool details, outcome* o) {
    o->located = true;
    if (it.size == 0) return;  // no listed byte to differ
    const uint64_t count = it.level.empty() ? 1 : it.level.size() / 24;
    const uint64_t block = count == 1 ? it.size : it.level_block;
    const uint64_t have = r.level.size() / 24;
    auto last_byte = [&](uint64_t j) { return std::min((j + 1) * block, it.size) - 1; };
    o->blocks = count;
    uint64_t run_start = UINT64_MAX;
    for (uint64_t j = 0; j <= count; ++j) {
        bool bad = false;
        if (j < count) {
            bad = count == 1 || j >= have || std::memcmp(r.level.data() + j * 24, it.level.data() + j * 24, 24) != 0;
        }
        if (bad) {
            ++o->blocks_differ;
            if (run_start == UINT64_MAX) run_start = j;
            if (details && count > 1) {
                block_detail d;
                d.index = j;
                d.bytes = {j * block, last_byte(j)};
                std::memcpy(d.expected, it.level.data() + j * 24, 24);
                d.has_computed = j < have;
                if (d.has_computed) std::memcpy(d.computed, r.level.data() + j * 24, 24);
                o->details.push_back(d);
            }
        } else if (run_start != UINT64_MAX) {
            o->ranges.push_back({run_start * block, last_byte(j - 1)});
            run_start = UINT64_MAX;
        }
    }
}

outcome listed_outcome(const item& it) {
    outcome o;
    o.name = it.name;
    o.has_expected = true;
    std::memcpy(o.expected, it.root, 24);
    o.has_listed_size = it.has_size;
    o.listed_size = it.size;
    return o;
}

// The one place a checked line's outcome is decided. The line's leaves
// first: too many or too few for its size, or not folding to its root, the
// line is damaged, whatever the file holds. A file whose bytes differ is
// judged by its time where the line has one.
outcome judge(const item& it, const result& r, bool details) {
    outcome o = listed_outcome(it);
    auto computed = [&] {
        o.has_root = true;
        std::memcpy(o.root, r.root, 24);
        o.size = r.size;
    };
    if (it.kind == item_kind::leaves_misfit) {
        o.what = status::failed;
        o.why = reason::leaves_misfit;
        if (r.ok) computed();
        return o;
    }
    if (it.kind == item_kind::bad_tree || !tree_holds(it, r)) {
        o.what = status::failed;
        o.why = reason::tree;
        if (r.ok && it.kind != item_kind::bad_tree) computed();
        return o;
    }
    if (!r.ok) {
        o.what = status::unreadable;
        o.why = r.changed                                  ? reason::changed_while_read
                : platform::error_is_missing(r.os_error) ? reason::missing
                                                         : reason::error;
        o.error = failure_text(r);
        return o;
    }
    computed();
    const bool root_ok = std::memcmp(r.root, it.root, 24) == 0;
    const bool size_ok = !it.has_size || it.size == r.size;
    if (root_ok && size_ok) return o;
    o.what = status::failed;
    if (root_ok) {
        o.why = reason::size;
        return o;
    }
    o.why = reason::root;
    if (it.has_mtime && r.has_id)
        o.why = judge_change(false, it.mtime_ns, r.id.mtime_ns) == change::corrupt ? reason::corrupt : reason::modified;
    if (it.has_leaves) locate(it, r, details, &o);
    return o;
}

void count(check_counts* c, const outcome& o) {
    switch (o.what) {
    case status::ok:
    case status::hashed: break;
    case status::missing: ++c->missing; break;
    case status::unlisted: ++c->unlisted; break;
    case status::moved: ++c->moved; break;
    case status::repaired: ++c->repaired; break;
    case status::unreadable: ++c->unreadable; break;
    case status::failed:
        switch (o.why) {
        case reason::corrupt: ++c->corrupt; break;
        case reason::modified: ++c->modified; break;
        case reason::size: ++c->size_mismatched; break;
        case reason::tree: ++c->bad_trees; break;
        case reason::leaves_misfit: ++c->leaves_misfits; break;
        default: ++c->mismatched; break;
        }
        break;
    }
}

bool failing(const check_counts& c) {
    return c.unreadable > 0 || c.mismatched > 0 || c.size_mismatched > 0 || c.bad_trees > 0 || c.leaves_misfits > 0 ||
           c.corrupt > 0 || c.modified > 0 || c.missing > 0 || c.unlisted > 0 || c.moved > 0;
}

// An outcome on stdout as the options ask: a JSON record (every one), or
// the report's words (OK lines not with --quiet); nothing with --status.
bool emit(console* con, const options& opts, const outcome& o) {
    if (opts.status) return true;
    if (opts.json) return out_write(con, outcome_json(o));
    if (o.what == status::ok && opts.quiet) return true;
    return out_write(con, report_text(o, con->out_tty, opts.format.backslash_separates, opts.verbose));
}

// A listed file that is gone: held while --unlisted may find it moved
// (it needs a size to be looked for by), else told now.
bool hold(const options& opts, const item& it, outcome o, std::string diag_text, check_state* state) {
    if (opts.unlisted.empty() || !it.has_size) return false;
    state->held.push_back({std::move(o), std::move(diag_text)});
    return true;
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
int check_missing(run_context* run, const options& opts, const std::string& list, check_state* state) {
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
        note_listed(&state->listed, opts, it, nullptr);
        if (it.kind == item_kind::standard_input) continue;
        std::error_code ec;
        static_cast<void>(std::filesystem::status(system_path(it.name), ec));
        if (ec != std::errc::no_such_file_or_directory) continue;
        outcome o = listed_outcome(it);
        o.what = status::missing;
        if (hold(opts, it, o, {}, state)) {
            ++counts.held;
            continue;
        }
        count(&counts, o);
        if (!emit(con, opts, o)) return exit_trouble;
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
// the run writes, which is told. A file of the size of a listed file that is
// gone is kept aside in candidates, to be read for a move.
int check_unlisted(run_context* run, const options& opts, const std::string& dir, const std::vector<known_file>& lists,
                   const std::unordered_multiset<uint64_t>& held_sizes, check_state* state,
                   std::vector<item>* candidates) {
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
    int status = exit_ok;
    std::vector<std::string> left_out;
    item it;
    while (walk_next(walk.get(), &it)) {
        if (it.kind == item_kind::diagnostic || it.kind == item_kind::warning) {
            diag(con, it.name, it.text);
            if (it.kind == item_kind::diagnostic) status = exit_failed;
            continue;
        }
        if (!in_shard(opts.shard, it.name) ||
            state->listed.lexical.count(lexical_name(it.name, opts.format.backslash_separates)) != 0 ||
            item_is_among(it, lists))
            continue;
        if (item_is_among(it, run->written)) {
            if (std::find(left_out.begin(), left_out.end(), it.name) == left_out.end()) left_out.push_back(it.name);
            continue;
        }
        platform::file_id id;
        const bool known = !it.bad_name && platform::path_identity(it.name.c_str(), &id) == 0;
        if (known && listed_by_identity(&state->listed, id)) continue;
        if (known && held_sizes.count(id.size) != 0) {
            candidates->push_back(it);
            continue;
        }
        outcome o;
        o.name = it.name;
        o.what = status::unlisted;
        count(&state->counts, o);
        if (!emit(con, opts, o)) return exit_trouble;
    }
    for (const std::string& name : left_out) say_left_out(con, name);
    say_links_not_followed(con, walk_links_not_followed(walk.get()));
    return status;
}

// The candidates read: one whose root and size are those of a listed file
// that is gone is that file, moved; the rest are unlisted. Then the listed
// files still gone are told.
int find_moves(run_context* run, const options& opts, std::vector<item> candidates, check_state* state) {
    console* con = run->con;
    // The plan's own, as every plan's is (engine_run).
    const auto left = std::make_shared<std::vector<item>>(std::move(candidates));
    run_engine(run,
               [left, at = size_t{0}](item* out) mutable {
                   if (at == left->size()) return false;
                   *out = (*left)[at++];
                   return true;
               },
               [&](const item& it, const result& r) {
                   outcome o;
                   o.name = it.name;
                   o.what = status::unlisted;
                   if (!r.ok) diag(con, it.name, failure_text(r));
                   for (held_entry& h : state->held) {
                       if (!r.ok || h.found || h.o.listed_size != r.size || std::memcmp(h.o.expected, r.root, 24) != 0)
                           continue;
                       h.found = true;
                       o = h.o;
                       o.what = status::moved;
                       o.why = reason::none;
                       o.error.clear();
                       o.to = it.name;
                       o.has_root = true;
                       std::memcpy(o.root, r.root, 24);
                       o.size = r.size;
                       break;
                   }
                   count(&state->counts, o);
                   return emit(con, opts, o);
               });
    if (con->write_error != 0) return exit_trouble;
    for (const held_entry& h : state->held) {
        if (h.found) continue;
        if (!h.diag_text.empty()) diag(con, h.o.name, h.diag_text);
        count(&state->counts, h.o);
        if (!emit(con, opts, h.o)) return exit_trouble;
    }
    return exit_ok;
}

// What a list's plan reads, its own: a plan left stuck in a read of the
// list outlives the run.
struct list_plan {
    std::shared_ptr<list_state> lines;
    shard_choice shard;
    size_t others = 0;  // lines of other shards
};

int check_list(run_context* run, const options& opts, const std::string& list, check_state* state) {
    console* con = run->con;
    const auto plan = std::make_shared<list_plan>();
    plan->lines = list_open(list, run->progress);
    plan->shard = opts.shard;
    const list_state* lines = plan->lines.get();
    list_counts counts;
    const bool details = opts.verbose && !opts.json;

    run_engine(run, [plan](item* out) { return next_in_shard(plan->lines.get(), plan->shard, out, &plan->others); },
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
                   note_listed(&state->listed, opts, it, &r);
                   outcome o = judge(it, r, details);
                   repair_file(con, opts.repair_from, it, r, &o);
                   if (o.what == status::unreadable) {
                       if (o.why == reason::missing && opts.ignore_missing) return true;
                       if (o.why == reason::missing && hold(opts, it, o, o.error, state)) {
                           ++counts.held;
                           return true;
                       }
                       diag(con, it.name, o.error);
                   } else if (o.why != reason::tree && o.why != reason::leaves_misfit) {
                       ++counts.verified;
                   }
                   count(&counts, o);
                   return emit(con, opts, o);
               },
               [plan] { return list_ready(plan->lines.get()); });
    if (con->write_error != 0) return exit_trouble;

    const size_t others = plan->others;
    const bool readable = list_readable(lines);
    if (counts.entries == 0) {
        // A list whose lines are all other shards' has nothing for this one.
        if (readable && others > 0) {
            if (!opts.status && counts.bad > 0) say_counts(con, counts);
            return counts.bad > 0 && opts.strict ? exit_failed : exit_ok;
        }
        // Nothing to report on; a list that could not be read has said why.
        if (readable) say_no_lines(con, list);
        return exit_failed;
    }
    int status = failing(counts) || !readable ? exit_failed : exit_ok;
    if (opts.strict && counts.bad > 0) status = exit_failed;
    const bool report = !opts.status;
    if (report) say_counts(con, counts);
    if (counts.verified == 0 && counts.unreadable == 0 && counts.held == 0) {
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
    check_state state;
    // A directory of copies that is not there would pass every damaged file over.
    for (const std::string& dir : opts.repair_from) {
        std::error_code ec;
        const bool is_dir = name_usable(dir) && std::filesystem::is_directory(system_path(dir), ec);
        if (!is_dir) {
            if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
            diag(run->con, dir, fs_error_text(ec));
            return out_finish(run->con, exit_trouble);
        }
    }
    for (const std::string& list : lists) {
        const int s = opts.missing ? check_missing(run, opts, list, &state) : check_list(run, opts, list, &state);
        if (s == exit_trouble) return out_finish(run->con, exit_trouble);
        if (s != exit_ok) status = exit_failed;
    }
    if (opts.unlisted.empty()) return out_finish(run->con, status);
    std::vector<known_file> list_files;
    for (const std::string& list : lists) {
        if (list == "-") add_known_fd(&list_files, 0);
        else add_known_file(&list_files, list);
    }
    // Sizes first: only a file of a gone one's size is read.
    std::unordered_multiset<uint64_t> held_sizes;
    for (const held_entry& h : state.held) held_sizes.insert(h.o.listed_size);
    std::vector<item> candidates;
    for (const std::string& dir : opts.unlisted) {
        const int s = check_unlisted(run, opts, dir, list_files, held_sizes, &state, &candidates);
        if (s == exit_trouble) return out_finish(run->con, exit_trouble);
        if (s != exit_ok) status = exit_failed;
    }
    if (find_moves(run, opts, std::move(candidates), &state) == exit_trouble) return out_finish(run->con, exit_trouble);
    if (!opts.status) say_counts(run->con, state.counts);
    if (failing(state.counts)) status = exit_failed;
    return out_finish(run->con, status);
}

}  // namespace tth::cli
