// The command's engine through its seam: files held in memory that a test
// makes slow, failing or changing, so that order, bounds and failures are
// checked without timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "engine.h"
#include "rofile.h"
#include "plan.h"
#include "progress_line.h"
#include "support.h"
#include "system.h"
#include "options.h"
#include "thex.h"
#include "thex_level.h"

// The walk's side of the system, which the command's main file holds: the
// walk's test names plain ASCII paths, the same on every system.
namespace tth::cli {
bool name_usable(const std::string&) { return true; }
std::filesystem::path system_path(const std::string& name) { return std::filesystem::path(name); }
bool entry_name(const std::filesystem::path& entry, std::string* name) {
    *name = entry.string();
    return true;
}
std::string join_path(const std::string& dir, const std::string& entry) { return dir + "/" + entry; }
}  // namespace tth::cli

namespace {

using namespace tth;
using namespace tth::cli;
using namespace std::chrono_literals;

constexpr uint32_t chunk = 8192;  // small chunks, so that small files make many

struct fake_file {
    std::string data;         // what reads deliver
    uint64_t size = 0;        // the size open reports
    uint64_t size_after = 0;  // the size at the look after the last read
    // How much the times have moved at that look (a write, a chmod).
    int64_t mtime_moved = 0;
    int64_t ctime_moved = 0;
    bool stream = false;
    bool pseudo = false;      // as /sys's: its size says nothing, read in sequence
    int open_error = 0;
    // Another name of the file link_to (hard links): its bytes and identity
    // are that file's; links counts a file's names.
    std::string link_to;
    uint32_t links = 1;
    // How far this name sees the modification time moved at its open and after.
    int64_t mtime_seen = 0;
};

// Files in memory, with hooks that run inside the reads.
struct fake_fs {
    std::map<std::string, fake_file> files;
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, int> opened;  // opens so far, by name
    std::map<std::string, int> closed;  // closes so far, by the name opened
    int in_flight = 0;                  // opened and not yet closed
    int most_in_flight = 0;
    std::map<std::string, uint64_t> device;  // where each file lies
    std::map<uint64_t, int> reading_on;      // reads under way on a device now
    std::map<uint64_t, int> most_on;
    bool cached = false;                     // every file in memory: read_cached answers
    int cached_reads = 0;
    int cached_reading = 0;                  // read_cached calls under way now
    int most_cached_reading = 0;
    // Runs inside each read_cached of a file in memory, the fake's lock held.
    std::function<void(std::unique_lock<std::mutex>& lock)> in_cached_read;
    // A file in memory up to an offset: read_cached answers for pieces wholly below it.
    std::map<std::string, uint64_t> cached_to;
    // Files on a file system kept in memory: in_memory says 1 of them.
    std::set<std::string> memory_fs;
    // The disk a device lies on, where said; else each device is a disk of its own.
    std::map<uint64_t, uint64_t> disk_of;
    // Files with a read under way on a device now, and the most at once.
    std::map<uint64_t, std::map<std::string, int>> files_reading_on;
    std::map<uint64_t, size_t> most_files_on;
    struct advice {
        source_advice what;
        uint64_t offset, length;
    };
    std::map<std::string, std::vector<advice>> advised;  // by the file read, in the order given
    // What each read at offset 0 of a file asked for, from the disk or from memory, in order.
    std::map<std::string, std::vector<uint32_t>> asked_first;
    std::set<std::thread::id> readers;
    // Runs before each read of name at offset; returns an error to fail it with, or 0.
    std::function<int(const std::string& name, uint64_t offset)> before_read;
    // Runs at each open.
    std::function<void(const std::string& name)> on_open;
    // Runs once a shared chunk of name at offset is counted in.
    std::function<void(const std::string& name, uint64_t offset)> on_chunk_done;

    void add(const std::string& name, std::string data) {
        fake_file f;
        f.size = f.size_after = data.size();
        f.data = std::move(data);
        files[name] = std::move(f);
    }

    // name as another name of target.
    void link(const std::string& name, const std::string& target) {
        fake_file f;
        f.link_to = target;
        files[name] = std::move(f);
        ++files[target].links;
    }

    // Waits (up to a bound, so that a faulty engine fails instead of hanging) for pred,
    // and fails the test with what was waited for when it never came. The bound
    // is far beyond what any run needs: under an emulator on a busy host a
    // worker may take seconds to be scheduled.
    template <typename Pred>
    bool wait_for(std::unique_lock<std::mutex>& lock, Pred pred, const char* what) {
        const bool came = cv.wait_for(lock, 60s, pred);
        if (!came) ADD_FAILURE() << "waited in vain for " << what;
        return came;
    }
};

struct handle {
    std::string name;         // the file read (the target of a link)
    uint64_t sequential = 0;  // the position of a stream
    std::string opened_as;    // the item's name
};

fake_fs* fs_of(void* context) { return static_cast<fake_fs*>(context); }

// The source's fd indexes this table.
std::vector<handle>& handles() {
    static std::vector<handle> table(4096);
    return table;
}
std::atomic<int> next_handle{0};

int fake_open(void* context, const item& it, source* out) {
    fake_fs* fs = fs_of(context);
    if (fs->on_open) fs->on_open(it.name);
    std::unique_lock<std::mutex> lock(fs->m);
    const fake_file& named = fs->files.at(it.name);
    ++fs->opened[it.name];
    if (named.open_error != 0) {
        fs->cv.notify_all();
        return named.open_error;
    }
    const std::string target = named.link_to.empty() ? it.name : named.link_to;
    const fake_file& f = fs->files.at(target);
    const int fd = next_handle++ % 4096;
    handles()[fd] = handle{target, 0, it.name};
    out->fd = fd;
    out->regular = !f.stream && !f.pseudo;
    out->size = out->regular ? f.size : 0;
    out->has_id = !f.stream;
    out->id = {1, std::hash<std::string>{}(target), f.size, 1000 + named.mtime_seen, 2000, 500, f.links};
    fs->most_in_flight = std::max(fs->most_in_flight, ++fs->in_flight);
    fs->cv.notify_all();
    return 0;
}

int32_t copy_out(fake_fs* fs, const std::string& name, void* buf, uint32_t count, uint64_t offset, int* error) {
    uint64_t d = 0;
    {
        std::lock_guard<std::mutex> guard(fs->m);
        const auto at = fs->device.find(name);
        if (at != fs->device.end()) d = at->second;
        fs->most_on[d] = std::max(fs->most_on[d], ++fs->reading_on[d]);
        auto& files = fs->files_reading_on[d];
        ++files[name];
        fs->most_files_on[d] = std::max(fs->most_files_on[d], files.size());
    }
    const int e = fs->before_read ? fs->before_read(name, offset) : 0;
    std::lock_guard<std::mutex> guard(fs->m);
    --fs->reading_on[d];
    if (--fs->files_reading_on[d][name] == 0) fs->files_reading_on[d].erase(name);
    if (e != 0) {
        *error = e;
        return -1;
    }
    fs->readers.insert(std::this_thread::get_id());
    fs->cv.notify_all();
    const std::string& data = fs->files.at(name).data;
    if (offset >= data.size()) return 0;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, data.size() - offset));
    std::memcpy(buf, data.data() + offset, n);
    return static_cast<int32_t>(n);
}

void note_first_ask(fake_fs* fs, const std::string& name, uint32_t count, uint64_t offset) {
    if (offset != 0) return;
    std::lock_guard<std::mutex> guard(fs->m);
    fs->asked_first[name].push_back(count);
}

int32_t fake_read_at(void* context, const source& s, void* buf, uint32_t count, uint64_t offset, int* error) {
    note_first_ask(fs_of(context), handles()[s.fd].name, count, offset);
    return copy_out(fs_of(context), handles()[s.fd].name, buf, count, offset, error);
}

int32_t fake_read(void* context, const source& s, void* buf, uint32_t count, int* error) {
    handle& h = handles()[s.fd];
    // Streams deliver in small pieces, as pipes do.
    const int32_t n = copy_out(fs_of(context), h.name, buf, std::min<uint32_t>(count, 1000), h.sequential, error);
    if (n > 0) h.sequential += static_cast<uint64_t>(n);
    return n;
}

