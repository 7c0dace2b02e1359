// The hash cache over SQLite. One table keyed by (device, inode); the file
// says it is ours by its application_id and gives its schema in
// user_version, so that another program's database, or one a newer tthkit
// made, is left alone. Schema 1 had no birth or change time: its rows could
// give a file the root of one that had its inode before, so a cache of it
// is emptied and made 2. SQLite checks no page's content, so each row carries
// a check of its own: a damaged file gives misses, never a wrong root.
//
// Lookups go through connections of their own, one for each of a few
// threads, batches of stores through another, so that a batch waiting for
// another process's lock never holds a lookup up (WAL lets readers go on
// beside a writer) and the workers' lookups do not queue on one. Stores
// wait in memory, where lookups see them too, until a batch is due.
#include "cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bytes.h"
#include "platform.h"
#include "tiger.h"

namespace tth::cli {

namespace {

namespace fs = std::filesystem;

constexpr int application_id = 0x54544863;  // "TTHc"
constexpr int schema_version = 2;
// Long enough for other processes' batches, short enough that a cache held
// by a stuck process costs a run seconds, not the run.
constexpr int busy_ms = 5000;
constexpr size_t batch_stores = 256;
constexpr auto batch_age = std::chrono::seconds(1);
// Stores held while a batch is being written, before a store waits for it.
constexpr size_t pending_max = 4096;
constexpr size_t hash_bytes = 24;

constexpr const char* create_sql =
    "CREATE TABLE files (device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL, birth_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, root BLOB NOT NULL,"
    " dc_level BLOB, row_check INTEGER NOT NULL, PRIMARY KEY (device, inode))";
constexpr const char* find_sql =
    "SELECT size, mtime_ns, birth_ns, ctime_ns, root, dc_level, row_check FROM files"
    " WHERE device = ?1 AND inode = ?2";
constexpr const char* store_sql =
    "INSERT OR REPLACE INTO files (device, inode, size, mtime_ns, birth_ns, ctime_ns, root, dc_level, row_check)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

struct file_key {
    uint64_t device;
    uint64_t inode;
    bool operator==(const file_key&) const = default;
};

struct file_key_hash {
    size_t operator()(const file_key& k) const {
        return std::hash<uint64_t>()(k.inode * 0x9E3779B97F4A7C15u ^ k.device);
    }
};

struct entry {
    file_identity id;
    cached_hash hash;
    int64_t check = 0;
};

bool level_fits(const std::vector<uint8_t>& level) {
    return level.size() % hash_bytes == 0 && level.size() <= cache_level_max * hash_bytes;
}

// SQLite keeps integers signed; identities go in and come out as the same
// 64 bits.
int64_t as_int(uint64_t v) { return static_cast<int64_t>(v); }

// A row's check: 64 bits of the Tiger hash of all it says, so that a row
// damaged anywhere, or moved to another file's key, is not believed.
int64_t row_check(const file_identity& id, const uint8_t* root, const uint8_t* level, size_t level_bytes) {
    constexpr size_t key_bytes = 6 * 8;
    std::vector<uint8_t> row(key_bytes + hash_bytes + level_bytes);
    store_le64(row.data(), id.device);
    store_le64(row.data() + 8, id.inode);
    store_le64(row.data() + 16, id.size);
    store_le64(row.data() + 24, static_cast<uint64_t>(id.mtime_ns));
    store_le64(row.data() + 32, static_cast<uint64_t>(id.birth_ns));
    store_le64(row.data() + 40, static_cast<uint64_t>(id.ctime_ns));
    std::memcpy(row.data() + key_bytes, root, hash_bytes);
    if (level_bytes > 0) std::memcpy(row.data() + key_bytes + hash_bytes, level, level_bytes);
    uint64_t hash[3];
    tiger(row.data(), static_cast<uint32_t>(row.size()), hash);
    return static_cast<int64_t>(hash[0]);
}

}  // namespace

namespace {

// Readers beyond the first are opened when a thread first needs one.
constexpr unsigned readers_max = 16;

struct reader {
    std::mutex mu;
    bool tried = false;  // opened, or found not to open (then the first serves)
    sqlite3* db = nullptr;
    sqlite3_stmt* find = nullptr;
    // Lookups share one read transaction for a while: each one alone would
    // take and drop the file's read lock, two system calls and a stat.
    bool reading = false;
    unsigned reads = 0;
    std::chrono::steady_clock::time_point read_since;
};

// Each thread keeps to one reader slot.
std::atomic<unsigned> threads_seen{0};
thread_local const unsigned reader_slot = threads_seen.fetch_add(1, std::memory_order_relaxed);

}  // namespace

struct hash_cache {
    std::string path;

