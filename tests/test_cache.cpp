// The hash cache: a hit only for the identity stored, a miss for anything
// else, and a file that stays usable whatever happens to it: other
// processes at once, kill -9, truncation, garbage, rows of the wrong shape,
// a lock held too long, a read-only directory. A build without SQLite checks
// the stub's promise alone.
#include "cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "file_fixture.h"
#include "platform.h"
#include "support.h"
#include "tiger.h"

#if TTHKIT_CACHE_SQLITE
#include <sqlite3.h>
#endif
#if TTHKIT_CACHE_SQLITE && !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace platform = tth::platform;
using namespace tth::cli;
using namespace test_support;

namespace {

#if TTHKIT_CACHE_SQLITE

// Scrambles 64 bits, wrapping on overflow. Each step can be undone (the multipliers are odd), so
// different inputs give different results, and neighbouring inodes or times get values that look
// unrelated.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// Makes an identity from the inode alone unless a test wants another field to differ. The
// arguments are ordered by how often tests vary them, not in the order of the struct's fields, so
// take care when passing them by position.
file_identity ident(uint64_t inode, int64_t mtime_ns = 1700000000123456789, uint64_t size = 1 << 20,
                    uint64_t device = 0xFD01) {
    return {device, inode, size, mtime_ns};
}

// What a test stores for id: the same for the same identity in every
// process, so that any entry found can be checked; 0 to 8 level hashes.
cached_hash value_of(const file_identity& id) {
    // The calls are nested instead of xoring the fields directly, so that exchanging the values of
    // two fields, say inode and size, gives another seed.
    const uint64_t seed = mix(id.device ^ mix(id.inode ^ mix(id.size ^ mix(static_cast<uint64_t>(id.mtime_ns)))));
    cached_hash h;
    for (int i = 0; i < 24; ++i) h.root[i] = static_cast<uint8_t>(mix(seed + static_cast<uint64_t>(i)));
    // A remainder of 0 to 8 times 24 bytes: the level is a whole number of hashes, and the empty
    // level occurs as well.
    h.dc_level.resize(24 * ((seed >> 40) % 9));
    for (size_t i = 0; i < h.dc_level.size(); ++i) h.dc_level[i] = static_cast<uint8_t>(mix(seed ^ (i << 8)));
    return h;
}

bool same(const cached_hash& a, const cached_hash& b) {
    return std::memcmp(a.root, b.root, 24) == 0 && a.dc_level == b.dc_level;
}

// Found and right, or missed: never a wrong hash.
enum class look { hit, miss, wrong };

// Judges an entry against value_of(id), so it suits only entries that were stored with that value.
// Tests that store other hashes call cache_find and compare for themselves.
look look_up(hash_cache* c, const file_identity& id) {
    cached_hash got;
    if (!cache_find(c, id, &got)) return look::miss;
    return same(got, value_of(id)) ? look::hit : look::wrong;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class Cache : public FileFixture {
protected:
    Cache() : FileFixture("tthkit-cache") {}
    std::string cache_path() const { return (dir / "cache.sqlite").string(); }
    // A cache that must open cleanly.
    hash_cache* open_clean(const std::string& path) {
        // The text is not empty beforehand, so the check for "" passes only if cache_open itself
        // cleared the warning.
        std::string warning = "unset";
        hash_cache* c = cache_open(path, &warning);
        EXPECT_NE(c, nullptr) << warning;
        EXPECT_EQ(warning, "");
        return c;
    }
    // Closing is also the point by which pending stores must have reached the file: tests close,
    // open again and expect to find them. A batch that failed at this point would show up as a
    // warning.
    void close_clean(hash_cache* c) {
        std::string warning = "unset";
        cache_close(c, &warning);
        EXPECT_EQ(warning, "");
    }
    // A cache of ids inode first .. first + count - 1.
    void fill(const std::string& path, uint64_t first, uint64_t count) {
        hash_cache* c = open_clean(path);
        ASSERT_NE(c, nullptr);
        for (uint64_t i = first; i < first + count; ++i) cache_store(c, ident(i), value_of(ident(i)));
        close_clean(c);
    }
};

// Any change of device, inode, size or time is a miss: a file rewritten with
// its size within one second differs in mtime_ns alone, a new file given a
// deleted one's inode, size and mtime differs in its birth time alone. The
// same holds for stores still waiting for their batch and for those read
// back from the file.
TEST_F(Cache, HitsOnlyTheIdentityStored) {
    file_identity stored = ident(42);
    stored.birth_ns = 1600000000000000001;
    auto born = [&](int64_t birth_ns, int64_t ctime_ns) {
        file_identity id = stored;
        id.birth_ns = birth_ns;
        id.ctime_ns = ctime_ns;
        return id;
    };
    struct row {
        const char* what;
        file_identity id;
        bool hit;
    };
    const row rows[] = {
        {"the same identity", stored, true},
        {"one nanosecond later", ident(42, stored.mtime_ns + 1), false},
        {"one nanosecond earlier", ident(42, stored.mtime_ns - 1), false},
        {"one byte longer", ident(42, stored.mtime_ns, stored.size + 1), false},
        {"empty", ident(42, stored.mtime_ns, 0), false},
        {"another inode", ident(43), false},
        {"another device", ident(42, stored.mtime_ns, stored.size, stored.device + 1), false},
        {"born later (the inode reused)", born(stored.birth_ns + 1, 0), false},
        {"no birth time", born(0, 0), false},
        {"a change time for the birth time", born(0, stored.birth_ns), false},
        {"a change time beside it", born(stored.birth_ns, 5), false},
    };
    hash_cache* c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    cache_store(c, stored, value_of(stored));
    for (const char* phase : {"pending", "from the file"}) {
        for (const row& r : rows) {
            cached_hash got;
            got.dc_level = {1, 2, 3};
            const bool found = cache_find(c, r.id, &got);
            EXPECT_EQ(found, r.hit) << phase << ": " << r.what;
            if (found) {
                EXPECT_TRUE(same(got, value_of(stored))) << phase << ": " << r.what;
            } else {
                EXPECT_EQ(got.dc_level, (std::vector<uint8_t>{1, 2, 3})) << phase << ": " << r.what << ", out touched";
            }
        }
        close_clean(c);
        c = open_clean(cache_path());
        ASSERT_NE(c, nullptr);
    }
    close_clean(c);
}

// The key: the birth time where the system gives one, else the change time;
// a chmod or a rename moves the change time alone.
TEST(CacheIdentity, BirthTimeElseChangeTime) {
    const platform::file_id born{1, 2, 3, 4, 50, 60};
    platform::file_id touched = born;
    touched.ctime_ns = 51;
    const platform::file_id unborn{1, 2, 3, 4, 50, 0};
    platform::file_id unborn_touched = unborn;
    unborn_touched.ctime_ns = 51;
    platform::file_id reborn = born;
    reborn.birth_ns = 61;
    EXPECT_EQ(cache_identity(born), (file_identity{1, 2, 3, 4, 60, 0}));
    EXPECT_EQ(cache_identity(unborn), (file_identity{1, 2, 3, 4, 0, 50}));
    EXPECT_EQ(cache_identity(touched), cache_identity(born)) << "renamed where birth times are kept";
    EXPECT_NE(cache_identity(unborn_touched), cache_identity(unborn)) << "renamed where they are not";
    EXPECT_NE(cache_identity(reborn), cache_identity(born)) << "another file on the inode";
}

// Identities from the system: a rewrite of the same size in the same second
// misses; a rename or a hard link hits where the system keeps birth times
// (elsewhere it may miss, never give a wrong hash); a new file on a deleted
// one's inode, with its size and mtime, misses.
TEST_F(Cache, FollowsTheFileAndNotItsName) {
    const std::string name = write_file("data", std::vector<uint8_t>(1000, 'a'));
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(name, base);
    auto identity = [](const std::string& path) {
        platform::file_id id;
        EXPECT_EQ(platform::path_identity(path.c_str(), &id), 0) << path;
        return cache_identity(id);
    };
    hash_cache* c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    const file_identity before = identity(name);
    cache_store(c, before, value_of(before));
    const look same_inode = before.birth_ns != 0 ? look::hit : look::miss;

    const std::string moved = (dir / "moved").string();
    fs::rename(name, moved);
    EXPECT_EQ(look_up(c, identity(moved)), same_inode) << "renamed";
    std::error_code linked;
    fs::create_hard_link(moved, dir / "link", linked);
    if (!linked) {
        EXPECT_EQ(look_up(c, identity((dir / "link").string())), same_inode) << "hard link";
        fs::remove(dir / "link");
    }

    write_file("moved", std::vector<uint8_t>(1000, 'b'));
    fs::last_write_time(moved, base + std::chrono::microseconds(1));
    const file_identity after = identity(moved);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(look_up(c, after), look::miss) << "rewritten within the second";

    // File systems give a freed inode to the next new file: a few tries
    // find one that takes it.
    const file_identity old = identity(moved);
    cache_store(c, old, value_of(old));
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
        fs::remove(moved);
        write_file("moved", std::vector<uint8_t>(1000, static_cast<uint8_t>('c' + attempt)));
        fs::last_write_time(moved, base + std::chrono::microseconds(1));
        const file_identity next = identity(moved);
        if (next.device != old.device || next.inode != old.inode) continue;
        reused = true;
        EXPECT_EQ(next.size, old.size);
        EXPECT_EQ(next.mtime_ns, old.mtime_ns);
        EXPECT_EQ(look_up(c, next), look::miss) << "a new file on the deleted one's inode";
    }
    if (!reused) std::printf("no inode was reused: a new file on an old inode is not shown here\n");
    close_clean(c);
}

TEST_F(Cache, AStoreReplacesTheEntryOfItsFile) {
    hash_cache* c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    // The same device and inode with another time and size: one file before and after a change,
    // hence one entry.
    const file_identity old_id = ident(7, 1000), new_id = ident(7, 2000, 99);
    cache_store(c, old_id, value_of(old_id));
    close_clean(c);
    c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    // The old entry is already in the file while the new one is still pending. The lookup of
    // old_id below must therefore miss although its row may not have been replaced on disk yet.
    cache_store(c, new_id, value_of(new_id));
    EXPECT_EQ(look_up(c, old_id), look::miss) << "pending";
    EXPECT_EQ(look_up(c, new_id), look::hit) << "pending";
    close_clean(c);
    c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(look_up(c, old_id), look::miss);
    EXPECT_EQ(look_up(c, new_id), look::hit);
    close_clean(c);
}

// Levels of 0 to 512 hashes come back as stored; one that cannot be a level
// is not kept, and its root still is.
TEST_F(Cache, KeepsLevelsUpToTheirLimit) {
    struct row {
        size_t bytes;
        bool kept;
    };
    // The limit is 512 hashes, 24 * 512 = 12288 bytes: one hash more is refused, and so are 25 and
    // 23 bytes, which are no whole number of hashes.
    const row rows[] = {{0, true}, {24, true}, {24 * 511, true}, {24 * 512, true}, {24 * 513, false},
                        {25, false}, {23, false}};
    std::vector<cached_hash> stored;
    hash_cache* c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    for (size_t i = 0; i < std::size(rows); ++i) {
        cached_hash h = value_of(ident(i));
        h.dc_level.resize(rows[i].bytes);
        // Adding the row's number makes the levels differ between rows, so a level returned for
        // the wrong entry does not compare equal.
        for (size_t b = 0; b < h.dc_level.size(); ++b) h.dc_level[b] = static_cast<uint8_t>(b * 13 + i);
        cache_store(c, ident(i), h);
        stored.push_back(h);
    }
    close_clean(c);
    c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    for (size_t i = 0; i < std::size(rows); ++i) {
        cached_hash got;
        ASSERT_TRUE(cache_find(c, ident(i), &got)) << rows[i].bytes << " bytes";
        EXPECT_EQ(std::memcmp(got.root, stored[i].root, 24), 0) << rows[i].bytes << " bytes";
        // got starts with an empty level, and an entry whose level was not kept must still be
        // found and leave it empty.
        EXPECT_EQ(got.dc_level, rows[i].kept ? stored[i].dc_level : std::vector<uint8_t>{}) << rows[i].bytes;
    }
    close_clean(c);
}

// Workers store and look up at once; every store reaches the file.
TEST_F(Cache, ThreadsStoreAndFindAtOnce) {
    hash_cache* c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    constexpr int threads = 8;
    constexpr uint64_t each = 1500;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (uint64_t i = 0; i < each; ++i) {
                const file_identity id = ident(static_cast<uint64_t>(t) * each + i);
                cache_store(c, id, value_of(id));
                // Walks over the ids of all threads: t = 1, i = 2 asks for (1500 + 15838) % 12000
                // = 5338, which belongs to thread 3. It may not be stored yet, so a miss is fine
                // and only a wrong hash counts.
                const file_identity earlier = ident((static_cast<uint64_t>(t) * each + i * 7919) % (threads * each));
                // Each thread counts in an element of its own, so the counters need no lock; they
                // are read after the joins.
                if (look_up(c, earlier) == look::wrong) ++wrong[static_cast<size_t>(t)];
            }
        });
    for (std::thread& t : pool) t.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
    close_clean(c);
    c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    int missed = 0;
    // Now every one of the 8 * 1500 = 12000 ids must hit, since the close has written what was
    // pending.
    for (uint64_t i = 0; i < threads * each; ++i) missed += look_up(c, ident(i)) != look::hit;
    EXPECT_EQ(missed, 0);
    close_clean(c);
}