int32_t fake_read_cached(void* context, const source& s, void* buf, uint32_t count, uint64_t offset) {
    fake_fs* fs = fs_of(context);
    note_first_ask(fs, handles()[s.fd].name, count, offset);
    std::unique_lock<std::mutex> lock(fs->m);
    const std::string& name = handles()[s.fd].name;
    const auto part = fs->cached_to.find(name);
    if (!fs->cached && part == fs->cached_to.end()) return -1;
    const std::string& data = fs->files.at(name).data;
    const uint64_t n = offset >= data.size() ? 0 : std::min<uint64_t>(count, data.size() - offset);
    if (!fs->cached && offset + n > part->second) return -1;
    ++fs->cached_reads;
    fs->most_cached_reading = std::max(fs->most_cached_reading, ++fs->cached_reading);
    fs->cv.notify_all();
    if (fs->in_cached_read) fs->in_cached_read(lock);
    --fs->cached_reading;
    std::memcpy(buf, data.data() + offset, n);
    return static_cast<int32_t>(n);
}

int fake_in_memory(void* context, const source& s) {
    fake_fs* fs = fs_of(context);
    std::lock_guard<std::mutex> guard(fs->m);
    return fs->memory_fs.count(handles()[s.fd].name) != 0 ? 1 : 0;
}

int fake_device_disk(void* context, uint64_t device, uint64_t* disk) {
    fake_fs* fs = fs_of(context);
    std::lock_guard<std::mutex> guard(fs->m);
    const auto at = fs->disk_of.find(device);
    *disk = at != fs->disk_of.end() ? at->second : device;
    return 0;
}

void fake_advise(void* context, const source& s, source_advice what, uint64_t offset, uint64_t length) {
    fake_fs* fs = fs_of(context);
    std::lock_guard<std::mutex> guard(fs->m);
    fs->advised[handles()[s.fd].name].push_back({what, offset, length});
    fs->cv.notify_all();
}

int fake_identity_now(void* context, const source& s, platform::file_id* id) {
    fake_fs* fs = fs_of(context);
    std::lock_guard<std::mutex> guard(fs->m);
    const std::string& name = handles()[s.fd].name;
    const fake_file& f = fs->files.at(name);
    const int64_t seen = fs->files.at(handles()[s.fd].opened_as).mtime_seen;
    *id = {1,   std::hash<std::string>{}(name), f.size_after, 1000 + f.mtime_moved + seen, 2000 + f.ctime_moved,
           500, f.links};
    return 0;
}

void fake_chunk_done(void* context, const source& s, uint64_t offset) {
    fake_fs* fs = fs_of(context);
    if (fs->on_chunk_done) fs->on_chunk_done(handles()[s.fd].name, offset);
}

void fake_close(void* context, const source& s) {
    fake_fs* fs = fs_of(context);
    std::lock_guard<std::mutex> guard(fs->m);
    ++fs->closed[handles()[s.fd].opened_as];
    --fs->in_flight;
    fs->cv.notify_all();
}

source_ops ops_of(fake_fs* fs) {
    source_ops ops;
    ops.context = fs;
    ops.open = fake_open;
    ops.read_at = fake_read_at;
    ops.read = fake_read;
    ops.read_cached = fake_read_cached;
    ops.identity_now = fake_identity_now;
    ops.close = fake_close;
    ops.chunk_done = fake_chunk_done;
    ops.in_memory = fake_in_memory;
    ops.device_disk = fake_device_disk;
    ops.advise = fake_advise;
    return ops;
}

std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

std::string root_of(const std::string& data) {
    uint64_t root[3];
    EXPECT_EQ(thex_tiger_root_mem(data.data(), data.size(), 1, root), 0);
    uint8_t bytes[24];
    hash_to_bytes(root, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), 24);
}

std::string root_text(const result& r) { return std::string(reinterpret_cast<const char*>(r.root), 24); }

struct delivered {
    item it;
    result r;
};

// Ends the test program with a message when a run has not ended within a
// bound far beyond what any needs, rather than hanging until CTest gives up:
// a run that never ends cannot be failed any other way.
class deadline {
public:
    explicit deadline(const char* what)
        : watch_([this, what] {
              std::unique_lock<std::mutex> lock(m_);
              if (cv_.wait_for(lock, 120s, [&] { return done_; })) return;
              std::fprintf(stderr, "%s: the run did not end within 120 s\n", what);
              std::fflush(stderr);
              std::_Exit(1);
          }) {}
    ~deadline() {
        {
            std::lock_guard<std::mutex> guard(m_);
            done_ = true;
        }
        cv_.notify_all();
        watch_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watch_;
};

// Spins (the thread yielding) until flag is set, without making anything
// that came before it visible to this thread; fails the test when it never is.
bool spin_until(const std::atomic<bool>& flag, const char* what) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!flag.load(std::memory_order_relaxed)) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "waited in vain for " << what;
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Runs the items through an engine of threads workers; what came back, in
// order, and how the run ended in *end when asked. The plan's side owns the
// items, as the engine asks of it.
std::vector<delivered> run_items(fake_fs* fs, unsigned threads, std::vector<item> items,
                                 engine_settings settings = {},
                                 const std::function<bool(const delivered&)>& on_deliver = {},
                                 const std::function<bool(const item&, result*)>& known = {},
                                 run_end* end = nullptr) {
    if (settings.chunk == 0) settings.chunk = chunk;
    const deadline bound(::testing::UnitTest::GetInstance()->current_test_info()->name());
    engine* e = engine_create(threads);
    console con;
    const auto plan = std::make_shared<std::vector<item>>(std::move(items));
    std::vector<delivered> out;
    const run_end ended = engine_run(
        e, &con, settings, ops_of(fs),
        [plan, next = size_t{0}](item* it) mutable {
            if (next == plan->size()) return false;
            *it = (*plan)[next++];
            return true;
        },
        [&](const item& it, const result& r) {
            out.push_back({it, r});
            return !on_deliver || on_deliver(out.back());
        },
        {}, known);
    engine_destroy(e);
    if (end != nullptr) *end = ended;
    return out;
}

// stem and i, built in place: GCC 12 takes "f" + std::to_string(i) for an
// overlapping copy at -O3 (-Wrestrict).
std::string numbered(const char* stem, int i) {
    std::string name = stem;
    name += std::to_string(i);
    return name;
}

item file_item(const std::string& name) {
    item it;
    it.name = name;
    return it;
}

TEST(Engine, RootsOnEveryPathEqualTheLibrarys) {
    // Straddling the chunk: one read, a shared file, a stream, empty.
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, chunk - 1, chunk, chunk + 1, 3 * chunk + 5, 64 * chunk};
    for (const unsigned threads : {1u, 2u, 3u, 8u}) {
        fake_fs fs;
        std::vector<item> items;
        for (const size_t n : sizes) {
            for (const bool stream : {false, true}) {
                const std::string name = std::to_string(n) + (stream ? "s" : "");
                fs.add(name, random_bytes(n, static_cast<uint32_t>(n)));
                fs.files[name].stream = stream;
                items.push_back(file_item(name));
            }
        }
        const auto out = run_items(&fs, threads, items);
        ASSERT_EQ(out.size(), items.size());
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(out[i].it.name + " on " + std::to_string(threads) + " threads");
            EXPECT_EQ(out[i].it.name, items[i].name);
            ASSERT_TRUE(out[i].r.ok);
            const std::string& data = fs.files[out[i].it.name].data;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[i].r.root), 24), root_of(data));
            EXPECT_EQ(out[i].r.size, data.size());
        }
    }
}

// The level of a file of n bytes at block bytes, and its root, from the library.
std::pair<std::vector<uint8_t>, std::string> library_level(const std::string& data, uint64_t block) {
    rofile* h = rofopen_mem(data.data(), static_cast<uint32_t>(data.size()));
    if (h == nullptr) return {};
    uint8_t* level = nullptr;
    uint64_t count = 0;
    uint64_t root[3];
    const int rc = thex_tiger_level(h, static_cast<uint32_t>(block), &level, &count, root);
    rofclose(h);
    if (rc != 0) return {};
    std::vector<uint8_t> out(level, level + count * 24);
    std::free(level);
    uint8_t bytes[24];
    hash_to_bytes(root, bytes);
    return {out, std::string(reinterpret_cast<const char*>(bytes), 24)};
}