    // How the first reader was opened, for the others.
    std::string reader_name;
    int reader_flags = 0;
    std::unique_ptr<reader> readers[readers_max];
    unsigned reader_count = 1;

    std::mutex write_mu;
    sqlite3* writer = nullptr;  // null when the cache is read-only
    sqlite3_stmt* store = nullptr;

    std::mutex pending_mu;
    std::unordered_map<file_key, entry, file_key_hash> pending;
    std::chrono::steady_clock::time_point last_batch;

    // What the path named when the cache was opened: every later open of it
    // must find the same file.
    platform::file_id file;

    std::mutex warning_mu;
    std::string warning;
    uint64_t not_kept = 0;  // stores lost with their batches
    std::string not_kept_why;  // the first batch's reason
};

namespace {

void keep_warning(hash_cache* c, std::string text) {
    std::lock_guard<std::mutex> lock(c->warning_mu);
    if (c->warning.empty()) c->warning = std::move(text);
}

// Why the last call on db failed with rc: the system's words when the
// system said no, else SQLite's.
std::string failure(sqlite3* db, int rc) {
    if (db == nullptr) return sqlite3_errstr(rc);
    const int primary = rc & 0xFF;
    const int code = sqlite3_system_errno(db);
    char text[256];
    if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_PERM) &&
        code != 0 && platform::error_message(code, text, sizeof text) > 0)
        return text;
    return sqlite3_errmsg(db);
}

void close_db(sqlite3*& db) {
    sqlite3_close(db);
    db = nullptr;
}

// The name SQLite is given: a relative one that would read as a URI made
// plain.
std::string sqlite_name(const std::string& path) {
    return path.compare(0, 5, "file:") == 0 ? "./" + path : path;
}

// The URI of path opened immutable: the only way SQLite reads a WAL database
// in a directory where its -shm file cannot be made.
std::string immutable_uri(const std::string& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string uri = path.empty() || path[0] != '/' ? "file:" : "file://";
    for (const unsigned char ch : path) {
        if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
            std::strchr("-._~/", ch) != nullptr) {
            uri += static_cast<char>(ch);
        } else {
            uri += '%';
            uri += digits[ch >> 4];
            uri += digits[ch & 15];
        }
    }
    return uri + "?immutable=1";
}

int open_db(const std::string& name, int flags, sqlite3** db) {
    // SQLite counts its memory under one lock by default, which the workers'
    // lookups would queue on. Set before SQLite starts; nothing else here
    // uses it.
    static const int quiet_memory = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }();
    static_cast<void>(quiet_memory);
    *db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (*db == nullptr) return rc;
    sqlite3_extended_result_codes(*db, 1);
    sqlite3_busy_timeout(*db, busy_ms);
    // A file made to look like ours must not run code or break SQLite's
    // own structures.