// Rows another hand changed, or that rotted on the disk: only what we store
// is believed, whatever the change.
TEST_F(Cache, RowsNotAsStoredAreMisses) {
    const std::vector<std::string> changes = {
        "root = x'" + std::string(46, 'A') + "'",
        "root = x'" + std::string(50, 'A') + "'",
        "root = '" + std::string(24, 'A') + "'",
        "root = zeroblob(24)",
        "dc_level = x'" + std::string(50, 'B') + "'",
        "dc_level = zeroblob(24 * 513)",
        "dc_level = zeroblob(72)",
        "dc_level = NULL",
        "dc_level = '" + std::string(72, 'B') + "'",
        "dc_level = 12",
        "size = 'many'",
        "size = size + 0.5",
        "mtime_ns = x'00'",
        "birth_ns = birth_ns + 1",
        "birth_ns = 'born'",
        "ctime_ns = ctime_ns - 1",
        "ctime_ns = ctime_ns + 0.5",
        "row_check = row_check + 1",
        "row_check = 'check'",
        "inode = inode + 1000000",
        "device = device + 1",
    };
    cached_hash h = value_of(ident(0));
    h.dc_level.assign(72, 0xBB);
    hash_cache* c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    for (uint64_t i = 0; i <= changes.size(); ++i) cache_store(c, ident(100 + i), h);
    close_clean(c);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(cache_path().c_str(), &db), SQLITE_OK);
    for (size_t i = 0; i < changes.size(); ++i) {
        const std::string sql = "UPDATE files SET " + changes[i] + " WHERE inode = " + std::to_string(100 + i);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    c = open_clean(cache_path());
    ASSERT_NE(c, nullptr);
    for (size_t i = 0; i < changes.size(); ++i) {
        for (const file_identity& id : {ident(100 + i), ident(100 + i + 1000000), ident(100 + i, ident(0).mtime_ns,
                                                                                         ident(0).size, ident(0).device + 1)}) {
            cached_hash got;
            EXPECT_FALSE(cache_find(c, id, &got)) << changes[i];
        }
    }
    cached_hash got;
    ASSERT_TRUE(cache_find(c, ident(100 + changes.size()), &got)) << "the row left as stored";
    EXPECT_TRUE(same(got, h));
    close_clean(c);
}