TEST(Engine, LevelsEqualTheLibrarys) {
    // Blocks smaller than, equal to and larger than a chunk (whose level is
    // folded from several chunks, also across the hand-over of a file
    // shared out), of files read whole, shared and as streams.
    for (const uint32_t block : {1024u, 4096u, chunk, 4 * chunk}) {
        for (const size_t n : {size_t{0}, size_t{1}, size_t{block}, size_t{block} + 1, size_t{10} * chunk + 3,
                               size_t{17} * chunk}) {
            for (const bool stream : {false, true}) {
                for (const unsigned threads : {1u, 4u}) {
                    SCOPED_TRACE("block " + std::to_string(block) + ", " + std::to_string(n) + " bytes" +
                                 (stream ? ", a stream" : "") + ", " + std::to_string(threads) + " threads");
                    fake_fs fs;
                    fs.add("f", random_bytes(n, 7));
                    fs.files["f"].stream = stream;
                    item it = file_item("f");
                    it.level_block = block;
                    const auto out = run_items(&fs, threads, {it});
                    ASSERT_EQ(out.size(), 1u);
                    ASSERT_TRUE(out[0].r.ok);
                    const auto [level, root] = library_level(fs.files["f"].data, block);
                    EXPECT_EQ(out[0].r.level, level);
                    EXPECT_EQ(out[0].r.level_block, block);
                    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0].r.root), 24), root);
                }
            }
        }
    }
}

// The Direct Connect level: chosen by the size where it is known, and grown
// as a stream goes, both the same as the library's rule; around 512 blocks
// of 64 KiB, where the block first doubles, and past the next doubling.
TEST(Engine, DirectConnectLevelsOfFilesAndStreams) {
    constexpr size_t least = 512 * 64 * 1024;
    for (const size_t n : {size_t{0}, size_t{5}, least - 1, least, least + 1, 2 * least + 65536 * 3 + 1}) {
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + " bytes" + (stream ? ", a stream" : ""));
            fake_fs fs;
            fs.add("f", random_bytes(n, 9));
            fs.files["f"].stream = stream;
            item it = file_item("f");
            it.level_block = level_dc;
            const auto out = run_items(&fs, 4, {it});
            ASSERT_EQ(out.size(), 1u);
            ASSERT_TRUE(out[0].r.ok);
            const uint64_t block = thex_dc_blocksize(n);
            EXPECT_EQ(out[0].r.level_block, block);
            const auto [level, root] = library_level(fs.files["f"].data, block);
            EXPECT_EQ(out[0].r.level, level);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0].r.root), 24), root);
        }
    }
}

// The first item is held back until most others have been opened (a worker
// takes a few at once, so those behind it in its share wait with it):
// results handed on as they finish would put it late.
TEST(Engine, DeliversInInputOrderWhateverFinishesFirst) {
    for (const unsigned threads : {2u, 3u, 8u, 64u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        fake_fs fs;
        std::vector<item> items;
        constexpr int n = 64;
        for (int i = 0; i < n; ++i) {
            fs.add(numbered("f", i), random_bytes(static_cast<size_t>(i) * 700, static_cast<uint32_t>(i)));
            items.push_back(file_item(numbered("f", i)));
        }
        bool held = false;
        fs.before_read = [&](const std::string& name, uint64_t) {
            if (name != "f0") return 0;
            std::unique_lock<std::mutex> lock(fs.m);
            held = fs.wait_for(lock, [&] { return fs.opened.size() >= n / 2; }, "half the files opened while f0 waits");
            return 0;
        };
        const auto out = run_items(&fs, threads, items);
        EXPECT_TRUE(held) << "the others were never opened while f0 waited";
        ASSERT_EQ(out.size(), items.size());
        for (int i = 0; i < n; ++i) EXPECT_EQ(out[i].it.name, items[i].name);
    }
}

// Files that known() answers are never opened, and come back in their place
// among the ones read, whoever answers first.
TEST(Engine, KnownFilesAreNotReadAndKeepTheirPlace) {
    for (const unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        fake_fs fs;
        std::vector<item> items;
        for (int i = 0; i < 40; ++i) {
            const std::string name = (i % 3 == 0 ? "read" : "known") + std::to_string(i);
            fs.add(name, random_bytes(static_cast<size_t>(i) * 3000, static_cast<uint32_t>(i)));
            items.push_back(file_item(name));
        }
        std::atomic<int> asked{0};
        const auto known = [&](const item& it, result* r) {
            ++asked;
            if (it.name.compare(0, 5, "known") != 0) return false;
            const std::string root = root_of(fs.files[it.name].data);
            std::memcpy(r->root, root.data(), 24);
            r->size = fs.files[it.name].data.size();
            r->ok = true;
            return true;
        };
        const auto out = run_items(&fs, threads, items, {}, {}, known);
        ASSERT_EQ(out.size(), items.size());
        EXPECT_EQ(asked.load(), 40);
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(items[i].name);
            EXPECT_EQ(out[i].it.name, items[i].name);
            const bool is_known = items[i].name.compare(0, 5, "known") == 0;
            EXPECT_EQ(out[i].r.known, is_known);
            EXPECT_EQ(fs.opened.count(items[i].name), is_known ? 0u : 1u);
            ASSERT_TRUE(out[i].r.ok);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[i].r.root), 24), root_of(fs.files[items[i].name].data));
        }
    }
}

TEST(Engine, DiagnosticsAndBadLinesKeepTheirPlace) {
    fake_fs fs;
    fs.add("a", "x");
    fs.add("b", "y");
    fs.before_read = [&](const std::string& name, uint64_t) {
        if (name == "a") std::this_thread::sleep_for(20ms);  // a finishes after the notes are in
        return 0;
    };
    item note;
    note.kind = item_kind::diagnostic;
    note.name = "d";
    item bad;
    bad.kind = item_kind::bad_line;
    bad.line = 3;
    const auto out = run_items(&fs, 4, {file_item("a"), note, bad, file_item("b")});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].it.name, "a");
    EXPECT_EQ(out[1].it.kind, item_kind::diagnostic);
    EXPECT_EQ(out[2].it.kind, item_kind::bad_line);
    EXPECT_EQ(out[3].it.name, "b");
}

// However many items there are, no item is opened more than a window ahead
// of the output, even while the first one holds everything up; and a list's
// leaves, which travel with its items, count against a bound of bytes too.
TEST(Engine, HoldsAtMostAWindowOfItems) {
    struct row {
        const char* what;
        int items;
        size_t window;
        uint64_t window_bytes;
        size_t level_bytes;  // listed leaves each item carries
        // The first waits until this many are opened (all the window may
        // hold), then a while more, in which a window that held more would
        // show it.
        size_t hold_until;
        std::chrono::milliseconds linger;
        // Opened ahead of the output: the output frees a batch of slots
        // before it hands them on, so up to twice what the window holds.
        int most;
        int least;
    };
    constexpr size_t mib = 1 << 20;
    const row rows[] = {
        {"16 items", 300, 16, 0, 0, 8, 0ms, 2 * 16, 7},
        {"4 MiB of leaves", 40, 0, 4 * mib, mib, 3, 200ms, 2 * 4, 3},
        {"the default bound", 40, 0, 0, mib, 12, 0ms, 40, 11},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fake_fs fs;
        std::vector<item> items;
        for (int i = 0; i < r.items; ++i) {
            fs.add(std::to_string(i), random_bytes(100, static_cast<uint32_t>(i)));
            items.push_back(file_item(std::to_string(i)));
            items.back().level.assign(r.level_bytes, 0);
        }
        std::atomic<int> handed_on{0};
        std::atomic<int> most_ahead{0};
        fs.on_open = [&](const std::string& name) {
            const int ahead = std::stoi(name) - handed_on.load();
            int seen = most_ahead.load();
            while (ahead > seen && !most_ahead.compare_exchange_weak(seen, ahead)) {
            }
            if (name != "0") return;
            std::unique_lock<std::mutex> lock(fs.m);
            fs.wait_for(lock, [&] { return fs.opened.size() >= r.hold_until; }, "the window's worth of opens");
            lock.unlock();
            std::this_thread::sleep_for(r.linger);
        };
        engine_settings settings;
        settings.window = r.window;
        settings.window_bytes = r.window_bytes;
        const auto out = run_items(&fs, 8, items, settings, [&](const delivered&) {
            ++handed_on;
            return true;
        });
        ASSERT_EQ(out.size(), items.size());
        EXPECT_LE(most_ahead.load(), r.most);
        EXPECT_GE(most_ahead.load(), r.least);
    }
}