#ifdef SQLITE_DBCONFIG_DEFENSIVE
    sqlite3_db_config(*db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
#endif
#ifdef SQLITE_DBCONFIG_TRUSTED_SCHEMA
    sqlite3_db_config(*db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
#endif
    return rc;
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

enum class kind { empty, ours, older, newer, foreign };

// What the file holds: SQLITE_OK with *k, or the error of reading it. One
// statement, so that one snapshot answers while another process creates the
// table.
int probe(sqlite3* db, kind* k, int64_t* version) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT (SELECT application_id FROM pragma_application_id),"
                                " (SELECT user_version FROM pragma_user_version),"
                                " (SELECT count(*) FROM sqlite_master)",
                                -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const int64_t app = sqlite3_column_int64(st, 0);
        *version = sqlite3_column_int64(st, 1);
        const int64_t objects = sqlite3_column_int64(st, 2);
        if (app == application_id)
            *k = *version > schema_version    ? kind::newer
                 : *version == schema_version ? kind::ours
                 : *version >= 1              ? kind::older
                                              : kind::foreign;
        else
            *k = app == 0 && *version == 0 && objects == 0 ? kind::empty : kind::foreign;
        rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
        rc = SQLITE_ERROR;
    }
    sqlite3_finalize(st);
    return rc;
}

// Makes an empty file ours, or an older one ours anew without its rows.
// Several processes may start on one file at once: the write lock settles
// who makes the table, and the others find it made.
int create_schema(sqlite3* db, kind* k, int64_t* version) {
    // WAL is kept in the file; it is set before the transaction, which
    // cannot change it.
    exec(db, "PRAGMA journal_mode=WAL");
    int rc = exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    rc = probe(db, k, version);
    if (rc == SQLITE_OK && (*k == kind::empty || *k == kind::older)) {
        char pragmas[96];
        std::snprintf(pragmas, sizeof pragmas, "PRAGMA application_id=%d; PRAGMA user_version=%d", application_id,
                      schema_version);
        if (*k == kind::older) rc = exec(db, "DROP TABLE IF EXISTS files");
        if (rc == SQLITE_OK) rc = exec(db, create_sql);
        if (rc == SQLITE_OK) rc = exec(db, pragmas);
        if (rc == SQLITE_OK) *k = kind::ours;
    }
    if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
    if (rc != SQLITE_OK && sqlite3_get_autocommit(db) == 0) exec(db, "ROLLBACK");
    return rc;
}

// Creates the missing directories on the way to path, each only for its
// owner: 0, or the error.
std::error_code make_directories(const std::string& path) {
    const fs::path dir = fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size()))
                             .parent_path();
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return {};
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (fs::create_directory(*it, ec)) {
            fs::permissions(*it, fs::perms::owner_all, fs::perm_options::replace, ec);
            ec.clear();
        } else if (ec) {
            return ec;
        }
    }
    if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

