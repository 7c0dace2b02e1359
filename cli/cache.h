// The hash cache: what a run computed, kept by file identity (device and
// inode, with size and modification time to tell a changed file) so that a
// later run skips the files it has seen, renamed or moved ones on the same
// file system too. It holds no file content: the root and the file's DC
// level (up to 512 hashes). An accelerator, never the truth: anything wrong
// with it is a warning and a miss, and the run goes on without it.
//
// One SQLite file, WAL journal, shared by several tthkit processes at once;
// a crash loses at most the last batch of stores. A build without SQLite
// (cache_built() false) keeps the interface and opens nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tth::cli {

struct file_identity {
    uint64_t device = 0;   // st_dev; Windows: the volume serial number
    uint64_t inode = 0;    // st_ino; Windows: the 64-bit file index
    uint64_t size = 0;
    int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970
};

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
// another application's database, a schema newer than ours, a path where
// nothing can be created, a build without the cache. A cache that cannot be
// written (read-only file or directory) opens for lookups only, and *warning
// says that nothing new will be kept. Otherwise *warning is "".
hash_cache* cache_open(const std::string& path, std::string* warning);

// Commits what is pending and closes; null is fine. When warning is given it
// receives the first warning not yet taken (the last commit's among them).
void cache_close(hash_cache* c, std::string* warning = nullptr);

// The entry for id: true with *out when device, inode, size and mtime_ns all
// match; false (out untouched) otherwise. Any thread, concurrently with
// stores. A read error, or a row that is not what we store, is a miss (a
// read error also keeps a warning).
bool cache_find(hash_cache* c, const file_identity& id, cached_hash* out);

// Keeps h for id, replacing the entry of id's device and inode. Take id
// before reading the file and store only when it is the same after. A file
// whose mtime_ns is within a tick of its file system's clock of now (two
// seconds on FAT) may yet change without a new time: better not stored. Any
// thread. Stores go to the file in batches (a transaction every few hundred
// stores or about a second, and at close); a batch that cannot be written
// (disk full, another process holding the lock past a few seconds) is
// dropped with a warning, and later ones may still go. A level that is not
// a multiple of 24 bytes or holds more than cache_level_max hashes is kept
// without it. Nothing on a read-only cache.
void cache_store(hash_cache* c, const file_identity& id, const cached_hash& h);

// The first warning since the last call, or "": the command prints it once.
std::string cache_take_warning(hash_cache* c);

}  // namespace tth::cli