// Two chunks of a shared file fail, the later one in the file first in time:
// its failure is counted in before the earlier chunk's read may fail. A file
// is shared out only once another worker waits, which it may not do yet when
// the file's own worker comes to the earlier chunk: such a run, told by who
// read what (chunk 1 by the same thread, not counted in as a shared chunk),
// says nothing, and the file is hashed again.
TEST(Engine, ReportsTheEarliestFailingChunk) {
    constexpr int early = 100, late = 200;
    int telling = 0;
    for (int attempt = 0; attempt < 50 && telling == 0; ++attempt) {
        fake_fs fs;
        fs.add("f", random_bytes(16 * chunk, 3));
        bool late_counted = false;
        bool second_counted = false;
        bool shared = false;
        std::thread::id second_reader;
        fs.before_read = [&](const std::string&, uint64_t offset) {
            std::unique_lock<std::mutex> lock(fs.m);
            if (offset == chunk) second_reader = std::this_thread::get_id();
            if (offset == 5 * chunk) return late;
            if (offset != 2 * chunk) return 0;
            shared = second_counted || second_reader != std::this_thread::get_id();
            if (shared) fs.wait_for(lock, [&] { return late_counted; }, "the later chunk's failure to be counted in");
            return early;
        };
        fs.on_chunk_done = [&](const std::string&, uint64_t offset) {
            std::lock_guard<std::mutex> guard(fs.m);
            if (offset == chunk) second_counted = true;
            if (offset == 5 * chunk) late_counted = true;
            fs.cv.notify_all();
        };
        const auto out = run_items(&fs, 8, {file_item("f")});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FALSE(out[0].r.ok);
        EXPECT_FALSE(out[0].r.changed);
        EXPECT_EQ(out[0].r.os_error, early);
        if (shared && late_counted) ++telling;
    }
    EXPECT_EQ(telling, 1) << "the file was never shared out before its earlier chunk was read";
}

TEST(Engine, FailsAFileThatChangedSize) {
    struct row {
        const char* what;
        size_t size;       // the size at the open
        size_t delivered;  // what the reads deliver
        size_t after;      // the size at the end
    };
    const row rows[] = {
        {"small, grew before the read", 100, 101, 101},
        {"small, shrank before the read", 100, 99, 99},
        {"small, changed and changed back is caught by the last look", 100, 100, 103},
        {"shared, grew at the end", 5 * chunk, 5 * chunk + 1, 5 * chunk + 1},
        {"shared, shrank", 5 * chunk, 3 * chunk + 7, 3 * chunk + 7},
        {"shared, changed and changed back is caught by the last look", 5 * chunk, 5 * chunk, 5 * chunk + 9},
        {"exactly a chunk, grew", chunk, chunk + 1, chunk + 1},
    };
    for (const unsigned threads : {1u, 8u}) {
        for (const bool leaves : {false, true}) {
            for (const row& r : rows) {
                SCOPED_TRACE(std::string(r.what) + ", " + std::to_string(threads) + " threads" +
                             (leaves ? ", with leaves" : ""));
                fake_fs fs;
                fs.add("f", random_bytes(r.delivered, 5));
                fs.files["f"].size = r.size;
                fs.files["f"].size_after = r.after;
                fs.add("steady", random_bytes(r.size, 6));
                item changing = file_item("f");
                item steady = file_item("steady");
                if (leaves) changing.level_block = steady.level_block = 1024;
                const auto out = run_items(&fs, threads, {changing, steady});
                ASSERT_EQ(out.size(), 2u);
                EXPECT_FALSE(out[0].r.ok);
                EXPECT_TRUE(out[0].r.changed);
                EXPECT_EQ(failure_text(out[0].r), "file changed while it was read");
                EXPECT_TRUE(out[1].r.ok);
            }
        }
    }
}

// A file rewritten in place keeps its size: its times tell, on every path
// through the engine, and its root (of bytes that never were together) is
// never given.
TEST(Engine, FailsAFileThatChangedInPlace) {
    struct path_row {
        const char* what;
        size_t size;
        unsigned threads;
        bool rotational;
        bool cached;  // held in memory: a seeking disk's small file from one read
        bool pseudo;  // read in sequence to its end
    };
    const path_row paths[] = {
        {"small, read whole", 100, 8, false, false, false},
        {"exactly a chunk", chunk, 8, false, false, false},
        {"big, shared out", 24 * chunk, 8, false, false, false},
        {"big, -j 1", 24 * chunk, 1, false, false, false},
        {"big, on a seeking disk", 6 * chunk, 8, true, false, false},
        {"small, from memory of a seeking disk", 100, 8, true, true, false},
        {"read in sequence, as /sys's", 18, 8, false, false, true},
        {"read in sequence, -j 1", 3 * chunk + 1, 1, false, false, true},
    };
    struct change_row {
        const char* what;
        int64_t mtime_moved;
        int64_t ctime_moved;
    };
    const change_row changes[] = {
        {"same size, another mtime", 1, 1},
        {"same size and mtime, another ctime", 0, 1},
    };
    for (const path_row& p : paths) {
        for (const change_row& c : changes) {
            for (const bool leaves : {false, true}) {
                SCOPED_TRACE(std::string(p.what) + ", " + c.what + (leaves ? ", with leaves" : ""));
                fake_fs fs;
                fs.cached = p.cached;
                fs.add("f", random_bytes(p.size, 5));
                fs.files["f"].mtime_moved = c.mtime_moved;
                fs.files["f"].ctime_moved = c.ctime_moved;
                fs.add("steady", random_bytes(p.size, 6));
                std::vector<item> items;
                for (const char* name : {"f", "steady"}) {
                    fake_file& f = fs.files[name];
                    if (p.pseudo) {
                        f.pseudo = true;
                        f.size = f.size_after = 4096;
                    }
                    item it = file_item(name);
                    if (leaves) it.level_block = 1024;
                    it.rotational = p.rotational;
                    it.device = p.rotational ? 7 : 0;
                    items.push_back(it);
                }
                const auto out = run_items(&fs, p.threads, items);
                ASSERT_EQ(out.size(), 2u);
                EXPECT_FALSE(out[0].r.ok);
                EXPECT_TRUE(out[0].r.changed);
                EXPECT_EQ(failure_text(out[0].r), "file changed while it was read");
                ASSERT_TRUE(out[1].r.ok);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[1].r.root), 24),
                          root_of(fs.files["steady"].data));
                if (p.cached) {
                    EXPECT_EQ(fs.cached_reads, 2);  // both from memory, the change told all the same
                }
            }
        }
    }
}

// A file whose size says a page it does not hold (/sys's): read to its end,
// its root that of what it holds, the look after it on what did not change.
TEST(Engine, ReadsAPseudoFileToItsEnd) {
    for (const unsigned threads : {1u, 8u}) {
        for (const size_t n : {size_t{0}, size_t{18}, size_t{4095}}) {
            SCOPED_TRACE(std::to_string(n) + " bytes, " + std::to_string(threads) + " threads");
            fake_fs fs;
            fs.add("address", random_bytes(n, 4));
            fake_file& f = fs.files["address"];
            f.pseudo = true;
            f.size = f.size_after = 4096;
            const auto out = run_items(&fs, threads, {file_item("address")});
            ASSERT_EQ(out.size(), 1u);
            ASSERT_TRUE(out[0].r.ok) << failure_text(out[0].r);
            EXPECT_EQ(out[0].r.size, n);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0].r.root), 24), root_of(f.data));
        }
    }
}

TEST(Engine, KeepsOpenErrorsAsTheyCame) {
    fake_fs fs;
    fs.add("gone", "");
    fs.files["gone"].open_error = 2;
    fs.add("here", "x");
    const auto out = run_items(&fs, 3, {file_item("gone"), file_item("here")});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(out[0].r.ok);
    EXPECT_EQ(out[0].r.os_error, 2);
    EXPECT_FALSE(out[0].r.changed);
    EXPECT_TRUE(out[1].r.ok);
}

// A lone file bigger than a chunk is read by more than one worker.
TEST(Engine, SpreadsALoneBigFileOverTheWorkers) {
    // A busy host may let the file's own worker read it all before another
    // wakes: such a run shows nothing, and is run again.
    size_t readers = 0;
    for (int attempt = 0; attempt < 20 && readers < 2; ++attempt) {
        fake_fs fs;
        fs.add("big", random_bytes(64 * chunk, 9));
        // Once the file is shared out (a chunk of it counted in as one), its
        // only reader so far waits before any chunk but the last until a
        // second thread has read: only a worker that helps can let it go on.
        // Before that its own worker reads on alone, until it sees another
        // one waiting.
        bool shared = false;
        fs.on_chunk_done = [&](const std::string&, uint64_t) {
            std::lock_guard<std::mutex> guard(fs.m);
            shared = true;
        };
        fs.before_read = [&](const std::string&, uint64_t offset) {
            std::unique_lock<std::mutex> lock(fs.m);
            const bool alone = fs.readers.size() == 1 && fs.readers.count(std::this_thread::get_id()) == 1;
            if (shared && alone && offset + chunk < 64 * chunk)
                fs.wait_for(lock, [&] { return fs.readers.size() > 1; }, "a second worker's read");
            return 0;
        };
        const auto out = run_items(&fs, 8, {file_item("big")});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].r.ok);
        readers = fs.readers.size();
    }
    EXPECT_GT(readers, 1u) << "no run of 20 shared the file";
}

