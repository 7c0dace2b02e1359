// The hash cache: what a run computed, kept by file identity so that a
// later run skips the files it has seen, renamed or moved ones on the same
// file system too. An entry is believed only while the file's device,
// inode, size and modification time are the same and so is what tells the
// file from an earlier one that had its inode (file systems hand a deleted
// file's inode to the next new one at once, and a copy that keeps times
// keeps size and mtime too): its birth time where the system keeps one,
// else its change time, which a rename or chmod moves too (then a renamed
// file is read again, never given another's root). It holds no file content:
// the root and the file's DC level (up to 512 hashes). An accelerator, never
// the truth: anything wrong with it is a warning and a miss, and the run
// goes on without it. A check (-c) never uses it.
//
// One SQLite file, WAL journal, shared by several tthkit processes at once;
// a crash loses at most the last batch of stores. A build without SQLite
// (cache_built() false) keeps the interface and opens nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace tth::cli {

struct file_identity {
    uint64_t device = 0;   // st_dev; Windows: the volume serial number
    uint64_t inode = 0;    // st_ino; Windows: the 64-bit file index
    uint64_t size = 0;
    int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970
    int64_t birth_ns = 0;  // birth time; 0 where the system keeps none
    int64_t ctime_ns = 0;  // change time where birth_ns is 0, else 0
    bool operator==(const file_identity&) const = default;
};

// The key of the file the system describes: its birth time where there is
// one, else its change time. Lookups and stores take their keys here alone,
// so that both see a file alike.
inline file_identity cache_identity(const platform::file_id& id) {
    return {id.device, id.inode, id.size, id.mtime_ns, id.birth_ns, id.birth_ns != 0 ? 0 : id.ctime_ns};
}

struct cached_hash {
    uint8_t root[24] = {};
    std::vector<uint8_t> dc_level;  // 24 bytes a hash, at most 512; empty when not known
};

// The most hashes a DC level holds, and so the most an entry keeps.
constexpr size_t cache_level_max = 512;

// Whether this build has the cache (SQLite found at configure time).
bool cache_built();

// The default file, in UTF-8: $XDG_CACHE_HOME/tthkit/cache.sqlite when
// XDG_CACHE_HOME is set and absolute, else $HOME/.cache/tthkit/cache.sqlite;
// Windows: %LOCALAPPDATA%\tthkit\cache.sqlite. "" when none can be found,
// and in a build without the cache, so that only a cache named brings a
// warning there.
std::string cache_default_path();

// The default file as --help names it, by the variables it comes from; ""
// in a build without the cache.
std::string cache_default_shown();

struct hash_cache;

// Opens or creates the cache at path (UTF-8), creating missing directories
// on the way with mode 0700. nullptr with *warning set (one line, no
// "tthkit: " prefix, naming path) when it cannot be used: a corrupt file,
// another application's database, a schema newer than ours, a path that is
// no regular file (a FIFO, socket, device or directory: told before SQLite
// opens it, and checked again once it has), a path where nothing can be
// created (the system's reason: a read-only file system, no permission), a
// build without the cache. Entries of an older schema lack the key that
// tells a reused inode: they are dropped, never believed (an old cache that
// cannot be written is not used). A cache that cannot be written (read-only
// file or directory) opens for lookups only, and *warning says that nothing
// new will be kept. Otherwise *warning is "".
hash_cache* cache_open(const std::string& path, std::string* warning);

// Commits what is pending and closes; null is fine. When warning is given it
// receives, when any store was lost, how many in all and the first reason
// ("cache F: N hashes not kept: REASON"), else the first warning not yet
// taken.
void cache_close(hash_cache* c, std::string* warning = nullptr);

// The entry for id: true with *out when every field of id matches; false (out untouched) otherwise. Any thread, concurrently with
// stores. A read error, or a row that is not what we store, is a miss (a
// read error also keeps a warning).
bool cache_find(hash_cache* c, const file_identity& id, cached_hash* out);

// Keeps h for id, replacing the entry of id's device and inode. Take id
// before reading the file and store only when it is the same after. A file
// whose mtime_ns (or ctime_ns, where that is the key) is within a tick of
// its file system's clock of now (two seconds on FAT) may yet change without
// a new time: better not stored. Any
// thread. Stores go to the file in batches (a transaction every few hundred
// stores or about a second, and at close); a batch that cannot be written
// (disk full, another process holding the lock past a few seconds) is
// dropped and counted for cache_close's warning, and later ones may still go. A level that is not
// a multiple of 24 bytes or holds more than cache_level_max hashes is kept
// without it. Nothing on a read-only cache.
void cache_store(hash_cache* c, const file_identity& id, const cached_hash& h);

// The first warning since the last call, or "" (stores not kept are told by
// cache_close alone): the command prints it once.
std::string cache_take_warning(hash_cache* c);

}  // namespace tth::cli
