// Hard links in a run: a file of several names (backup trees made with
// links) is read once, by the first of its names opened, its reader; every
// other name of it takes the reader's result. A name opened while its reader
// is in progress waits for it without holding a worker (it is parked, its
// slot taken); one opened after takes the result at once. A name whose file
// is not the same as the reader's at its open (another size or time), or
// that asks for another level, reads on its own; so do the waiting names of
// a reader that failed: a failure is never shared, each gets a read of its own.
//
// Only files of more than one name enter the table, so a tree without links
// pays one compare a file. The table is the engine's, used under its lock;
// nothing here locks or knows of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "engine.h"
#include "platform.h"

namespace tth::cli {

// What a name of a file of several is to do.
enum class link_join {
    read,        // read it: it is the file's reader (link_finish when done)
    read_alone,  // read it, apart from the table
    copied,      // done: its result is the reader's
    parked,      // wait: link_finish hands it back
};

// Memory: an entry of a file done holds about 230 bytes (160 of its own:
// identity, root, size, the level asked for; the rest the map's node and
// bucket and its record of age) and the level when one was made and it is
// small; so the default cap keeps at most about 230 MiB of entries and
// level_bytes_most of levels. Past either, the files
// done longest ago are dropped: a name whose entry is gone costs one read
// more, never a wrong root.
constexpr size_t link_entries_default = size_t{1} << 20;
constexpr uint64_t link_level_bytes_default = uint64_t{64} << 20;
// A level bigger than this is not kept once its reader is done (a name
// that asks for it later reads on its own).
constexpr size_t link_level_kept_most = 64 * 1024;

struct link_table {
    size_t entries_most = link_entries_default;  // files done kept
    uint64_t level_bytes_most = link_level_bytes_default;

    struct key {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const key&) const = default;
    };
    struct key_hash {
        size_t operator()(const key& k) const { return std::hash<uint64_t>{}(k.device * 0x9e3779b97f4a7c15u ^ k.inode); }
    };
    struct entry {
        platform::file_id id;     // the reader's at its open
        uint64_t level_ask = 0;   // the level its item asked for (item::level_block)
        bool done = false;
        uint64_t reader = 0;      // its slot, while in progress
        uint64_t serial = 0;      // its place in the order files were done
        // Done: the result names take.
        bool level_kept = false;
        uint8_t root[24] = {};
        uint64_t size = 0;
        uint64_t level_block = 0;
        std::vector<uint8_t> level;
    };
    std::unordered_map<key, entry, key_hash> entries;
    // The slots that wait for a reader in progress, by file.
    std::unordered_map<key, std::vector<uint64_t>, key_hash> parked;
    // Files done, the oldest first, with the serial they were done under (an
    // entry replaced since leaves a record that no longer matches).
    std::deque<std::pair<key, uint64_t>> done_order;
    uint64_t next_serial = 0;
    size_t done_count = 0;
    uint64_t level_bytes = 0;
};

// Whether a regular file opened with id may have other names to share with.
inline bool link_worth(const platform::file_id& id) { return id.links > 1; }

// The name of slot k, opened with id and asking for level_ask, meets the
// table: what it is to do. copied: *out has the reader's ok, root, size and
// level (link_copy's part); its identity is left as it was.
link_join link_join_name(link_table* t, const platform::file_id& id, uint64_t level_ask, uint64_t k, result* out);

// Reader k of the file id is done with r: the slots that waited for it are
// put in *waiting. With r.ok they take r (link_copy) and the file stays in
// the table for names to come; else the file leaves it and each of them
// reads on its own.
void link_finish(link_table* t, const platform::file_id& id, uint64_t k, const result& r,
                 std::vector<uint64_t>* waiting);

// What a name takes of its reader's result: ok, root, size, level and its
// block. Its identity, time and flags stay its own.
void link_copy(const result& from, result* to);

}  // namespace tth::cli