// A big file taken while the other worker is busy is read by its own worker;
// once the other one has nothing left, the rest of the file is shared with it.
TEST(Engine, SharesTheRestOfABigFileOnceAWorkerWaits) {
    fake_fs fs;
    fs.add("big", random_bytes(32 * chunk, 11));
    fs.add("small", random_bytes(100, 12));
    std::set<std::thread::id> big_readers;
    bool small_closed = false;
    bool shared = false;
    fs.before_read = [&](const std::string& name, uint64_t offset) {
        std::unique_lock<std::mutex> lock(fs.m);
        if (name != "big") return 0;
        big_readers.insert(std::this_thread::get_id());
        // The owner waits here until the small file is done, and once the
        // file is shared out for a second reader: only a worker that helps
        // can let it go on.
        if (offset == 2 * chunk) fs.wait_for(lock, [&] { return small_closed; }, "the small file's close");
        if (offset >= 6 * chunk && offset + chunk < 32 * chunk && shared) fs.wait_for(lock, [&] { return big_readers.size() > 1; }, "a second reader");
        return 0;
    };
    fs.on_chunk_done = [&](const std::string&, uint64_t) {
        std::lock_guard<std::mutex> guard(fs.m);
        shared = true;
    };
    source_ops ops = ops_of(&fs);
    // The seam's functions are plain pointers: the test's state reaches them through these.
    static fake_fs* current = nullptr;
    static bool* closed = nullptr;
    current = &fs;
    closed = &small_closed;
    ops.close = [](void* context, const source& s) {
        fake_close(context, s);
        std::lock_guard<std::mutex> guard(current->m);
        if (handles()[s.fd].name == "small") *closed = true;
        current->cv.notify_all();
    };
    const deadline bound("SharesTheRestOfABigFileOnceAWorkerWaits");
    engine* e = engine_create(2);
    console con;
    const item items[] = {file_item("big"), file_item("small")};
    size_t next = 0;
    std::vector<delivered> out;
    engine_settings settings;
    settings.chunk = chunk;
    engine_run(
        e, &con, settings, ops,
        [&](item* it) {
            if (next == 2) return false;
            *it = items[next++];
            return true;
        },
        [&](const item& it, const result& r) {
            out.push_back({it, r});
            return true;
        });
    engine_destroy(e);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_TRUE(out[0].r.ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0].r.root), 24), root_of(fs.files["big"].data));
    EXPECT_EQ(big_readers.size(), 2u);
}

// Files on a disk that says it seeks start on one reader, those elsewhere
// going meanwhile; a fixed count of readers holds whatever the disk says and
// whatever the controller's windows would find.
TEST(Engine, ReadsAsManyFilesAtOnceAsADiskHasReaders) {
    struct row {
        const char* what;
        bool rotational;       // of device 7
        unsigned readers;      // the setting
        double reader_window;  // 0: the default, its windows closing within the run
        size_t files_at_once;  // the most files with a read under way on device 7
    };
    const row rows[] = {
        {"a seeking disk starts on one reader", true, 0, 1e9, 1},
        {"two readers on a seeking disk", true, 2, 0, 2},
        {"two readers on a disk that would start on four", false, 2, 0, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fake_fs fs;
        std::vector<item> items;
        for (int i = 0; i < 24; ++i) {
            const std::string name = numbered("f", i);
            fs.add(name, random_bytes(i % 3 == 0 ? 4 * chunk : 500, static_cast<uint32_t>(i)));
            item it = file_item(name);
            it.device = i % 2 == 0 ? 7 : 8;
            it.rotational = it.device == 7 && r.rotational;
            fs.device[name] = it.device;
            items.push_back(it);
        }
        // A read from device 7 lasts a while, so that one more file let in
        // would overlap it; where it may have company, the reads wait (a
        // bounded while) until two files were read at once. Those of device
        // 8 wait likewise for two reads at once.
        fs.before_read = [&](const std::string& name, uint64_t) {
            std::unique_lock<std::mutex> lock(fs.m);
            fs.cv.notify_all();
            if (fs.device.at(name) == 7) {
                if (r.files_at_once > 1) fs.cv.wait_for(lock, 2s, [&] { return fs.most_files_on[7] > 1; });
                lock.unlock();
                std::this_thread::sleep_for(1ms);
                return 0;
            }
            fs.cv.wait_for(lock, 2s, [&] { return fs.most_on[8] > 1; });
            return 0;
        };
        engine_settings settings;
        settings.readers = r.readers;
        settings.reader_window = r.reader_window;
        const auto out = run_items(&fs, 8, items, settings);
        ASSERT_EQ(out.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(out[i].it.name, items[i].name);
            EXPECT_TRUE(out[i].r.ok) << items[i].name;
        }
        EXPECT_EQ(fs.most_files_on[7], r.files_at_once);
        if (r.files_at_once == 1) {
            EXPECT_EQ(fs.most_on[7], 1);  // read in turn: one chunk at a time
        }
        EXPECT_GT(fs.most_on[8], 1);
    }
}

// What the system holds in memory needs no turn of the disk: small files
// there are hashed from one read that does not wait, all at once.
TEST(Engine, ReadsCachedFilesOfASeekingDiskAtOnce) {
    fake_fs fs;
    fs.cached = true;
    std::vector<item> items;
    for (int i = 0; i < 16; ++i) {
        const std::string name = numbered("f", i);
        fs.add(name, random_bytes(500 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
        item it = file_item(name);
        it.device = 7;
        it.rotational = true;
        fs.device[name] = 7;
        items.push_back(it);
    }
    fs.add("grew", random_bytes(300, 99));
    fs.files["grew"].size = 299;  // one byte more than its size: not taken from memory as it is
    item grew = file_item("grew");
    grew.device = 7;
    grew.rotational = true;
    fs.device["grew"] = 7;
    items.push_back(grew);
    const auto out = run_items(&fs, 8, items);
    ASSERT_EQ(out.size(), items.size());
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        EXPECT_TRUE(out[i].r.ok) << out[i].it.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[i].r.root), 24), root_of(fs.files[out[i].it.name].data));
    }
    EXPECT_EQ(fs.cached_reads, 17);
    EXPECT_EQ(fs.most_on[7], 1);  // only the file that grew went to the disk
    EXPECT_FALSE(out.back().r.ok);
    EXPECT_TRUE(out.back().r.changed);
}

// A disk of one reader is read one piece at a time; what it holds in
// memory is not: the chunks of a big file wholly in memory are read by
// several workers at once, whatever the disk says of itself.
TEST(Engine, ReadsAFileInMemoryOnASeekingDiskOnEveryWorker) {
    fake_fs fs;
    fs.cached = true;
    fs.add("big", random_bytes(64 * chunk, 5));
    item it = file_item("big");
    it.device = 7;
    it.rotational = true;
    fs.device["big"] = 7;
    // Reads wait, a bounded while, for a second one beside them, until one
    // came: the file is shared out only once the other workers are idle.
    int waits = 0;
    fs.in_cached_read = [&](std::unique_lock<std::mutex>& lock) {
        if (fs.most_cached_reading > 1 || ++waits > 32) return;
        fs.cv.wait_for(lock, 250ms, [&] { return fs.cached_reading > 1; });
    };
    engine_settings settings;
    settings.reader_window = 1e9;
    const auto out = run_items(&fs, 8, {it}, settings);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].r.ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out[0].r.root), 24), root_of(fs.files["big"].data));
    EXPECT_GT(fs.most_cached_reading, 1) << "the reads from memory took turns";
    EXPECT_EQ(fs.most_on[7], 0) << "nothing went to the disk";
}