#if !defined(_WIN32)
// The deadline of an open that must not wait.
void open_waited(int) {
    static constexpr char text[] = "cache_open still waits after 20 s: it opened what blocks\n";
    (void)!write(2, text, sizeof text - 1);
    _exit(1);
}
#endif

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void make_database(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A file that is not ours is refused and left as it was; so is a path where
// nothing can be made.
TEST_F(Cache, RefusesWhatIsNotItsOwn) {
    std::mt19937_64 rng(test_seed());
    const std::string newer_sql = "PRAGMA application_id=" + std::to_string(0x54544863) +
                                  "; PRAGMA user_version=3; CREATE TABLE files (device, inode, other);";
    struct row {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* says;
    };
    const row rows[] = {
        {"random bytes", [&](const std::string& p) { write_bytes(p, random_bytes(rng, 3 * 4096)); },
         "not a tthkit cache"},
        {"a text file",
         [&](const std::string& p) { std::ofstream(p) << "ROOTROOTROOT  some file\nand another line\n"; },
         "not a tthkit cache"},
        {"another application's database",
         [&](const std::string& p) { make_database(p, "CREATE TABLE files (device, inode); INSERT INTO files VALUES (1, 2)"); },
         "not a tthkit cache"},
        {"another application's id",
         [&](const std::string& p) { make_database(p, "PRAGMA application_id=1234; PRAGMA user_version=1"); },
         "not a tthkit cache"},
        {"a newer schema", [&](const std::string& p) { make_database(p, newer_sql.c_str()); },
         "newer tthkit (schema 3)"},
        {"a directory", [&](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
#if !defined(_WIN32)
        {"a FIFO", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"a socket",
         [&](const std::string& p) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(p.size(), sizeof addr.sun_path);
             std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_EQ(bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
             close(s);
         },
         "not a regular file"},
#endif
    };
    int n = 0;
    for (const row& r : rows) {
        const std::string path = (dir / ("refused" + std::to_string(n++))).string();
        r.make(path);
        const std::vector<uint8_t> before = fs::is_regular_file(path) ? file_bytes(path) : std::vector<uint8_t>{};
        std::string warning;
#if !defined(_WIN32)
        // An open that waits on a FIFO ends the test with a message.
        signal(SIGALRM, open_waited);
        alarm(20);
#endif
        hash_cache* c = cache_open(path, &warning);
#if !defined(_WIN32)
        alarm(0);
#endif
        EXPECT_EQ(c, nullptr) << r.what;
        cache_close(c);
        EXPECT_NE(warning.find("cache " + path + ": "), std::string::npos) << r.what << ": " << warning;
        EXPECT_NE(warning.find(r.says), std::string::npos) << r.what << ": " << warning;
        EXPECT_NE(warning.find("going on without it"), std::string::npos) << r.what << ": " << warning;
        EXPECT_EQ(warning.find('\n'), std::string::npos) << r.what;
        if (fs::is_regular_file(path)) {
            EXPECT_EQ(file_bytes(path), before) << r.what << " was changed";
        }
        EXPECT_FALSE(fs::exists(path + "-wal")) << r.what;
    }
    const std::string under_a_file = write_file("plain", {1}) + "/cache.sqlite";
    for (const std::string& path : {under_a_file, (dir / "plain" / "sub" / "cache.sqlite").string(),
                                    dir.string(), std::string()}) {
        std::string warning;
        EXPECT_EQ(cache_open(path, &warning), nullptr) << path;
        EXPECT_NE(warning.find("going on without it"), std::string::npos) << path << ": " << warning;
    }
}

std::string hex_blob(const uint8_t* bytes, size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "x'";
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out + "'";
}

// Schema 1 knew a file by device, inode, size and mtime alone, so that its
// rows may be those of another file that had the inode. Its file is made
// anew without them: a row as it wrote it, with the check it gave, is never
// believed, and what is stored after is kept.
TEST_F(Cache, DropsTheEntriesOfSchemaOne) {
    const std::string path = cache_path();
    const file_identity id = ident(9);
    const cached_hash h = value_of(id);
    std::vector<uint8_t> row(32 + 24 + h.dc_level.size());
    tth::store_le64(row.data(), id.device);
    tth::store_le64(row.data() + 8, id.inode);
    tth::store_le64(row.data() + 16, id.size);
    tth::store_le64(row.data() + 24, static_cast<uint64_t>(id.mtime_ns));
    std::memcpy(row.data() + 32, h.root, 24);
    if (!h.dc_level.empty()) std::memcpy(row.data() + 56, h.dc_level.data(), h.dc_level.size());
    uint64_t check[3];
    tth::tiger(row.data(), static_cast<uint32_t>(row.size()), check);
    const std::string sql =
        "PRAGMA journal_mode=WAL; PRAGMA application_id=" + std::to_string(0x54544863) +
        "; PRAGMA user_version=1;"
        " CREATE TABLE files (device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL,"
        " mtime_ns INTEGER NOT NULL, root BLOB NOT NULL, dc_level BLOB, row_check INTEGER NOT NULL,"
        " PRIMARY KEY (device, inode));"
        " INSERT INTO files VALUES (" + std::to_string(id.device) + ", " + std::to_string(id.inode) + ", " +
        std::to_string(id.size) + ", " + std::to_string(id.mtime_ns) + ", " + hex_blob(h.root, 24) + ", " +
        (h.dc_level.empty() ? std::string("NULL") : hex_blob(h.dc_level.data(), h.dc_level.size())) + ", " +
        std::to_string(static_cast<int64_t>(check[0])) + ")";
    make_database(path, sql.c_str());

    hash_cache* c = open_clean(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(look_up(c, id), look::miss) << "a row of schema 1";
    const file_identity other = ident(10);
    cache_store(c, other, value_of(other));
    close_clean(c);
    c = open_clean(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(look_up(c, id), look::miss) << "a row of schema 1, once reopened";
    EXPECT_EQ(look_up(c, other), look::hit) << "a store after";
    close_clean(c);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT user_version FROM pragma_user_version), count(*) FROM files", -1,
                                 &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2) << "schema";
    EXPECT_EQ(sqlite3_column_int(st, 1), 1) << "rows";
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(Cache, MakesItsDirectoryForItsOwnerAlone) {
    // Neither a nor b exists yet, so the open has to create both levels.
    const fs::path deep = dir / "a" / "b" / "cache.sqlite";
    hash_cache* c = open_clean(deep.string());
    ASSERT_NE(c, nullptr);
    close_clean(c);
    EXPECT_TRUE(fs::is_regular_file(deep));
#if !defined(_WIN32)
    for (const fs::path& made : {dir / "a", dir / "a" / "b"})
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
#endif
}

// A truncated cache or one with pages overwritten is refused, or opens with
// lookups that miss or hit right, never wrong; stores into it do no harm.
TEST_F(Cache, DamagedFilesMissOrRefuse) {
    constexpr uint64_t count = 3000;
    const std::string path = cache_path();
    fill(path, 0, count);
    const std::vector<uint8_t> whole = file_bytes(path);
    // The cuts and page numbers below are worked out from this size; a small file would make some
    // of them meaningless.
    ASSERT_GT(whole.size(), 16 * 4096u);
    std::mt19937_64 rng(test_seed());
    struct damage {
        std::string what;
        std::vector<uint8_t> bytes;
    };
    std::vector<damage> cases;
    // SQLite's header takes the first 100 bytes, so these cuts leave nothing, part of the header,
    // the header alone, whole pages, and a file that lacks just its last page or last byte.
    for (size_t size : {size_t{0}, size_t{50}, size_t{100}, size_t{4096}, size_t{3 * 4096}, whole.size() / 2,
                        whole.size() - 4096, whole.size() - 1})
        cases.push_back({"cut to " + std::to_string(size), {whole.begin(), whole.begin() + static_cast<long>(size)}});
    for (int round = 0; round < 6; ++round) {
        std::vector<uint8_t> bytes = whole;
        // Picks any 4096-byte block but the first, which holds the header: with 80 blocks, 1 +
        // rng() % 79 gives 1 to 79. With the header intact, the damage is more likely to be met in
        // lookups than at opening.
        const size_t page = 1 + rng() % (whole.size() / 4096 - 1);
        const std::vector<uint8_t> junk = random_bytes(rng, 4096);
        std::copy(junk.begin(), junk.end(), bytes.begin() + static_cast<long>(page * 4096));
        cases.push_back({"page " + std::to_string(page) + " overwritten", bytes});
    }
    {
        std::vector<uint8_t> bytes = whole;
        // Starts behind the 100 header bytes. The value xored in is 1 to 255 and never 0, so no
        // flip is without effect.
        for (int i = 0; i < 200; ++i) bytes[100 + rng() % (bytes.size() - 100)] ^= static_cast<uint8_t>(1 + rng() % 255);
        cases.push_back({"bytes flipped", bytes});
    }
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        const std::string damaged = (dir / "damaged.sqlite").string();
        fs::remove(damaged);
        write_bytes(damaged, d.bytes);
        std::string warning;
        hash_cache* c = cache_open(damaged, &warning);
        // Refusing the file is a valid outcome, but only with a warning that says so.
        if (c == nullptr) {
            EXPECT_NE(warning, "");
            continue;
        }
        int wrong = 0;
        for (uint64_t i = 0; i < count; ++i) wrong += look_up(c, ident(i)) == look::wrong;
        EXPECT_EQ(wrong, 0);
        // 300 stores are more than a batch of 256, so the cache tries to write into the damaged
        // file while it is still open, and the lookups that follow run after that attempt.
        for (uint64_t i = count; i < count + 300; ++i) cache_store(c, ident(i), value_of(ident(i)));
        for (uint64_t i = 0; i < count + 300; ++i) wrong += look_up(c, ident(i)) == look::wrong;
        EXPECT_EQ(wrong, 0);
        // The warning is deliberately not checked: writing to a damaged file may fail, as long as
        // no lookup is wrong.
        cache_close(c, &warning);
    }
}

// Another process holding the write lock past the busy timeout costs a
// batch and a warning, not the run: lookups go on, and once the lock is
// free stores go again.
TEST_F(Cache, ALockHeldTooLongDropsABatch) {
    const std::string path = cache_path();
    fill(path, 0, 10);
    hash_cache* c = open_clean(path);
    ASSERT_NE(c, nullptr);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; DELETE FROM files WHERE inode = 0", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // A batch's worth of stores: the last one writes them, or gives up.
    for (uint64_t i = 100; i < 100 + 256; ++i) cache_store(c, ident(i), value_of(ident(i)));
    EXPECT_EQ(cache_take_warning(c), "") << "told at the close";
    for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(look_up(c, ident(i)), look::hit) << "lookups go on";
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    cache_store(c, ident(1000), value_of(ident(1000)));
    std::string warning;
    cache_close(c, &warning);
    EXPECT_EQ(warning.find("cache " + path + ": 256 hashes not kept: "), 0u) << warning;
    EXPECT_EQ(warning.find('\n'), std::string::npos);
    c = open_clean(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(look_up(c, ident(1000)), look::hit) << "a later store";
    EXPECT_EQ(look_up(c, ident(0)), look::hit);
    int kept = 0;
    for (uint64_t i = 100; i < 100 + 256; ++i) kept += look_up(c, ident(i)) == look::hit;
    EXPECT_EQ(kept, 0) << "the dropped batch";
    close_clean(c);
}

#if !defined(_WIN32)
// The environment's directories, as XDG and POSIX homes name them.
TEST(CachePath, FollowsTheEnvironment) {
    struct row {
        const char* xdg;   // null: unset
        const char* home;
        const char* path;
    };
    const row rows[] = {
        {"/x/cache", "/home/u", "/x/cache/tthkit/cache.sqlite"},
        {"/x/cache/", "/home/u", "/x/cache/tthkit/cache.sqlite"},
        {"relative", "/home/u", "/home/u/.cache/tthkit/cache.sqlite"},
        {"", "/home/u", "/home/u/.cache/tthkit/cache.sqlite"},
        {nullptr, "/home/u", "/home/u/.cache/tthkit/cache.sqlite"},
        {nullptr, "/", "/.cache/tthkit/cache.sqlite"},
        {nullptr, nullptr, ""},
        {"relative", nullptr, ""},
        {"/x", nullptr, "/x/tthkit/cache.sqlite"},
    };
    const char* saved_xdg = std::getenv("XDG_CACHE_HOME");
    const char* saved_home = std::getenv("HOME");
    const std::string xdg_was = saved_xdg ? saved_xdg : "", home_was = saved_home ? saved_home : "";
    auto set = [](const char* name, const char* value) {
        if (value == nullptr) unsetenv(name);
        else setenv(name, value, 1);
    };
    for (const row& r : rows) {
        set("XDG_CACHE_HOME", r.xdg);
        set("HOME", r.home);
        EXPECT_EQ(cache_default_path(), r.path) << (r.xdg ? r.xdg : "(unset)") << ", " << (r.home ? r.home : "(unset)");
    }
    set("XDG_CACHE_HOME", saved_xdg ? xdg_was.c_str() : nullptr);
    set("HOME", saved_home ? home_was.c_str() : nullptr);
}

// Processes: fork() is POSIX's.

template <class F>
pid_t spawn(F body) {
    const pid_t pid = fork();
    // The child runs body alone and leaves through _exit, so it never returns into GoogleTest to
    // run the remaining tests a second time. Its result is the exit status, which is why bodies
    // return a number of their own for each failure.
    if (pid == 0) {
        const int rc = body();
        // _exit does not flush stdio buffers, so a message from body could be lost without this.
        std::fflush(stderr);
        _exit(rc);
    }
    return pid;
}

// The child's exit status, or 128 + the signal that ended it.
int wait_for(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each process stores every inode under a time of its own and looks up what
// the others stored meanwhile; all open one new file at once. Whoever wrote
// an inode last, its entry is one of those stored, and every inode has one.
TEST_F(Cache, ProcessesShareOneFile) {
    constexpr uint64_t inodes = 2000;
    for (int processes : {2, 8}) {
        SCOPED_TRACE(std::to_string(processes) + " processes");
        const std::string path = (dir / ("shared" + std::to_string(processes) + ".sqlite")).string();
        // A starting signal: children block reading the pipe until every write end is closed, then
        // all open the new file at nearly the same time.
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < processes; ++p)
            children.push_back(spawn([&, p] {
                // The child inherits a write end too. If it kept it open, the read below would
                // never see the end of the pipe, neither here nor in the other children.
                close(start[1]);
                char go;
                // No byte is ever sent, so 0, the end of the pipe, is the signal to go; anything
                // else is a failure.
                if (read(start[0], &go, 1) != 0) return 10;
                std::string warning;
                hash_cache* c = cache_open(path, &warning);
                if (c == nullptr || !warning.empty()) {
                    std::fprintf(stderr, "process %d: open: %s\n", p, warning.c_str());
                    return 11;
                }
                int wrong = 0;
                for (uint64_t i = 0; i < inodes; ++i) {
                    // 7 and 2000 have no common factor, so i runs through every inode exactly
                    // once. The offset keeps processes apart: process 0 starts at inode 0, process
                    // 1 at 131.
                    const uint64_t inode = (i * 7 + static_cast<uint64_t>(p) * 131) % inodes;
                    // The process number serves as the modification time, so all processes compete
                    // for the entry of one file with identities and hashes that can be told apart.
                    cache_store(c, ident(inode, p), value_of(ident(inode, p)));
                    for (int q = 0; q < processes; ++q) wrong += look_up(c, ident(i, q)) == look::wrong;
                }
                cache_close(c, &warning);
                if (wrong != 0 || !warning.empty()) {
                    std::fprintf(stderr, "process %d: %d wrong; %s\n", p, wrong, warning.c_str());
                    return 12;
                }
                return 0;
            }));
        close(start[0]);
        close(start[1]);
        for (pid_t child : children) EXPECT_EQ(wait_for(child), 0);
        hash_cache* c = open_clean(path);
        ASSERT_NE(c, nullptr);
        int wrong = 0, without = 0;
        for (uint64_t i = 0; i < inodes; ++i) {
            int hits = 0;
            for (int q = 0; q < processes; ++q) {
                const look l = look_up(c, ident(i, q));
                hits += l == look::hit;
                wrong += l == look::wrong;
            }
            // Each inode has a single entry, that of its last writer, so exactly one of the
            // processes' identities hits. No hit would be a lost store, two would mean that an
            // entry was not replaced.
            without += hits != 1;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(without, 0) << "inodes without exactly one entry";
        close_clean(c);
    }
}

// A process killed at any moment of its stores leaves a file that opens
// cleanly, with entries that are ones stored.
TEST_F(Cache, KillNineLeavesAUsableFile) {
    const std::string path = cache_path();
    constexpr uint64_t inodes = 2000;
    constexpr int rounds = 20;
    std::mt19937_64 rng(test_seed());
    int found = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = spawn([&] {
            close(ready[0]);
            std::string warning;
            hash_cache* c = cache_open(path, &warning);
            // Returning closes the pipe without a byte, which the parent sees as a failed read.
            if (c == nullptr) return 11;
            (void)!write(ready[1], "r", 1);
            // Never ends by itself; only the signal stops it, so the kill can fall between stores
            // or in the middle of writing a batch.
            for (uint64_t k = 0;; ++k) {
                const file_identity id = ident((k * 7 + static_cast<uint64_t>(round)) % inodes, round);
                cache_store(c, id, value_of(id));
            }
        });
        // Without its own write end open, the parent's read returns 0 if the child ends early,
        // instead of waiting forever.
        close(ready[1]);
        char r;
        // The byte arrives after the child has opened the cache, so the random delay of up to 60
        // ms is spent on stores and not on opening.
        ASSERT_EQ(read(ready[0], &r, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
        kill(child, SIGKILL);
        // Shows that the signal ended the child: 128 + 9 = 137, where a child that failed to open
        // would give 11.
        EXPECT_EQ(wait_for(child), 128 + SIGKILL);

        hash_cache* c = open_clean(path);
        ASSERT_NE(c, nullptr);
        int wrong = 0;
        for (uint64_t i = 0; i < inodes; ++i)
            for (int q = 0; q <= round; ++q) {
                // Entries of earlier rounds may still be in the file, since the rounds share it
                // and use their number as the time; so every round up to this one is tried.
                const look l = look_up(c, ident(i, q));
                wrong += l == look::wrong;
                found += l == look::hit;
            }
        EXPECT_EQ(wrong, 0);
        close_clean(c);
    }
    // A single round may be killed before its first batch is written, so hits are demanded only of
    // all the rounds together.
    EXPECT_GT(found, 0) << "no batch was ever kept";
}

// A write refused for want of room costs its batch; lookups go on, and
// stores once there is room again are kept. The close tells, once, how many
// were lost in all batches: as many as are missing. The room is a limit on
// file sizes, set in a child.
TEST_F(Cache, AFullDiskDropsBatchesAndCountsThem) {
    const std::string path = cache_path();
    fill(path, 0, 10);
    cached_hash big = value_of(ident(0));
    big.dc_level.assign(24 * cache_level_max, 0x5A);
    constexpr uint64_t stores = 1000;
    const pid_t child = spawn([&] {
        signal(SIGXFSZ, SIG_IGN);
        std::string warning;
        hash_cache* c = cache_open(path, &warning);
        if (c == nullptr) return 11;
        struct rlimit was;
        getrlimit(RLIMIT_FSIZE, &was);
        struct rlimit full = was;
        full.rlim_cur = 256 * 1024;
        if (setrlimit(RLIMIT_FSIZE, &full) != 0) return 12;
        for (uint64_t i = 100; i < 100 + stores; ++i) cache_store(c, ident(i), big);
        warning = cache_take_warning(c);
        if (!warning.empty()) {
            std::fprintf(stderr, "before the close: %s\n", warning.c_str());
            return 13;
        }
        for (uint64_t i = 0; i < 10; ++i)
            if (look_up(c, ident(i)) != look::hit) return 14;
        setrlimit(RLIMIT_FSIZE, &was);
        cache_store(c, ident(5000), value_of(ident(5000)));
        cache_close(c, &warning);
        unsigned long long told = 0;
        if (std::sscanf(warning.c_str(), ("cache " + path + ": %llu hashes not kept: ").c_str(), &told) != 1 ||
            warning.find('\n') != std::string::npos) {
            std::fprintf(stderr, "close: %s\n", warning.c_str());
            return 15;
        }
        c = cache_open(path, &warning);
        if (c == nullptr) return 16;
        uint64_t missing = 0;
        cached_hash got;
        for (uint64_t i = 100; i < 100 + stores; ++i) missing += !cache_find(c, ident(i), &got);
        cache_close(c);
        if (told != missing || missing == 0) {
            std::fprintf(stderr, "told %llu not kept, %llu missing: %s\n", told,
                         static_cast<unsigned long long>(missing), warning.c_str());
            return 17;
        }
        return 0;
    });
    EXPECT_EQ(wait_for(child), 0);
    hash_cache* c = open_clean(path);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(look_up(c, ident(5000)), look::hit) << "the store once there was room";
    cached_hash got;
    EXPECT_FALSE(cache_find(c, ident(100), &got)) << "the first batch";
    for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(look_up(c, ident(i)), look::hit);
    close_clean(c);
}

// What a read-only cache gives, seen by a user who may not write: as root,
// a child drops to nobody for that.
TEST_F(Cache, ReadOnlyServesLookupsAndKeepsNothing) {
    struct row {
        const char* what;
        fs::perms file;  // none: no file
        fs::perms dir;
        bool opens;
    };
    using fs::perms;
    const perms rw = perms::owner_read | perms::owner_write | perms::group_read | perms::group_write |
                     perms::others_read | perms::others_write;
    const perms ro = perms::owner_read | perms::group_read | perms::others_read;
    const perms dir_ro = ro | perms::owner_exec | perms::group_exec | perms::others_exec;
    const row rows[] = {
        {"read-only file", ro, perms::all, true},
        {"read-only directory", rw, dir_ro, true},
        {"both read-only", ro, dir_ro, true},
        {"no file in a read-only directory", perms::none, dir_ro, false},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const fs::path sub = dir / ("ro" + std::to_string(n++));
        fs::create_directory(sub);
        const std::string path = (sub / "cache.sqlite").string();
        if (r.file != perms::none) {
            // The file is filled before any permission is taken away, and the directory is closed
            // last, because creating the file needs both to be writable.
            fill(path, 0, 300);
            fs::permissions(path, r.file);
        }
        fs::permissions(sub, r.dir);
        const pid_t child = spawn([&] {
            // Root is not held back by permission bits, so the child gives root up. The group has
            // to go first: after setuid it would no longer have the right to change it.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 20;
            std::string warning;
            hash_cache* c = cache_open(path, &warning);
            if ((c != nullptr) != r.opens) {
                std::fprintf(stderr, "opened: %d: %s\n", c != nullptr, warning.c_str());
                return 21;
            }
            // Every row expects a warning that begins with the cache's path, also where the
            // read-only cache opens and serves lookups.
            if (warning.find("cache " + path + ": ") != 0) return 22;
            if (c == nullptr) return warning.find("going on without it") != std::string::npos ? 0 : 23;
            if (warning.find("read-only; nothing new will be kept") == std::string::npos) return 24;
            // From several threads, each of which may open a reader of its own.
            std::atomic<int> misses{0};
            std::vector<std::thread> readers;
            for (uint64_t t = 0; t < 4; ++t)
                readers.emplace_back([&, t] {
                    // The four threads share out the 300 ids: thread 1 takes 1, 5, 9 up to 297.
                    // Every id was stored, so each lookup must hit.
                    for (uint64_t i = t; i < 300; i += 4) misses += look_up(c, ident(i)) != look::hit;
                });
            for (std::thread& t : readers) t.join();
            if (misses != 0) return 25;
            // More than a batch, so a write would be due during the loop and not only at the
            // close. The stores must be dropped quietly: cache_close has to leave the warning
            // empty.
            for (uint64_t i = 1000; i < 1300; ++i) cache_store(c, ident(i), value_of(ident(i)));
            cache_close(c, &warning);
            if (!warning.empty()) {
                std::fprintf(stderr, "close: %s\n", warning.c_str());
                return 26;
            }
            return 0;
        });
        EXPECT_EQ(wait_for(child), 0);
        // Access is given back to the directory first and then to the file, so that the parent can
        // open the cache for writing and see what it holds.
        fs::permissions(sub, perms::all);
        if (r.file != perms::none) {
            fs::permissions(path, rw);
            hash_cache* c = open_clean(path);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(look_up(c, ident(1000)), look::miss) << "nothing new was kept";
            EXPECT_EQ(look_up(c, ident(0)), look::hit);
            close_clean(c);
        }
    }
}
#endif  // !_WIN32

#else  // !TTHKIT_CACHE_SQLITE

// Without SQLite nothing opens, with a warning, and everything else takes
// the null cache.
TEST(Cache, StubOpensNothing) {
    EXPECT_FALSE(cache_built());
    EXPECT_EQ(cache_default_path(), "");
    std::string warning;
    hash_cache* c = cache_open("some.sqlite", &warning);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(warning.find("cache some.sqlite: "), std::string::npos) << warning;
    EXPECT_NE(warning.find("going on without it"), std::string::npos) << warning;
    cached_hash h;
    EXPECT_FALSE(cache_find(c, file_identity{}, &h));
    cache_store(c, file_identity{}, h);
    EXPECT_EQ(cache_take_warning(c), "");
    cache_close(c, &warning);
    // The string still held the warning from cache_open, so this shows that closing a null cache
    // clears it.
    EXPECT_EQ(warning, "");
}

#endif

}  // namespace
