#include "engine_links.h"

#include <cstring>

namespace tth::cli {

namespace {

link_table::key key_of(const platform::file_id& id) { return {id.device, id.inode}; }

void forget(link_table* t, std::unordered_map<link_table::key, link_table::entry, link_table::key_hash>::iterator at) {
    if (at->second.done) {
        --t->done_count;
        t->level_bytes -= at->second.level.size();
    }
    t->entries.erase(at);
}

// The files done longest ago go while there are too many, or their levels
// hold too much. Records of entries replaced since are passed over, and
// swept out when they outnumber the live ones.
void drop_oldest(link_table* t) {
    while (!t->done_order.empty() && (t->done_count > t->entries_most || t->level_bytes > t->level_bytes_most)) {
        const auto [k, serial] = t->done_order.front();
        t->done_order.pop_front();
        const auto at = t->entries.find(k);
        if (at != t->entries.end() && at->second.done && at->second.serial == serial) forget(t, at);
    }
    if (t->done_order.size() > 2 * t->done_count + 64) {
        std::deque<std::pair<link_table::key, uint64_t>> live;
        for (const auto& record : t->done_order) {
            const auto at = t->entries.find(record.first);
            if (at != t->entries.end() && at->second.done && at->second.serial == record.second)
                live.push_back(record);
        }
        t->done_order.swap(live);
    }
}

}  // namespace

link_join link_join_name(link_table* t, const platform::file_id& id, uint64_t level_ask, uint64_t k, result* out) {
    const link_table::key key = key_of(id);
    auto at = t->entries.find(key);
    if (at != t->entries.end()) {
        link_table::entry& e = at->second;
        const bool same = same_identity(e.id, id);
        if (!e.done) {
            if (!same || e.level_ask != level_ask) return link_join::read_alone;
            t->parked[key].push_back(k);
            return link_join::parked;
        }
        if (same && e.level_ask == level_ask && (level_ask == 0 || e.level_kept)) {
            out->ok = true;
            std::memcpy(out->root, e.root, 24);
            out->size = e.size;
            out->level = e.level;
            out->level_block = e.level_block;
            return link_join::copied;
        }
        // A level of another block: the entry is as good as it was.
        if (same) return link_join::read_alone;
        // The file changed since: this name's read is the one to keep.
        forget(t, at);
    }
    link_table::entry e;
    e.id = id;
    e.level_ask = level_ask;
    e.reader = k;
    t->entries.emplace(key, std::move(e));
    return link_join::read;
}

void link_finish(link_table* t, const platform::file_id& id, uint64_t k, const result& r,
                 std::vector<uint64_t>* waiting) {
    const link_table::key key = key_of(id);
    const auto parked = t->parked.find(key);
    if (parked != t->parked.end()) {
        *waiting = std::move(parked->second);
        t->parked.erase(parked);
    }
    const auto at = t->entries.find(key);
    if (at == t->entries.end() || at->second.done || at->second.reader != k) return;
    if (!r.ok) {
        forget(t, at);
        return;
    }
    link_table::entry& e = at->second;
    e.done = true;
    e.serial = t->next_serial++;
    std::memcpy(e.root, r.root, 24);
    e.size = r.size;
    e.level_block = r.level_block;
    e.level_kept = r.level.size() <= link_level_kept_most;
    if (e.level_kept) e.level = r.level;
    ++t->done_count;
    t->level_bytes += e.level.size();
    t->done_order.emplace_back(key, e.serial);
    drop_oldest(t);
}

void link_copy(const result& from, result* to) {
    to->ok = from.ok;
    std::memcpy(to->root, from.root, 24);
    to->size = from.size;
    to->level = from.level;
    to->level_block = from.level_block;
}

}  // namespace tth::cli