// What a file that goes to its disk is told: read in sequence, once, at its
// admission; what the disk gave of it dropped from memory behind, in spans
// and at its end, unless kept; what was in memory before its first read
// from the disk is left there. A file of a file system in memory has no disk:
// no advice, and no turn to wait for, even behind a disk's one reader that a
// file holds until it is done (device 9 says it lies on that disk: a file
// let in to wait there would wait for ever).
TEST(Engine, AdvisesAndDropsBehindWhatItReadsFromADisk) {
    constexpr uint64_t drop_span = uint64_t{8} << 20;  // the engine's
    constexpr uint64_t size = 2 * drop_span + 5000;    // not of whole chunks
    constexpr uint64_t half = drop_span + 3000;        // within a chunk
    constexpr uint64_t none = UINT64_MAX;
    struct row {
        const char* what;
        uint64_t cached_to;  // in memory up to here
        bool keep_cache;
        bool in_memory;
        bool sequential;        // advised so
        uint64_t dropped_from;  // the drops' union is [this, size); none: no drop
        bool after_half = false;  // in the window's one slot after a file in memory for its first half
    };
    const row rows[] = {
        {"nothing in memory", 0, false, false, true, 0},
        {"nothing in memory, kept", 0, true, false, true, none},
        {"wholly in memory", size, false, false, false, none},
        {"in memory for its first half", half, false, false, true, half / chunk * chunk},
        {"on a file system in memory", 0, false, true, false, none},
        {"nothing in memory, in the slot of one in memory for its first half", 0, false, false, true, 0, true},
    };
    struct run_row {
        unsigned threads;
        bool rotational;
    };
    const run_row runs[] = {{1, false}, {4, false}, {4, true}};
    const std::string data = random_bytes(size, 21);
    const std::string root = root_of(data);
    for (const row& r : rows) {
        for (const run_row& how : runs) {
            SCOPED_TRACE(std::string(r.what) + ", " + std::to_string(how.threads) + " threads" +
                         (how.rotational ? ", a seeking disk" : ""));
            fake_fs fs;
            fs.add("f", data);
            if (r.cached_to != 0) fs.cached_to["f"] = r.cached_to;
            item f = file_item("f");
            f.device = 7;
            f.rotational = how.rotational;
            std::vector<item> items{f};
            engine_settings settings;
            settings.keep_cache = r.keep_cache;
            bool held = false;
            if (r.in_memory) {
                fs.memory_fs.insert("f");
                items[0].device = 9;
                fs.disk_of[9] = 7;
                settings.readers = 1;
            }
            if (r.in_memory && how.threads > 1) {
                // h, first, is the disk's one reader until f is done.
                fs.add("h", random_bytes(500, 22));
                item h = file_item("h");
                h.device = 7;
                items.insert(items.begin(), h);
                fs.before_read = [&](const std::string& name, uint64_t) {
                    if (name != "h") return 0;
                    std::unique_lock<std::mutex> lock(fs.m);
                    held = fs.wait_for(lock, [&] { return fs.closed["f"] == 1; }, "f read while h holds the disk");
                    return 0;
                };
            }
            if (r.dropped_from != 0 && r.dropped_from != none && how.threads > 1 && !how.rotational) {
                // Where several workers read the file at once, the first piece
                // from the disk is read once a later one was dropped (or after
                // a bounded while, where none came): it must not be left in
                // memory.
                fs.before_read = [&, first = r.dropped_from](const std::string&, uint64_t offset) {
                    if (offset != first) return 0;
                    std::unique_lock<std::mutex> lock(fs.m);
                    fs.cv.wait_for(lock, 10s, [&] {
                        const auto& a = fs.advised["f"];
                        return std::any_of(a.begin(), a.end(), [](const fake_fs::advice& x) {
                            return x.what == source_advice::dontneed;
                        });
                    });
                    return 0;
                };
            }
            if (r.after_half) {
                fs.add("g", data);
                fs.cached_to["g"] = half;
                items.insert(items.begin(), f);
                items[0].name = "g";
                settings.window = 1;
            }
            fs.device["f"] = items.back().device;
            fs.device["g"] = 7;
            fs.device["h"] = 7;
            const auto out = run_items(&fs, how.threads, items, settings);
            ASSERT_EQ(out.size(), items.size());
            ASSERT_TRUE(out.back().r.ok);
            EXPECT_EQ(root_text(out.back().r), root);
            if (r.in_memory && items.size() > 1) {
                EXPECT_TRUE(held);
            }
            // Files read from the disk: f, unless all of it was in memory or
            // it has no disk; h, where it holds the disk.
            const size_t on_disk = r.cached_to == size ? 0 : r.in_memory ? items.size() - 1 : 1;
            EXPECT_EQ(fs.most_files_on[7], on_disk);
            std::vector<fake_fs::advice> dropped;
            int sequential = 0;
            for (const fake_fs::advice& a : fs.advised["f"]) {
                EXPECT_NE(a.what, source_advice::willneed);
                if (a.what == source_advice::dontneed) dropped.push_back(a);
                if (a.what != source_advice::sequential) continue;
                ++sequential;
                EXPECT_EQ(a.offset, 0u);
                EXPECT_EQ(a.length, size);
            }
            EXPECT_EQ(sequential, r.sequential ? 1 : 0);
            if (r.dropped_from == none) {
                EXPECT_TRUE(dropped.empty());
                continue;
            }
            // A span at a time and the end, not a call a piece; and a stretch
            // for each earlier piece that came from the disk after a later one
            // was dropped (several workers read one file).
            EXPECT_LE(dropped.size(), size / drop_span + how.threads);
            const auto by_offset = [](const fake_fs::advice& a, const fake_fs::advice& b) { return a.offset < b.offset; };
            // One worker drops in order; several may tell theirs out of it.
            if (how.threads == 1) {
                EXPECT_TRUE(std::is_sorted(dropped.begin(), dropped.end(), by_offset));
            }
            std::sort(dropped.begin(), dropped.end(), by_offset);
            uint64_t at = r.dropped_from;
            for (const fake_fs::advice& a : dropped) {
                EXPECT_EQ(a.offset, at) << "the drops leave a gap or overlap";
                EXPECT_NE(a.length, 0u);
                at = a.offset + a.length;
            }
            EXPECT_EQ(at, size);
        }
    }
}

// The first read of a file of several chunks on a disk is small, from
// memory or from the disk, so that the system's read-ahead starts small and
// grows while the first chunks are hashed; a file of one chunk, and one on a
// file system in memory, are read a chunk at once. The roots stay right.
TEST(Engine, FirstReadOfAFileOnADiskIsSmall) {
    constexpr uint32_t big_chunk = 64 * 1024;
    constexpr uint32_t lead = 8 * 1024;  // the engine's
    struct row {
        const char* what;
        uint64_t size;
        bool in_memory;
        bool small_first;
    };
    const row rows[] = {
        {"three chunks and some on a disk", 3 * big_chunk + 100, false, true},
        {"one chunk on a disk", big_chunk, false, false},
        {"less than a chunk on a disk", big_chunk / 2, false, false},
        {"three chunks on a file system in memory", 3 * big_chunk + 100, true, false},
    };
    for (const row& r : rows) {
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::string(r.what) + ", " + std::to_string(threads) + " threads");
            fake_fs fs;
            const std::string data = random_bytes(r.size, 31);
            fs.add("f", data);
            fs.device["f"] = 7;
            if (r.in_memory) fs.memory_fs.insert("f");
            item f = file_item("f");
            f.device = 7;
            engine_settings settings;
            settings.chunk = big_chunk;
            const auto out = run_items(&fs, threads, {f}, settings);
            ASSERT_EQ(out.size(), 1u);
            ASSERT_TRUE(out[0].r.ok);
            EXPECT_EQ(root_text(out[0].r), root_of(data));
            const std::vector<uint32_t>& asked = fs.asked_first["f"];
            ASSERT_FALSE(asked.empty());
            for (const uint32_t count : asked) {
                if (r.small_first) {
                    EXPECT_LE(count, lead);
                } else {
                    EXPECT_GE(count, std::min<uint64_t>(r.size, big_chunk));
                }
            }
        }
    }
}

// A small file's result goes to the output without the lock: the store that
// says it is done must make the result visible with it. One worker takes
// three small files at once; the output reads the second's result while the
// worker, past it, waits in the third's open, so that nothing but that store
// orders the two (the waits here are relaxed on purpose). ThreadSanitizer
// tells a race where the store is not a release.
TEST(Engine, PublishesASmallFilesResultWithItsState) {
    fake_fs fs;
    for (const char* name : {"a", "b", "c"}) fs.add(name, random_bytes(100, static_cast<uint32_t>(name[0])));
    std::atomic<bool> c_opening{false};
    std::atomic<bool> b_delivered{false};
    fs.on_open = [&](const std::string& name) {
        if (name != "c") return;
        c_opening.store(true, std::memory_order_relaxed);
        spin_until(b_delivered, "b to be delivered");
    };
    const deadline bound("PublishesASmallFilesResultWithItsState");
    engine* e = engine_create(1);
    if (engine_workers(e) != 1) {
        engine_destroy(e);
        GTEST_SKIP() << "no worker thread to be had";
    }
    console con;
    engine_settings settings;
    settings.chunk = chunk;
    const item items[] = {file_item("a"), file_item("b"), file_item("c")};
    size_t next = 0;
    std::vector<delivered> out;
    engine_run(
        e, &con, settings, ops_of(&fs),
        [&](item* it) {
            if (next == 3) return false;
            *it = items[next++];
            return true;
        },
        [&](const item& it, const result& r) {
            out.push_back({it, r});
            if (it.name == "a") spin_until(c_opening, "the worker to be past b");
            if (it.name == "b") b_delivered.store(true, std::memory_order_relaxed);
            return true;
        },
        [] { return true; });  // all three go in at once, for the one worker to take together
    engine_destroy(e);
    ASSERT_EQ(out.size(), 3u);
    for (const delivered& d : out) {
        ASSERT_TRUE(d.r.ok) << d.it.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.r.root), 24), root_of(fs.files[d.it.name].data));
    }
}