bool bad_file(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Whether a failure to open for writing may still leave reading: the file
// or its directory (where the WAL's files go) refused us.
bool refused_writing(int rc) {
    const int primary = rc & 0xFF;
    return primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_PERM ||
           primary == SQLITE_AUTH || primary == SQLITE_IOERR;
}

// Writes the stores pending, as one transaction. With write_mu held.
void write_pending(hash_cache* c) {
    std::unordered_map<file_key, entry, file_key_hash> batch;
    {
        std::lock_guard<std::mutex> lock(c->pending_mu);
        batch.swap(c->pending);
        c->last_batch = std::chrono::steady_clock::now();
    }
    if (batch.empty()) return;
    sqlite3* db = c->writer;
    sqlite3_stmt* st = c->store;
    int rc = exec(db, "BEGIN IMMEDIATE");
    for (auto it = batch.begin(); rc == SQLITE_OK && it != batch.end(); ++it) {
        const entry& e = it->second;
        sqlite3_bind_int64(st, 1, as_int(e.id.device));
        sqlite3_bind_int64(st, 2, as_int(e.id.inode));
        sqlite3_bind_int64(st, 3, as_int(e.id.size));
        sqlite3_bind_int64(st, 4, e.id.mtime_ns);
        sqlite3_bind_int64(st, 5, e.id.birth_ns);
        sqlite3_bind_int64(st, 6, e.id.ctime_ns);
        sqlite3_bind_blob(st, 7, e.hash.root, static_cast<int>(hash_bytes), SQLITE_STATIC);
        if (e.hash.dc_level.empty())
            sqlite3_bind_null(st, 8);
        else
            sqlite3_bind_blob(st, 8, e.hash.dc_level.data(), static_cast<int>(e.hash.dc_level.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 9, e.check);
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
        sqlite3_reset(st);
    }
    sqlite3_clear_bindings(st);
    if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
    if (rc == SQLITE_OK) return;
    std::string why = failure(db, rc);
    if (sqlite3_get_autocommit(db) == 0) exec(db, "ROLLBACK");
    // Told once, at the close, with the count of all the batches lost: a
    // full disk loses every one after the first.
    std::lock_guard<std::mutex> lock(c->warning_mu);
    c->not_kept += batch.size();
    if (c->not_kept_why.empty()) c->not_kept_why = std::move(why);
}

void close_cache(hash_cache* c) {
    for (auto& r : c->readers) {
        if (!r) continue;
        sqlite3_finalize(r->find);
        close_db(r->db);
    }
    sqlite3_finalize(c->store);
    close_db(c->writer);
    delete c;
}

// The system's words for code.
std::string system_text(int code) {
    char text[256];
    if (platform::error_message(code, text, sizeof text) > 0) return text;
    return "error " + std::to_string(code);
}

// What open_file returns when the path no longer names the cache's file;
// SQLite's codes are all positive.
constexpr int not_the_file = -1;

// Whether the file db holds is the one path named when the cache was
// opened, and still a regular one: SQLite opens whatever it is given, and a
// FIFO put in the file's place would hold its first read forever. SQLite
// says whether the path still leads to the inode it opened; the path is
// then looked at again, so that only a swap there and back again between
// the two looks escapes.
bool opened_the_file(sqlite3* db, const hash_cache* c) {
    int moved = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0) return false;
    platform::file_id now;
    return platform::path_is_regular(c->path.c_str()) == 1 && platform::path_identity(c->path.c_str(), &now) == 0 &&
           now.device == c->file.device && now.inode == c->file.inode;
}

// open_db of the cache's own file: not_the_file when the path names another
// or one of another kind. The look before the open keeps a read-only open,
// which would wait for a FIFO's writer, from one put there before it; a
// read-write open does not wait, and whatever it opened is looked at before
// SQLite reads a byte of it.
int open_file(const hash_cache* c, const std::string& name, int flags, sqlite3** db) {
    *db = nullptr;
    if (platform::path_is_regular(c->path.c_str()) != 1) return not_the_file;
    const int rc = open_db(name, flags, db);
    if (rc == SQLITE_OK && !opened_the_file(*db, c)) {
        close_db(*db);
        return not_the_file;
    }
    return rc;
}

int prepare_find(reader* r) {
    return sqlite3_prepare_v3(r->db, find_sql, -1, SQLITE_PREPARE_PERSISTENT, &r->find, nullptr);
}

// This thread's reader, locked; the first when its own cannot be had.
reader* take_reader(hash_cache* c, std::unique_lock<std::mutex>* lock) {
    reader* r = c->readers[reader_slot % c->reader_count].get();
    *lock = std::unique_lock<std::mutex>(r->mu);
    if (!r->tried) {
        r->tried = true;
        if (open_file(c, c->reader_name, c->reader_flags, &r->db) != SQLITE_OK || prepare_find(r) != SQLITE_OK) {
            sqlite3_finalize(r->find);
            r->find = nullptr;
            close_db(r->db);
        }
    }
    if (r->db != nullptr) return r;
    r = c->readers[0].get();
    *lock = std::unique_lock<std::mutex>(r->mu);
    return r;
}

// Ends a reader's read transaction.
void stop_reading(reader* r) {
    if (r->reading) sqlite3_exec(r->db, "COMMIT", nullptr, nullptr, nullptr);
    r->reading = false;
}

}  // namespace

bool cache_built() { return true; }

