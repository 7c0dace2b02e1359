// Hash mode: walk the operands, write one record per file in their order.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bytes.h"
#include "modes.h"
#include "outcome.h"
#include "platform.h"
#include "thex_level.h"

namespace tth::cli {

walk_options walk_options_of(const options& opts, bool sizes) {
    walk_options w;
    w.recursive = opts.recursive;
    w.sizes = sizes;
    w.follow = opts.follow;
    w.excludes = opts.excludes;
    w.max_depth = opts.max_depth;
    w.special = opts.special;
    w.files0_from = opts.files0_from;
    return w;
}

bool run_engine(run_context* run, const std::function<bool(item*)>& next,
                const std::function<bool(const item&, const result&)>& deliver,
                const std::function<bool()>& next_ready, const std::function<bool(const item&, result*)>& known) {
    const run_end end = engine_run(run->workers, run->con, run->settings, run->sources, next, deliver, next_ready, known);
    if (end == run_end::output_failed_plan_stuck) run->plan_stuck = true;
    return end == run_end::complete;
}

namespace {

// Held while the plan runs a skip given by the caller.
struct skip_gate {
    std::mutex m;
    bool closed = false;  // the run ended stuck: the caller's state may be gone
};

// A level at block folded into the level at a bigger block (powers of two):
// each group of its blocks is one block there.
std::vector<uint8_t> coarser(const std::vector<uint8_t>& level, uint64_t block, uint64_t to) {
    const uint64_t group = to / block;
    const uint64_t count = level.size() / 24;
    std::vector<uint8_t> out;
    for (uint64_t at = 0; at < count; at += group) {
        uint64_t root[3];
        thex_level_root(level.data() + at * 24, std::min(group, count - at), root);
        out.resize(out.size() + 24);
        hash_to_bytes(root, out.data() + out.size() - 24);
    }
    return out;
}

uint64_t blocks_of(uint64_t size, uint64_t block) { return size == 0 ? 1 : (size - 1) / block + 1; }

// The level at want (0: none; level_dc) from a cache entry of a file of
// size bytes: true, or false when the entry cannot give it.
bool level_from_cache(const cached_hash& h, uint64_t size, uint64_t want, std::vector<uint8_t>* out) {
    if (want == 0) return true;
    const uint64_t dc = thex_dc_blocksize(size);
    if (h.dc_level.empty() || h.dc_level.size() / 24 != blocks_of(size, dc)) return false;
    if (want == level_dc || want == dc) {
        *out = h.dc_level;
        return true;
    }
    if (want < dc) return false;  // finer than what is kept: read again
    *out = coarser(h.dc_level, dc, want);
    return true;
}

// The DC level of a result, from the level it was computed at, or empty.
std::vector<uint8_t> dc_level_of(const result& r) {
    const uint64_t dc = thex_dc_blocksize(r.size);
    if (r.level.empty() || r.level_block == 0 || r.level_block > dc) return {};
    return r.level_block == dc ? r.level : coarser(r.level, r.level_block, dc);
}

// A file changed within two seconds may change again without a new time
// (FAT counts in seconds of two): not kept.
bool recent(int64_t mtime_ns) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return now - mtime_ns < int64_t{2'000'000'000};
}

// On a worker: the root of a file the cache knows, without reading it.
bool look_up(hash_cache* cache, uint64_t level_block, const item& it, result* r) {
    platform::file_id id;
    cached_hash h;
    if (it.bad_name || platform::path_identity(it.name.c_str(), &id) != 0 || !cache_find(cache, cache_identity(id), &h))
        return false;
    std::vector<uint8_t> level;
    if (!level_from_cache(h, id.size, level_block, &level)) return false;
    std::memcpy(r->root, h.root, 24);
    r->size = id.size;
    r->has_id = true;
    r->id = id;
    r->ok = true;
    r->level = std::move(level);
    return true;
}

// On the output's thread: a result kept, when the file is still the one
// that was opened, under the key a lookup of it takes.
void keep(hash_cache* cache, const item& it, const result& r) {
    if (!r.has_id || r.size != r.id.size) return;
    const file_identity key = cache_identity(r.id);
    platform::file_id now;
    if (recent(key.mtime_ns) || (key.ctime_ns != 0 && recent(key.ctime_ns)) ||
        platform::path_identity(it.name.c_str(), &now) != 0 || !same_identity(now, r.id))
        return;
    cached_hash h;
    std::memcpy(h.root, r.root, 24);
    h.dc_level = dc_level_of(r);
    cache_store(cache, key, h);
}

// Hash mode's plan: the walk's files of the shard that skip passes on, each
// to be read for the level at level_block. It holds what it reads (the
// walk, copies of the rest), as a plan that a stuck end leaves running
// must; skip reaches its caller's state, so it runs behind gate, which a
// stuck end closes.
std::function<bool(item*)> walk_plan(std::shared_ptr<walk_state> walk, std::shared_ptr<skip_gate> gate,
                                     const shard_choice& shard, std::function<bool(item*)> skip,
                                     uint64_t level_block) {
    return [walk, gate, shard, skip, level_block](item* out) {
        for (;;) {
            if (!walk_next(walk.get(), out)) return false;
            // --shard takes files by name; what the walk tells goes to every part.
            const bool named = out->kind == item_kind::file || out->kind == item_kind::standard_input;
            if (named && !in_shard(shard, out->name)) continue;
            if (out->kind == item_kind::file && skip) {
                std::lock_guard<std::mutex> guard(gate->m);
                if (gate->closed) return false;
                if (skip(out)) continue;
            }
            // With a cache, each file's DC level is kept beside its root.
            out->level_block = level_block;
            return true;
        }
    };
}

}  // namespace

int hash_files(run_context* run, const options& opts, const hash_plan& plan) {
    console* con = run->con;
    std::vector<std::string> operands = opts.operands;
    if (operands.empty() && opts.files0_from.empty()) operands.emplace_back("-");
    const auto walk = walk_start(operands, walk_options_of(opts, run->progress));
    const char end = plan.format.zero ? '\0' : '\n';

    int status = exit_ok;
    std::vector<std::string> left_out;  // on the output's thread
    const auto gate = std::make_shared<skip_gate>();
    const uint64_t level_block = plan.level_block != 0 || run->cache == nullptr ? plan.level_block : level_dc;
    const auto next = walk_plan(walk, gate, opts.shard, plan.skip, level_block);
    std::function<bool(const item&, result*)> known;
    if (run->cache != nullptr || plan.known)
        known = [&](const item& it, result* r) {
            return (plan.known && plan.known(it, r)) ||
                   (run->cache != nullptr && look_up(run->cache, plan.level_block, it, r));
        };
    run_engine(run, next,
               [&](const item& it, const result& r) {
                   if (it.kind == item_kind::diagnostic || it.kind == item_kind::warning) {
                       diag(con, it.name, it.text);
                       if (it.kind == item_kind::diagnostic) status = exit_failed;
                       return true;
                   }
                   // What the run writes is told by the identity taken at the
                   // open: a read of it costs less than a stat of every entry.
                   if (r.has_id && is_among(r.id, run->written)) {
                       if (std::find(left_out.begin(), left_out.end(), it.name) == left_out.end())
                           left_out.push_back(it.name);
                       return true;
                   }
                   if (!r.ok) {
                       diag(con, it.name, failure_text(r));
                       status = exit_failed;
                       return true;
                   }
                   if (run->cache != nullptr && it.kind == item_kind::file && !r.known) keep(run->cache, it, r);
                   if (plan.json) {
                       outcome o;
                       o.name = it.name;
                       o.what = status::hashed;
                       o.has_root = true;
                       std::memcpy(o.root, r.root, 24);
                       o.size = r.size;
                       return plan.write(outcome_json(o));
                   }
                   const std::vector<uint8_t>& level = r.level;
                   if (opts.leaves_raw) {
                       return plan.write(
                           std::string_view(reinterpret_cast<const char*>(level.data()), level.size()));
                   }
                   const bool leaves = plan.level_block != 0;
                   const bool is_stdin = it.kind == item_kind::standard_input;
                   // The time of the identity the root was read (or kept in the cache) by.
                   const platform::file_id& id = r.id;
                   const bool timed = plan.mtime && !is_stdin && r.has_id;
                   if (plan.mtime && !is_stdin && !timed) {
                       diag(con, it.name, "modification time unknown");
                       status = exit_failed;
                       return true;
                   }
                   std::string out = format_line(plan.format, r.root, it.name, r.size, is_stdin,
                                                 leaves ? level.data() : nullptr, leaves ? level.size() / 24 : 0,
                                                 timed, id.mtime_ns);
                   out += end;
                   return plan.put ? plan.put(it, r, out) : plan.write(out);
               },
               [walk] { return walk_ready(walk.get()); }, known);
    if (run->plan_stuck) {
        std::lock_guard<std::mutex> guard(gate->m);
        gate->closed = true;
        return exit_trouble;
    }
    for (const std::string& name : left_out) say_left_out(con, name);
    say_links_not_followed(con, walk_links_not_followed(walk.get()));
    if (run->cache != nullptr) {
        const std::string warning = cache_take_warning(run->cache);
        if (!warning.empty()) message(con, "WARNING: " + warning);
    }
    return status;
}

int hash_mode(run_context* run, const options& opts) {
    hash_plan plan;
    plan.format = opts.format;
    plan.level_block = opts.leaves ? opts.leaves_block : 0;
    plan.mtime = opts.mtime;
    plan.json = opts.json;
    plan.write = [run](std::string_view bytes) { return out_write(run->con, bytes); };
    return out_finish(run->con, hash_files(run, opts, plan));
}

}  // namespace tth::cli