// A signal that interrupts a directory's open is no reason to pass over what
// is in it: the open is tried again, as a file's is. Any other failure is
// told, once.
TEST(Walk, TriesADirectorysOpenAgainWhenASignalInterruptedIt) {
    const std::filesystem::path root = test_support::make_temp_dir("tthkit-walk");
    ASSERT_FALSE(root.empty());
    std::filesystem::create_directories(root / "sub" / "deep");
    for (const char* name : {"a", "sub/b", "sub/deep/c"}) std::fclose(std::fopen((root / name).string().c_str(), "wb"));
    const std::string top = root.string();
    struct row {
        const char* what;
        int error;
        std::vector<std::string> said;  // what the walk hands on, below the top
    };
    const row rows[] = {
        {"interrupted", EINTR, {"/a", "/sub/b", "/sub/deep/c"}},
        {"denied", EACCES, {"/a", "! /sub"}},
    };
    // The seam is a plain function: it fails the first open of each directory
    // below the top with the row's error, and counts the tries.
    static std::map<std::string, int> tries;
    static int error = 0;
    static std::string skip;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tries.clear();
        error = r.error;
        skip = top;
        walk_options options;
        options.recursive = true;
        options.open_fault = [](const std::string& dir) { return ++tries[dir] == 1 && dir != skip ? error : 0; };
        const auto walk = walk_start({top}, options);
        std::vector<std::string> said;
        item it;
        while (walk_next(walk.get(), &it)) {
            const std::string below = it.name.substr(top.size());
            said.push_back(it.kind == item_kind::file ? below : "! " + below);
        }
        EXPECT_EQ(said, r.said);
        EXPECT_EQ(tries[top + "/sub"], r.error == EINTR ? 2 : 1);
    }
    std::filesystem::remove_all(root);
}

TEST(Engine, StopsWhenTheOutputFails) {
    fake_fs fs;
    std::vector<item> items;
    for (int i = 0; i < 200; ++i) {
        fs.add(numbered("f", i), random_bytes(3 * chunk, static_cast<uint32_t>(i)));
        items.push_back(file_item(numbered("f", i)));
    }
    size_t seen = 0;
    run_end end = run_end::complete;
    const auto out = run_items(&fs, 8, items, {}, [&](const delivered&) { return ++seen < 5; }, {}, &end);
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(end, run_end::output_failed);
    // Every file that was opened was closed again.
    EXPECT_EQ(fs.in_flight, 0);
}

// What observers of a run are told: every item the output took, once and
// in input order, with its result; the totals of what was read, once, at
// the end; and, while the output waits, where the run stands. The command's
// --speed observer writes a line a file read and the total; with no
// observer nothing at all reaches stderr.
struct seen_run {
    std::vector<std::string> delivered;
    std::vector<run_totals> finished;
    std::vector<std::string> waited_on;  // the names in the views
    fake_fs* fs = nullptr;
};

void saw_delivered(void* context, const item& it, const result&) {
    static_cast<seen_run*>(context)->delivered.push_back(it.name);
}
void saw_finished(void* context, const run_totals& totals) { static_cast<seen_run*>(context)->finished.push_back(totals); }
void saw_waiting(void* context, const progress_view& view) {
    auto* seen = static_cast<seen_run*>(context);
    std::lock_guard<std::mutex> guard(seen->fs->m);
    seen->waited_on.emplace_back(view.name);
    seen->fs->cv.notify_all();
}

TEST(Engine, ObserversSeeEveryItemInOrderAndTheTotals) {
    struct file {
        const char* name;
        size_t size;
        bool stream;
        int open_error;
    };
    struct row {
        const char* what;
        std::vector<file> files;
    };
    const row rows[] = {
        {"small files", {{"a", 10, false, 0}, {"b", 0, false, 0}, {"c", chunk, false, 0}}},
        {"chunked files", {{"big", 9 * chunk + 3, false, 0}, {"a", 10, false, 0}, {"big2", 3 * chunk, false, 0}}},
        {"a stream", {{"a", 10, false, 0}, {"s", 5 * chunk + 7, true, 0}, {"b", 20, false, 0}}},
        {"a failing file", {{"a", 10, false, 0}, {"gone", 0, false, 2}, {"big", 4 * chunk, false, 0}}},
    };
    for (const row& r : rows) {
        for (const bool observed : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + (observed ? ", observed" : ", no observer"));
            fake_fs fs;
            std::vector<item> items;
            std::vector<std::string> names;
            size_t files = 0;
            uint64_t bytes = 0;
            for (const file& f : r.files) {
                fs.add(f.name, random_bytes(f.size, static_cast<uint32_t>(f.size)));
                fs.files[f.name].stream = f.stream;
                fs.files[f.name].open_error = f.open_error;
                item it = file_item(f.name);
                if (f.stream) it.kind = item_kind::standard_input;
                items.push_back(it);
                names.emplace_back(f.name);
                files += f.open_error == 0 ? 1 : 0;
                bytes += f.open_error == 0 ? f.size : 0;
            }
            // The first item is held until the output has been shown waiting for it.
            seen_run seen;
            seen.fs = &fs;
            fs.before_read = [&, first = names[0]](const std::string& name, uint64_t offset) {
                if (!observed || name != first || offset != 0) return 0;
                std::unique_lock<std::mutex> lock(fs.m);
                fs.wait_for(lock, [&] { return !seen.waited_on.empty(); }, "the output shown waiting");
                return 0;
            };
            engine_settings settings;
            console con;
            if (observed) {
                settings.observers.push_back({&seen, saw_waiting, saw_delivered, saw_finished});
                settings.observers.push_back(speed_observer(&con));
            }
            ::testing::internal::CaptureStderr();
            run_end end = run_end::output_failed;
            const auto out = run_items(&fs, 4, items, settings, {}, {}, &end);
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(end, run_end::complete);
            ASSERT_EQ(out.size(), items.size());
            if (!observed) {
                EXPECT_EQ(err, "");
                continue;
            }
            EXPECT_EQ(seen.delivered, names);
            ASSERT_EQ(seen.finished.size(), 1u);
            EXPECT_EQ(seen.finished[0].files, files);
            EXPECT_EQ(seen.finished[0].bytes, bytes);
            EXPECT_FALSE(seen.finished[0].ended_early);
            ASSERT_FALSE(seen.waited_on.empty());
            EXPECT_EQ(seen.waited_on[0], names[0]);
            // --speed: a line each file read, in order, then the total.
            std::vector<std::string> lines;
            for (size_t at = 0; at < err.size();) {
                const size_t nl = err.find('\n', at);
                lines.push_back(err.substr(at, nl - at));
                at = nl == std::string::npos ? err.size() : nl + 1;
            }
            ASSERT_EQ(lines.size(), files + 1) << err;
            size_t line = 0;
            for (const file& f : r.files) {
                if (f.open_error != 0) continue;
                EXPECT_EQ(lines[line++].rfind(std::string(f.name) + ": ", 0), 0u) << err;
            }
            EXPECT_EQ(lines.back().rfind("total: " + std::to_string(files) + " file", 0), 0u) << err;
        }
    }
}

// The reads that start a file (at offset 0), by the file read: each is one
// read of the file, however many chunks follow.
void count_file_reads(fake_fs* fs, std::map<std::string, int>* reads) {
    fs->before_read = [fs, reads](const std::string& name, uint64_t offset) {
        std::lock_guard<std::mutex> guard(fs->m);
        if (offset == 0) ++(*reads)[name];
        return 0;
    };
}