std::string cache_default_path() {
    char dir[4096];
#ifdef _WIN32
    // Windows keeps a user's caches in the local application data.
    if (platform::env_utf8("LOCALAPPDATA", dir, sizeof dir) > 0) return std::string(dir) + "\\tthkit\\cache.sqlite";
    return {};
#else
    // A directory named with a '/' at its end, or "/" itself, adds none.
    auto base = [](const char* value) {
        std::string d = value;
        while (!d.empty() && d.back() == '/') d.pop_back();
        return d;
    };
    if (platform::env_utf8("XDG_CACHE_HOME", dir, sizeof dir) > 0 && dir[0] == '/')
        return base(dir) + "/tthkit/cache.sqlite";
    if (platform::env_utf8("HOME", dir, sizeof dir) > 0) return base(dir) + "/.cache/tthkit/cache.sqlite";
    return {};
#endif
}

std::string cache_default_shown() {
#ifdef _WIN32
    return "%LOCALAPPDATA%\\tthkit\\cache.sqlite";
#else
    return "$XDG_CACHE_HOME/tthkit/cache.sqlite (~/.cache/tthkit/)";
#endif
}

hash_cache* cache_open(const std::string& path, std::string* warning) {
    std::string ignored;
    if (warning == nullptr) warning = &ignored;
    warning->clear();
    const std::string shown = "cache " + path + ": ";
    const std::string going_on = "; going on without it";
    if (path.empty()) {
        *warning = "cache: no file named" + going_on;
        return nullptr;
    }
    if (const std::error_code ec = make_directories(path)) {
        *warning = shown + "cannot create its directory: " + ec.message() + going_on;
        return nullptr;
    }
    // A new file is made here rather than by SQLite, which tells a directory
    // that refuses it only as a file that is not there.
    int regular = platform::path_is_regular(path.c_str());
    if (regular < 0 && platform::error_is_missing(platform::last_error())) {
        const int fd = platform::fd_create_new_utf8(path.c_str(), nullptr);
        const int error = platform::last_error();
        if (fd >= 0) platform::fd_close(fd);
        regular = platform::path_is_regular(path.c_str());
        if (fd < 0 && regular < 0) {
            *warning = shown + "cannot create it: " + system_text(error) + going_on;
            return nullptr;
        }
    }
    platform::file_id file;
    if (regular == 1 && platform::path_identity(path.c_str(), &file) != 0) regular = -1;
    if (regular != 1) {
        *warning = shown + (regular == 0 ? "not a regular file" : system_text(platform::last_error())) + going_on;
        return nullptr;
    }

    auto* c = new hash_cache;
    c->path = path;
    c->file = file;
    c->last_batch = std::chrono::steady_clock::now();
    const std::string name = sqlite_name(path);

    // Read-write where the file and its directory let us, else for lookups.
    sqlite3* db = nullptr;
    kind k = kind::empty;
    int64_t version = 0;
    int rc = open_file(c, name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
    if (rc == SQLITE_OK) rc = probe(db, &k, &version);
    if (rc == SQLITE_OK && (k == kind::empty || k == kind::older) && sqlite3_db_readonly(db, "main") == 0)
        rc = create_schema(db, &k, &version);
    bool read_only = rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1;
    std::string why = rc == SQLITE_OK || rc == not_the_file ? "" : failure(db, rc);
    if (rc != SQLITE_OK && refused_writing(rc)) {
        for (const std::string& ro_name : {name, immutable_uri(path)}) {
            close_db(db);
            if ((rc = open_file(c, ro_name, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, &db)) == not_the_file) break;
            if (rc == SQLITE_OK && (rc = probe(db, &k, &version)) == SQLITE_OK) {
                read_only = true;
                c->reader_name = ro_name;
                c->reader_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
                break;
            }
            if (rc != SQLITE_OK && bad_file(rc)) {
                why = failure(db, rc);
                break;
            }
        }
    }

    if (rc != SQLITE_OK || k != kind::ours) {
        if (rc == not_the_file)
            *warning = shown + "not a regular file" + going_on;
        else if (rc != SQLITE_OK && (rc & 0xFF) == SQLITE_NOTADB)
            *warning = shown + "not a tthkit cache" + going_on;
        else if (rc != SQLITE_OK)
            *warning = shown + why + going_on;
        else if (k == kind::newer)
            *warning = shown + "made by a newer tthkit (schema " + std::to_string(version) + ")" + going_on;
        else if (k == kind::empty)
            *warning = shown + "empty and read-only" + going_on;
        else if (k == kind::older)
            *warning = shown + "made by an older tthkit, whose entries cannot be trusted, and read-only" + going_on;
        else
            *warning = shown + "not a tthkit cache" + going_on;
        close_db(db);
        delete c;
        return nullptr;
    }

    for (auto& r : c->readers) r = std::make_unique<reader>();
    reader* first = c->readers[0].get();
    first->tried = true;
    if (read_only) {
        first->db = db;
        *warning = shown + "read-only; nothing new will be kept";
        if (c->reader_name.empty()) {
            c->reader_name = name;
            c->reader_flags = SQLITE_OPEN_READWRITE;
        }
    } else {
        c->writer = db;
        exec(db, "PRAGMA journal_mode=WAL");
        exec(db, "PRAGMA synchronous=NORMAL");
        c->reader_name = name;
        c->reader_flags = SQLITE_OPEN_READWRITE;
        rc = sqlite3_prepare_v3(db, store_sql, -1, SQLITE_PREPARE_PERSISTENT, &c->store, nullptr);
        if (rc == SQLITE_OK) rc = open_file(c, name, c->reader_flags, &first->db);
        if (rc == not_the_file) why = "not a regular file";
        else if (rc != SQLITE_OK) why = failure(first->db != nullptr ? first->db : db, rc);
    }
    if (rc == SQLITE_OK) {
        rc = prepare_find(first);
        if (rc != SQLITE_OK) why = failure(first->db, rc);
    }
    c->reader_count = std::clamp(platform::usable_processors(), 1u, readers_max);
    if (rc != SQLITE_OK) {
        *warning = shown + why + going_on;
        close_cache(c);
        return nullptr;
    }
    return c;
}

void cache_close(hash_cache* c, std::string* warning) {
    if (warning != nullptr) warning->clear();
    if (c == nullptr) return;
    for (auto& r : c->readers) {
        if (!r) continue;
        std::lock_guard<std::mutex> lock(r->mu);
        stop_reading(r.get());
    }
    if (c->writer != nullptr) {
        std::lock_guard<std::mutex> lock(c->write_mu);
        write_pending(c);
    }
    if (warning != nullptr) {
        std::lock_guard<std::mutex> lock(c->warning_mu);
        if (c->not_kept > 0)
            *warning = "cache " + c->path + ": " + std::to_string(c->not_kept) +
                       (c->not_kept == 1 ? " hash" : " hashes") + " not kept: " + c->not_kept_why;
        else
            *warning = std::exchange(c->warning, std::string());
    }
    close_cache(c);
}

bool cache_find(hash_cache* c, const file_identity& id, cached_hash* out) {
    if (c == nullptr) return false;
    const file_key key{id.device, id.inode};
    {
        std::lock_guard<std::mutex> lock(c->pending_mu);
        const auto it = c->pending.find(key);
        // A pending store replaces what the file holds for the same file.
        if (it != c->pending.end()) {
            const entry& e = it->second;
            if (e.id != id) return false;
            *out = e.hash;
            return true;
        }
    }

    std::unique_lock<std::mutex> lock;
    reader* rd = take_reader(c, &lock);
    const auto now = std::chrono::steady_clock::now();
    // Not for long, so that the writers' checkpoints go on and new entries
    // of other processes are seen.
    if (rd->reading && (rd->reads >= 4096 || now - rd->read_since > std::chrono::milliseconds(200))) stop_reading(rd);
    if (!rd->reading && sqlite3_exec(rd->db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
        rd->reading = true;
        rd->reads = 0;
        rd->read_since = now;
    }
    ++rd->reads;
    sqlite3_stmt* st = rd->find;
    sqlite3_bind_int64(st, 1, as_int(id.device));
    sqlite3_bind_int64(st, 2, as_int(id.inode));
    const int rc = sqlite3_step(st);
    bool hit = false;
    if (rc == SQLITE_ROW) {
        // Only what we store is believed: a row of other types or lengths, or
        // one its check does not vouch for, is a miss, whoever wrote it. The
        // types are taken before any value, which may convert them.
        const bool typed = sqlite3_column_type(st, 0) == SQLITE_INTEGER &&
                           sqlite3_column_type(st, 1) == SQLITE_INTEGER && sqlite3_column_type(st, 2) == SQLITE_INTEGER &&
                           sqlite3_column_type(st, 3) == SQLITE_INTEGER && sqlite3_column_type(st, 4) == SQLITE_BLOB &&
                           (sqlite3_column_type(st, 5) == SQLITE_BLOB || sqlite3_column_type(st, 5) == SQLITE_NULL) &&
                           sqlite3_column_type(st, 6) == SQLITE_INTEGER;
        const auto* root = typed ? static_cast<const uint8_t*>(sqlite3_column_blob(st, 4)) : nullptr;
        const size_t root_bytes = typed ? static_cast<size_t>(sqlite3_column_bytes(st, 4)) : 0;
        const auto* level = typed ? static_cast<const uint8_t*>(sqlite3_column_blob(st, 5)) : nullptr;
        const size_t level_bytes = typed ? static_cast<size_t>(sqlite3_column_bytes(st, 5)) : 0;
        const bool shaped = typed && root != nullptr && root_bytes == hash_bytes &&
                            (level != nullptr || level_bytes == 0) && level_bytes % hash_bytes == 0 &&
                            level_bytes <= cache_level_max * hash_bytes;
        if (shaped && sqlite3_column_int64(st, 0) == as_int(id.size) && sqlite3_column_int64(st, 1) == id.mtime_ns &&
            sqlite3_column_int64(st, 2) == id.birth_ns && sqlite3_column_int64(st, 3) == id.ctime_ns &&
            sqlite3_column_int64(st, 6) == row_check(id, root, level, level_bytes)) {
            std::memcpy(out->root, root, hash_bytes);
            out->dc_level.assign(level, level + level_bytes);
            hit = true;
        }
    } else if (rc != SQLITE_DONE) {
        keep_warning(c, "cache " + c->path + ": a lookup failed: " + failure(rd->db, rc));
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return hit;
}

void cache_store(hash_cache* c, const file_identity& id, const cached_hash& h) {
    if (c == nullptr || c->writer == nullptr) return;
    entry e{id, h};
    if (!level_fits(e.hash.dc_level)) e.hash.dc_level.clear();
    e.check = row_check(id, e.hash.root, e.hash.dc_level.data(), e.hash.dc_level.size());
    size_t waiting;
    bool due;
    {
        std::lock_guard<std::mutex> lock(c->pending_mu);
        c->pending.insert_or_assign(file_key{id.device, id.inode}, std::move(e));
        waiting = c->pending.size();
        due = waiting >= batch_stores || std::chrono::steady_clock::now() - c->last_batch >= batch_age;
    }
    if (waiting >= pending_max) {
        std::lock_guard<std::mutex> lock(c->write_mu);
        write_pending(c);
    } else if (due && c->write_mu.try_lock()) {
        write_pending(c);
        c->write_mu.unlock();
    }
}

std::string cache_take_warning(hash_cache* c) {
    if (c == nullptr) return {};
    std::lock_guard<std::mutex> lock(c->warning_mu);
    return std::exchange(c->warning, std::string());
}

}  // namespace tth::cli