// Names of one file among other files, read whole, shared out in chunks
// and with the Direct Connect level a cache asks for: read once, every
// name with the file's root and level, in its place, with its own identity.
TEST(Engine, ReadsAFileOfSeveralNamesOnce) {
    for (const size_t n : {size_t{100}, size_t{3} * chunk + 5, size_t{40} * chunk}) {
        for (const uint64_t level : {uint64_t{0}, level_dc}) {
            for (const unsigned threads : {1u, 2u, 8u}) {
                SCOPED_TRACE(std::to_string(n) + " bytes, level " + std::to_string(level) + ", " +
                             std::to_string(threads) + " threads");
                fake_fs fs;
                fs.add("a", random_bytes(n, 3));
                std::vector<item> items{file_item("a")};
                for (int i = 0; i < 5; ++i) {
                    fs.add(numbered("x", i), random_bytes(static_cast<size_t>(i) * 5000, static_cast<uint32_t>(i)));
                    fs.link(numbered("a", i), "a");
                    items.push_back(file_item(numbered("x", i)));
                    items.push_back(file_item(numbered("a", i)));
                }
                for (item& it : items) it.level_block = level;
                std::map<std::string, int> reads;
                count_file_reads(&fs, &reads);
                const auto out = run_items(&fs, threads, items);
                ASSERT_EQ(out.size(), items.size());
                EXPECT_EQ(reads["a"], 1);
                const auto [dc_level, root] = library_level(fs.files["a"].data, thex_dc_blocksize(n));
                int linked = 0;
                for (size_t i = 0; i < out.size(); ++i) {
                    const std::string& name = items[i].name;
                    SCOPED_TRACE(name);
                    EXPECT_EQ(out[i].it.name, name);
                    ASSERT_TRUE(out[i].r.ok);
                    if (name[0] == 'x') {
                        EXPECT_EQ(reads[name], 1);
                        EXPECT_FALSE(out[i].r.linked);
                        continue;
                    }
                    linked += out[i].r.linked ? 1 : 0;
                    EXPECT_EQ(root_text(out[i].r), root);
                    EXPECT_EQ(out[i].r.size, n);
                    EXPECT_TRUE(out[i].r.has_id);
                    EXPECT_EQ(out[i].r.id.inode, std::hash<std::string>{}("a"));
                    EXPECT_EQ(out[i].r.level, level != 0 ? dc_level : std::vector<uint8_t>{});
                }
                EXPECT_EQ(linked, 5);
            }
        }
    }
}

// Names opened while their file is read wait for it without a worker: the
// read is held until the three others were opened and closed unread. They
// take its result; when it fails, each reads on its own instead and the
// failure stays the reader's.
TEST(Engine, NamesOpenedWhileTheirFileIsReadWaitForIt) {
    struct row {
        const char* what;
        bool fail;
        int reads;
    };
    const row rows[] = {
        {"the reader's result is shared", false, 1},
        {"the reader failed: each reads on its own", true, 4},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fake_fs fs;
        fs.add("a", random_bytes(3 * chunk + 1, 5));
        std::vector<item> items{file_item("a")};
        for (int i = 0; i < 3; ++i) {
            fs.link(numbered("a", i), "a");
            items.push_back(file_item(numbered("a", i)));
        }
        int reads = 0;
        bool held = false;
        fs.before_read = [&](const std::string&, uint64_t offset) {
            if (offset != 0) return 0;
            std::unique_lock<std::mutex> lock(fs.m);
            if (++reads != 1) return 0;
            held = fs.wait_for(
                lock,
                [&] {
                    int closed = 0;
                    for (const auto& [name, count] : fs.closed) closed += count;
                    return closed == 3;
                },
                "the other names closed unread");
            return r.fail ? EIO : 0;
        };
        const auto out = run_items(&fs, 4, items);
        EXPECT_TRUE(held);
        ASSERT_EQ(out.size(), items.size());
        EXPECT_EQ(reads, r.reads);
        int failed = 0;
        int linked = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(items[i].name);
            EXPECT_EQ(out[i].it.name, items[i].name);
            if (!out[i].r.ok) {
                ++failed;
                EXPECT_EQ(out[i].r.os_error, EIO);
                continue;
            }
            EXPECT_EQ(root_text(out[i].r), root_of(fs.files["a"].data));
            linked += out[i].r.linked ? 1 : 0;
        }
        EXPECT_EQ(failed, r.fail ? 1 : 0);
        EXPECT_EQ(linked, r.fail ? 0 : 3);
        EXPECT_EQ(fs.in_flight, 0);
    }
}

// One worker: each file is done before the next name is opened, so a name
// meets its file's result kept, or reads when it may not take it.
TEST(Engine, NamesOfAFileDoneTakeItsResultOnlyWhenItFits) {
    struct row {
        const char* what;
        std::vector<const char*> names;  // a and b are files, a1 and b1 other names of them
        std::function<void(fake_fs&, std::vector<item>&)> set_up;
        size_t cap;
        int reads_a, reads_b;
    };
    const auto none = [](fake_fs&, std::vector<item>&) {};
    const std::vector<row> rows = {
        {"a name after its file was read takes its result", {"a", "b", "a1"}, none, 0, 1, 1},
        {"a name that sees the file changed reads it", {"a", "b", "a1"},
         [](fake_fs& fs, std::vector<item>&) { fs.files["a1"].mtime_seen = 7; }, 0, 2, 1},
        {"a name asking another level reads on its own", {"a", "a1"},
         [](fake_fs&, std::vector<item>& items) { items[1].level_block = 1024; }, 0, 2, 0},
        {"a file that says it has one name is not kept", {"a", "a1"},
         [](fake_fs& fs, std::vector<item>&) { fs.files["a"].links = 1; }, 0, 2, 0},
        {"a cap of one drops the older file", {"a", "b", "a1", "b1"}, none, 1, 2, 2},
        {"a cap of two keeps both", {"a", "b", "a1", "b1"}, none, 2, 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fake_fs fs;
        fs.add("a", random_bytes(2000, 1));
        fs.add("b", random_bytes(5 * chunk, 2));
        fs.link("a1", "a");
        fs.link("b1", "b");
        std::vector<item> items;
        for (const char* name : r.names) items.push_back(file_item(name));
        r.set_up(fs, items);
        std::map<std::string, int> reads;
        count_file_reads(&fs, &reads);
        engine_settings settings;
        settings.link_entries = r.cap;
        const auto out = run_items(&fs, 1, items, settings);
        ASSERT_EQ(out.size(), items.size());
        EXPECT_EQ(reads["a"], r.reads_a);
        EXPECT_EQ(reads["b"], r.reads_b);
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(items[i].name);
            ASSERT_TRUE(out[i].r.ok);
            EXPECT_EQ(root_text(out[i].r), root_of(fs.files[std::string(1, items[i].name[0])].data));
        }
    }
}

// A list that never ends, read by the plan, while the output fails: the
// engine cannot join the plan's thread, so it says so and returns, leaving
// the process to its caller; the plan's thread, let go after, ends without
// touching what the run freed (the tsan run watches that).
TEST(Engine, ReturnsAStuckPlanWithoutEndingTheProcess) {
    fake_fs fs;
    fs.add("a", "x");
    fs.add("b", "y");
    struct gate {
        std::mutex m;
        std::condition_variable cv;
        bool blocked = false;
        bool released = false;
    };
    const auto g = std::make_shared<gate>();
    // The plan's side holds token: once the engine's copy of next is gone, it expires.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    const item items[] = {file_item("a"), file_item("b")};
    std::function<bool(item*)> next = [g, token = std::move(token), items, at = size_t{0}](item* it) mutable {
        if (at < 2) {
            *it = items[at++];
            return true;
        }
        // The list goes quiet: no line, no end, until the test lets it go.
        std::unique_lock<std::mutex> lock(g->m);
        g->blocked = true;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return g->released; });
        return false;
    };
    const deadline bound("ReturnsAStuckPlanWithoutEndingTheProcess");
    engine* e = engine_create(2);
    console con;
    engine_settings settings;
    settings.chunk = chunk;
    size_t delivered = 0;
    const run_end end = engine_run(
        e, &con, settings, ops_of(&fs), next,
        [&](const item&, const result&) {
            // The output fails only once the plan is quiet.
            std::unique_lock<std::mutex> lock(g->m);
            if (!g->cv.wait_for(lock, 60s, [&] { return g->blocked; })) ADD_FAILURE() << "the plan never went quiet";
            ++delivered;
            return false;
        });
    engine_destroy(e);
    next = nullptr;  // what holds token now is the engine's copy alone
    EXPECT_EQ(end, run_end::output_failed_plan_stuck);
    EXPECT_EQ(delivered, 1u);
    EXPECT_EQ(fs.in_flight, 0);
    {
        std::lock_guard<std::mutex> guard(g->m);
        g->released = true;
    }
    g->cv.notify_all();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!watch.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired()) << "the plan's thread did not end once let go";
}

}  // namespace
