// The run engine. One lock guards the window and every file's chunk state:
// it is taken a few times per chunk of 256 KiB, far less often than the
// hashing in between would notice. Small files are where it would show, so
// they are taken a few at a time, and each one's result is handed to the
// output without it (finish_alone).
//
// A slot of the window is empty, pending (found, not yet taken), taken (a
// worker has it), or done (its result waits for the output). The calling
// thread hands out slots strictly in order, so a slow item holds back at
// most a window's worth of later ones, and memory stays bounded whatever
// the number of items.
#include "engine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "bytes.h"
#include "engine_readers.h"
#include "options.h"
#include "platform.h"
#include "progress_line.h"
#include "thex_level.h"
#include "thex_parallel.h"
#include "thex_pool_internal.h"

namespace tth::cli {

namespace {

using clock_type = std::chrono::steady_clock;
namespace ti = thex_internal;

// Small files are done in microseconds: a window of many keeps the workers
// from waiting on the plan's hand-offs. What the items hold (a list's
// leaves) is bounded apart.
constexpr size_t default_window = 1024;
constexpr uint64_t default_window_bytes = uint64_t{64} << 20;
constexpr uint32_t default_chunk = 256 * 1024;
// Chunk roots a file keeps while earlier chunks are still being hashed.
constexpr uint64_t ring_chunks = 1024;
constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr size_t max_batch = 64;  // results handed on at one take of the lock
// Results that come quickly are written together; one that keeps the output
// waiting longer than this has the ones before it shown first.
constexpr auto flush_after = std::chrono::milliseconds(2);

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

enum class slot_state { empty, pending, taken, done };

// The chunk roots of a file folded in order into its root, and into its
// level where a block spans several chunks (a group of them). Where blocks
// are no bigger than a chunk, each chunk's worker writes its own.
struct chunk_fold {
    ti::tree_stack whole;  // in chunks
    ti::tree_stack group;  // the chunks of the block being folded
    unsigned group_log2 = 0;  // chunks a block; 0: the level is not made here
    uint8_t* level = nullptr;
    uint64_t blocks = 0;

    void close_group() {
        uint64_t root[3];
        ti::stack_root(group, root);
        group = ti::tree_stack{};
        hash_to_bytes(root, level + 24 * blocks++);
        ti::stack_push(whole, root, group_log2);
    }
    void push(const uint64_t root[3]) {
        if (group_log2 == 0) {
            ti::stack_push(whole, root);
            return;
        }
        ti::stack_push(group, root);
        if (group.count == uint64_t{1} << group_log2) close_group();
    }
    void finish(uint64_t root[3]) {
        if (group_log2 != 0 && group.count != 0) close_group();
        ti::stack_root(whole, root);
    }
};

// A file shared out in chunks while it is in progress.
struct file_work {
    source src;
    uint64_t chunks = 0;
    uint64_t next = 0;      // chunks handed out
    uint64_t finished = 0;  // chunks hashed or failed
    uint64_t folded = 0;    // chunk roots pushed, in order
    bool quit = false;      // a chunk failed: hand out no more
    uint64_t fail_chunk = UINT64_MAX;
    int fail_error = 0;
    bool fail_changed = false;
    unsigned reads_out = 0;  // chunks handed out whose read is not done
    bool ready[ring_chunks] = {};
    uint8_t roots[ring_chunks * 24];
    chunk_fold fold;
};

struct slot {
    item it;
    // Changed under the lock, but for done: a small file's worker sets that
    // alone, and the output looks at it alone (the result is written first).
    std::atomic<slot_state> state{slot_state::empty};
    result r;
    // The level's block in leaves, log2, when leveled; chosen at the open.
    bool leveled = false;
    unsigned level_log2 = 0;
    std::unique_ptr<file_work> work;
    // Its disk (an index in the run's devices) for a regular file, read at
    // offsets; -1 for a stream. admitted: it is one of the disk's readers
    // (changed under the lock). place: where it lies on the disk, or its inode.
    int dev = -1;
    uint64_t index = 0;  // its place in the input
    bool admitted = false;
    uint64_t place = 0;
    // The system cannot tell what of it is in memory: every read the disk's.
    std::atomic<bool> no_cache_look{false};
    // From where it was read from the disk (then what is read of it is
    // dropped from memory behind); up to where it was dropped, and whether
    // it was advised as read in sequence (both under the lock).
    std::atomic<uint64_t> cold_from{UINT64_MAX};
    uint64_t dropped_to = 0;
    bool advised = false;
    clock_type::time_point start{};
    std::atomic<uint64_t> done{0};  // bytes hashed, for the progress line
};

// A read buffer that starts on a page: the kernel's copy into one that
// starts a few bytes past a page runs several times slower (its loads and
// stores alias in the cache's 4 KiB sets).
constexpr std::align_val_t page_align{4096};
struct page_free {
    void operator()(uint8_t* p) const { ::operator delete[](p, page_align); }
};
using page_buffer = std::unique_ptr<uint8_t[], page_free>;
uint8_t* page_alloc(size_t bytes) {
    return static_cast<uint8_t*>(::operator new[](bytes, page_align, std::nothrow));
}

}  // namespace

struct engine {
    thex_pool* pool = nullptr;
    unsigned workers = 0;
    // One per worker and one for the calling thread, kept across runs.
    // Not cleared: a worker that never works never touches its pages.
    std::vector<page_buffer> buffers;
    uint32_t buffer_size = 0;
    // The runs before this one (the lists before this), so that the
    // progress line counts the whole command.
    size_t items_before = 0;
    uint64_t bytes_before = 0;
    uint64_t total_before = 0;
    bool open_before = false;
};

namespace {

// A disk's readers: the files being read from it at once (each from start to
// end, one read at a time while the disk has one reader), those that wait to
// be, and what the window of the controller has seen.
struct disk_state {
    uint64_t disk = 0;
    reader_controller control;
    unsigned reading = 0;
    std::vector<std::pair<uint64_t, uint64_t>> waiting;  // (place, slot), to go in order of place
    unsigned wanted = 0;       // the most readers its files could have used in this window
    uint64_t window_bytes = 0;
    unsigned window_reads = 0;
    clock_type::time_point window_start{};
    bool window_open = false;
};

// A window of the controller: a quarter second, or 64 MiB or 64 reads once
// it has lasted long enough to be timed at all (a file system in memory,
// whose small files take microseconds, climbs within milliseconds).
constexpr double reader_window_seconds = 0.25;
constexpr uint64_t reader_window_bytes = uint64_t{64} << 20;
constexpr unsigned reader_window_reads = 64;
constexpr double reader_window_least = 0.002;
// A disk that says it does not seek starts on this many readers.
constexpr unsigned flash_readers = 4;
// What was read from a disk is dropped from memory behind its reader in spans of this much.
constexpr uint64_t drop_span = uint64_t{8} << 20;

struct run_state {
    engine* e = nullptr;
    const engine_settings* settings = nullptr;
    const source_ops* ops = nullptr;
    const std::function<bool(const item&, result*)>* known = nullptr;
    uint32_t chunk = default_chunk;
    unsigned chunk_log2 = 0;  // the chunk in leaves
    size_t window = default_window;
    std::unique_ptr<slot[]> ring;

    std::mutex m;
    std::condition_variable work_cv;   // workers wait for something to take
    std::condition_variable space_cv;  // the plan waits for room in the window
    std::condition_variable ready_cv;  // the output waits for its slot
    uint64_t produced = 0;   // items put in the window
    uint64_t delivered = 0;  // items handed on; their slots are free
    uint64_t take_from = 0;  // no pending slot before this
    uint64_t pending = 0;    // pending slots
    unsigned alive = 0;      // workers that can work
    unsigned admission_waiting = 0;  // workers waiting to read from a disk
    std::atomic<unsigned> idle{0};  // workers waiting for work; changed under the lock
    std::atomic<uint64_t> starting{0};  // items taken, neither done nor shared out yet
    uint64_t window_bytes = default_window_bytes;
    uint64_t held_bytes = 0;    // of the levels of the items in the window
    bool plan_waiting = false;  // the plan waits for room
    bool plan_done = false;
    bool quit = false;       // the output failed: take nothing more
    std::atomic<bool> abandoned{false};  // quit, for a look without the lock
    std::atomic<uint64_t> waiting_for{UINT64_MAX};  // the slot the output sleeps on
    std::vector<uint64_t> active;        // files in progress that may have chunks to hand out
    std::vector<disk_state> devices;                  // the disks met, under the lock
    std::vector<std::pair<uint64_t, int>> device_of;  // a device met, and its disk's index
    std::condition_variable device_cv;                // files wait here to be a disk's readers
    uint64_t bytes_total = 0;
    bool open_ended = false;  // a stream was found: the total is not known
    std::atomic<uint64_t> bytes_done{0};

    slot& at(uint64_t k) { return ring[k % window]; }

    // Under the lock: a wake-up only for who is waiting, since each costs a
    // system call, many times the hashing of a small file.
    void wake_workers(bool all) {
        if (idle == 0) return;
        if (all) work_cv.notify_all();
        else work_cv.notify_one();
    }
};

constexpr unsigned max_take = 16;  // items a worker takes at once

// What a worker is to do next: start the items of some slots, or hash a chunk.
struct task {
    enum { none, start, chunk } kind = none;
    uint64_t k = 0;  // the chunk's slot
    uint64_t c = 0;  // the chunk
    unsigned count = 0;
    uint64_t slots[max_take];
};

// Under the lock: whether the file at s is read one piece at a time (its
// disk has one reader: the disk sees one stream).
bool reads_in_turn(const run_state& run, const slot& s) {
    return s.dev >= 0 && run.devices[static_cast<size_t>(s.dev)].control.readers == 1;
}

// Under the lock: the next chunk of the file at k, if one may be handed out.
bool take_chunk(run_state& run, uint64_t k, task* t) {
    slot& s = run.at(k);
    if (s.state.load(std::memory_order_relaxed) != slot_state::taken || !s.work) return false;
    file_work& w = *s.work;
    if (w.quit || run.quit || w.next >= w.chunks || w.next >= w.folded + ring_chunks) return false;
    // A disk of one reader is read one chunk after another, by whichever
    // worker; the hashing of those read goes on meanwhile.
    if (w.reads_out != 0 && reads_in_turn(run, s)) return false;
    ++w.reads_out;
    t->kind = task::chunk;
    t->k = k;
    t->c = w.next++;
    return true;
}

// Under the lock: whether a file in progress may hand out a chunk to a
// worker other than its own; drops those that never will again.
bool chunk_to_share(run_state& run, task* t, uint64_t* current) {
    for (size_t i = 0; i < run.active.size();) {
        const uint64_t k = run.active[i];
        slot& s = run.at(k);
        const file_work* w = s.work.get();
        if (w == nullptr || w->quit || run.quit || w->next >= w->chunks) {
            run.active.erase(run.active.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (take_chunk(run, k, t)) {
            *current = k;
            return true;
        }
        ++i;
    }
    return false;
}

// Under the lock: the worker's own file first, so that it reads on where it
// was; then the earliest pending items their devices allow, several when
// many wait (a small file is hashed in about the time the lock takes to
// change hands); then a chunk of the earliest file in progress.
task take(run_state& run, uint64_t* current) {
    task t;
    if (*current != UINT64_MAX && *current >= run.delivered && take_chunk(run, *current, &t)) return t;
    *current = UINT64_MAX;
    if (run.quit) return t;
    if (run.pending != 0) {
        while (run.take_from < run.produced &&
               run.at(run.take_from).state.load(std::memory_order_relaxed) != slot_state::pending)
            ++run.take_from;
        const uint64_t share = run.pending / (uint64_t{run.alive} / 2 + 1);
        const unsigned most = share < 1 ? 1 : share > max_take ? max_take : static_cast<unsigned>(share);
        for (uint64_t k = run.take_from; k < run.produced && t.count < most; ++k) {
            slot& s = run.at(k);
            if (s.state.load(std::memory_order_relaxed) != slot_state::pending) continue;
            s.state.store(slot_state::taken, std::memory_order_relaxed);
            --run.pending;
            t.slots[t.count++] = k;
            ++run.starting;
        }
        if (t.count != 0) {
            t.kind = task::start;
            // Others may take what is left.
            if (run.pending != 0) run.wake_workers(false);
            return t;
        }
    }
    chunk_to_share(run, &t, current);
    return t;
}

// Without the lock: a small file's result is complete. The output sets
// waiting_for before it looks at the state, this sets the state before it
// looks at waiting_for: one of the two sees the other.
void finish_alone(run_state& run, uint64_t k) {
    slot& s = run.at(k);
    s.r.seconds = seconds_since(s.start);
    s.state.store(slot_state::done);
    if (run.waiting_for.load() == k) {
        std::lock_guard<std::mutex> guard(run.m);
        run.ready_cv.notify_one();
    }
}

// Under the lock: the file at s is no longer one of its disk's readers.
void release_disk(run_state& run, slot& s) {
    if (!s.admitted) return;
    s.admitted = false;
    --run.devices[static_cast<size_t>(s.dev)].reading;
    run.device_cv.notify_all();
}

// Under the lock: the slot's result is complete.
void finish_slot(run_state& run, uint64_t k) {
    slot& s = run.at(k);
    s.r.seconds = seconds_since(s.start);
    s.state.store(slot_state::done);
    if (s.work) {
        s.work.reset();
        auto& active = run.active;
        active.erase(std::remove(active.begin(), active.end(), k), active.end());
    }
    release_disk(run, s);
    if (run.waiting_for.load() == k) run.ready_cv.notify_one();
}

void fail(result* r, int error, bool changed) {
    r->ok = false;
    r->os_error = changed ? 0 : error;
    r->changed = changed;
}

// After the last read of src, which delivered total bytes: true when the file
// is as it was at the open, else false with r failed. A regular source has
// its size looked at even where its identity could not be had.
bool unchanged_since_open(const run_state& run, const source& src, uint64_t total, result* r) {
    if (src.regular && total != src.size) {
        fail(r, 0, true);
        return false;
    }
    if (!src.has_id && !src.regular) return true;
    platform::file_id now;
    const int e = run.ops->identity_now(run.ops->context, src, &now);
    if (e != 0) {
        fail(r, e, false);
        return false;
    }
    if (src.has_id ? !same_identity(src.id, now) : now.size != src.start + src.size) {
        fail(r, 0, true);
        return false;
    }
    return true;
}

// Reads bytes at offset, and one more past them when last: a file that has
// shrunk meets its end early, one that has grown gives the extra byte.
// 0, -1 with *error set, or 1 for a changed size.
int read_piece(const run_state& run, const source& src, uint8_t* buf, uint32_t bytes, uint64_t offset,
               bool last, int* error) {
    const uint32_t want = bytes + (last ? 1 : 0);
    uint32_t got = 0;
    while (got < want) {
        const int32_t n = run.ops->read_at(run.ops->context, src, buf + got, want - got, offset + got, error);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<uint32_t>(n);
        // A regular file's read stops short only at its end: the size was
        // all there is, without a second read to see nothing.
        if (got >= bytes && got < want) break;
    }
    return got == bytes ? 0 : 1;
}

void hash_chunk(run_state& run, const task& t, uint8_t* buf, std::unique_lock<std::mutex>& lock);

// Under the lock: a chunk of a file in progress that is one of its disk's readers.
bool chunk_of_a_reader(run_state& run, task* t) {
    for (const uint64_t k : run.active)
        if (run.at(k).admitted && take_chunk(run, k, t)) return true;
    return false;
}

// Under the lock: waits until the file at s may be one of its disk's
// readers: the disk has room, and of its files that wait, this one lies
// first on it (the earliest in the input among equals). False when the run
// was abandoned meanwhile.
bool admit(run_state& run, slot& s, uint8_t* buf, std::unique_lock<std::mutex>& lock) {
    disk_state& d = run.devices[static_cast<size_t>(s.dev)];
    const std::pair<uint64_t, uint64_t> me{s.place, s.index};
    d.waiting.push_back(me);
    d.wanted = std::max<unsigned>(d.wanted, d.reading + static_cast<unsigned>(d.waiting.size()));
    ++run.admission_waiting;
    // Meanwhile it hashes chunks of files that are readers already: those
    // never wait here, so that the readers always finish and make room,
    // whatever the other workers wait for. The wait is bounded as well: a
    // chunk handed out is not always told.
    // Several chunks of one file may wait: the first let in lets in the file.
    while (!run.quit && !s.admitted &&
           !(d.reading < d.control.readers && *std::min_element(d.waiting.begin(), d.waiting.end()) == me)) {
        task t;
        if (chunk_of_a_reader(run, &t)) {
            hash_chunk(run, t, buf, lock);
            continue;
        }
        run.device_cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    --run.admission_waiting;
    d.waiting.erase(std::find(d.waiting.begin(), d.waiting.end(), me));
    if (run.quit) {
        run.device_cv.notify_all();
        return false;
    }
    if (s.admitted) return true;
    ++d.reading;
    s.admitted = true;
    run.device_cv.notify_all();  // the file's other chunks that wait
    if (!d.waiting.empty() && d.reading < d.control.readers) run.device_cv.notify_all();
    return true;
}

// Under the lock: bytes read from the disk of the file at s; the
// controller's window closes when it has lasted long enough.
void count_disk_bytes(run_state& run, slot& s, uint64_t bytes) {
    disk_state& d = run.devices[static_cast<size_t>(s.dev)];
    const auto now = clock_type::now();
    if (!d.window_open) {
        d.window_open = true;
        d.window_start = now;
        d.window_bytes = 0;
        d.window_reads = 0;
    }
    d.window_bytes += bytes;
    ++d.window_reads;
    const double seconds = std::chrono::duration<double>(now - d.window_start).count();
    const double window = run.settings->reader_window > 0 ? run.settings->reader_window : reader_window_seconds;
    const bool bytes_end = run.settings->reader_window <= 0 &&
                           (d.window_bytes >= reader_window_bytes || d.window_reads >= reader_window_reads);
    if (seconds < window && (!bytes_end || seconds < reader_window_least))
        return;
    const unsigned before = d.control.readers;
    // More readers could be used where files wait for one, or where workers
    // are idle (a file read in turn holds back its chunks from them).
    const unsigned wanted = std::max<unsigned>(d.wanted, d.reading + static_cast<unsigned>(d.waiting.size()) +
                                                             run.idle.load(std::memory_order_relaxed));
    reader_control_step(&d.control, d.window_bytes, seconds, wanted);
    d.wanted = d.reading + static_cast<unsigned>(d.waiting.size());
    d.window_open = false;
    if (d.control.readers > before) {
        run.device_cv.notify_all();
        run.wake_workers(true);  // files read in turn may now hand out more
    }
}

void advise(const run_state& run, const source& src, source_advice what, uint64_t offset, uint64_t length) {
    if (run.ops->advise != nullptr && length != 0) run.ops->advise(run.ops->context, src, what, offset, length);
}

// Under the lock: what of the file at s, read up to end, is dropped from
// memory now (from, to): what was read of it since it went to its disk, in
// spans of drop_span and its end; a call for each piece would cost more
// than dropping the pages does.
std::pair<uint64_t, uint64_t> to_drop(slot& s, const source& src, uint64_t end) {
    const uint64_t from = std::max(s.dropped_to, s.cold_from.load(std::memory_order_relaxed));
    if (end <= from || (end - s.dropped_to < drop_span && end != src.size)) return {0, 0};
    s.dropped_to = end;
    return {from, end};
}

// read_piece of the file at s: from the system's memory when it holds the
// bytes (then at once, whatever the disk), else from the disk as one of its
// readers, the file advised as read in sequence (the system's read-ahead
// then grows as it goes; a big range asked ahead at once made the first
// read wait for all of it). What was read of the file since it went to the
// disk is dropped from memory behind unless kept, and counted as the
// disk's in the controller's window, read-ahead that the system did for it
// included.
int read_file_piece(run_state& run, slot& s, const source& src, uint8_t* buf, uint32_t bytes, uint64_t offset,
                    bool last, int* error) {
    // buf is free until the read: a wait for the disk hashes other files' chunks in it.
    const bool drop = !run.settings->keep_cache;
    const uint64_t end = offset + bytes;
    std::pair<uint64_t, uint64_t> dropping{0, 0};
    if (run.ops->read_cached != nullptr && !s.no_cache_look.load(std::memory_order_relaxed)) {
        const int32_t n = run.ops->read_cached(run.ops->context, src, buf, bytes + (last ? 1 : 0), offset);
        // All of it, and at the end nothing more: else the disk tells (a
        // file that grew, or a piece held in part).
        if (n >= 0 && static_cast<uint32_t>(n) == bytes) {
            if (s.cold_from.load(std::memory_order_relaxed) <= offset) {
                {
                    std::lock_guard<std::mutex> guard(run.m);
                    if (s.admitted) count_disk_bytes(run, s, bytes);
                    if (drop) dropping = to_drop(s, src, end);
                }
                advise(run, src, source_advice::dontneed, dropping.first, dropping.second - dropping.first);
            }
            return 0;
        }
        if (n == source_cannot_tell) s.no_cache_look.store(true, std::memory_order_relaxed);
    }
    if (s.dev < 0) return read_piece(run, src, buf, bytes, offset, last, error);
    bool first = false;
    {
        std::unique_lock<std::mutex> lock(run.m);
        if (!s.admitted) {
            if (!admit(run, s, buf, lock)) {
                *error = 0;
                return -1;
            }
            first = !s.advised;
            s.advised = true;
        }
    }
    if (first) advise(run, src, source_advice::sequential, 0, src.size);
    const int rc = read_piece(run, src, buf, bytes, offset, last, error);
    {
        std::lock_guard<std::mutex> guard(run.m);
        if (rc == 0) count_disk_bytes(run, s, bytes);
        if (offset < s.cold_from.load(std::memory_order_relaxed)) s.cold_from.store(offset, std::memory_order_relaxed);
        if (drop) dropping = to_drop(s, src, end);
    }
    advise(run, src, source_advice::dontneed, dropping.first, dropping.second - dropping.first);
    return rc;
}

void count_bytes(run_state& run, slot& s, uint64_t n) {
    s.done.fetch_add(n, std::memory_order_relaxed);
    run.bytes_done.fetch_add(n, std::memory_order_relaxed);
}

// Under the lock: chunk c of the file at k is hashed (root) or failed.
void finish_chunk(run_state& run, uint64_t k, uint64_t c, const uint64_t root[3], int error, bool changed,
                  bool ok, std::unique_lock<std::mutex>& lock) {
    slot& s = run.at(k);
    file_work& w = *s.work;
    ++w.finished;
    if (!ok) {
        // The earliest failure in file order is the one reported, whichever
        // came first in time.
        if (c < w.fail_chunk) {
            w.fail_chunk = c;
            w.fail_error = error;
            w.fail_changed = changed;
        }
        w.quit = true;
    } else {
        hash_to_bytes(root, w.roots + (c % ring_chunks) * 24);
        w.ready[c % ring_chunks] = true;
        const uint64_t before = w.folded;
        while (w.folded < w.chunks && w.ready[w.folded % ring_chunks]) {
            uint64_t chunk_root[3];
            hash_from_bytes(w.roots + (w.folded % ring_chunks) * 24, chunk_root);
            w.ready[w.folded % ring_chunks] = false;
            w.fold.push(chunk_root);
            ++w.folded;
        }
        // Chunks held back by a full ring may go now.
        if (before + ring_chunks <= w.next && w.folded != before) run.wake_workers(true);
    }
    if (w.finished != w.next || !(w.quit || run.quit || w.folded == w.chunks)) return;
    const bool stopped = w.fail_chunk == UINT64_MAX && w.folded != w.chunks;

    // Last one out: the result. The file is looked at once more, since it
    // may change and change back between two chunks.
    lock.unlock();
    result& r = s.r;
    if (w.fail_chunk != UINT64_MAX) {
        fail(&r, w.fail_error, w.fail_changed);
    } else if (stopped) {
        fail(&r, 0, false);
    } else if (unchanged_since_open(run, w.src, w.src.size, &r)) {
        uint64_t whole[3];
        w.fold.finish(whole);
        hash_to_bytes(whole, r.root);
        r.size = w.src.size;
        r.ok = true;
    }
    run.ops->close(run.ops->context, w.src);
    lock.lock();
    finish_slot(run, k);
}

// The root of chunk c of the file at s, and its blocks where they are no
// bigger than a chunk: each chunk has its own stretch of the level.
void chunk_root(const run_state& run, slot& s, uint64_t c, const uint8_t* buf, uint32_t bytes, uint64_t root[3]) {
    if (!s.leveled || s.level_log2 > run.chunk_log2) {
        ti::subtree_root(buf, bytes, root);
        return;
    }
    const uint64_t per_chunk = uint64_t{1} << (run.chunk_log2 - s.level_log2);
    ti::subtree_level(buf, bytes, s.level_log2, s.r.level.data() + c * per_chunk * 24, root);
}

// A fold for the file at s, its level made there when blocks span chunks.
chunk_fold fold_for(const run_state& run, slot& s) {
    chunk_fold f;
    if (s.leveled && s.level_log2 > run.chunk_log2) {
        f.group_log2 = s.level_log2 - run.chunk_log2;
        f.level = s.r.level.data();
    }
    return f;
}

void hash_chunk(run_state& run, const task& t, uint8_t* buf, std::unique_lock<std::mutex>& lock) {
    slot& s = run.at(t.k);
    file_work& w = *s.work;
    lock.unlock();
    const uint64_t offset = t.c * run.chunk;
    const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(run.chunk, w.src.size - offset));
    int error = 0;
    const int rc = read_file_piece(run, s, w.src, buf, bytes, offset, t.c + 1 == w.chunks, &error);
    // The next piece may be read while this one is hashed.
    lock.lock();
    --w.reads_out;
    if (reads_in_turn(run, s)) {
        run.wake_workers(false);
        if (run.admission_waiting != 0) run.device_cv.notify_all();
    }
    lock.unlock();
    uint64_t root[3] = {};
    if (rc == 0) {
        chunk_root(run, s, t.c, buf, bytes, root);
        count_bytes(run, s, bytes);
    }
    // The file's work may be gone once its last chunk is in.
    const source src = w.src;
    lock.lock();
    finish_chunk(run, t.k, t.c, root, error, rc == 1, rc == 0, lock);
    if (run.ops->chunk_done != nullptr) {
        lock.unlock();
        run.ops->chunk_done(run.ops->context, src, offset);
        lock.lock();
    }
}

// The parent of two level entries, in place of the left one.
void join_entries(uint8_t* left, const uint8_t* right) {
    uint8_t pair[48];
    std::memcpy(pair, left, 24);
    std::memcpy(pair + 24, right, 24);
    ti::merge_top(pair, 2);
    std::memcpy(left, pair, 24);
}

// Direct Connect's blocks: at least 64 KiB, and as small as leave at most
// 512 of them.
constexpr uint64_t dc_least_block = 64 * 1024;
constexpr uint64_t dc_most_blocks = 512;

// A stream or a file whose size says nothing (those of /proc read more than
// their size, those of /sys less), read in sequence by one worker to its end. Pieces of min(block, chunk) bytes
// are hashed as they fill; blocks are the pieces folded, and the root is the
// blocks folded. Without a level a block is a chunk. The Direct Connect
// level of an input of no size known ahead starts at its least block and
// doubles (pairs of blocks joined) whenever one more block would pass 512.
void hash_in_sequence(run_state& run, slot& s, const source& src, uint8_t* buf, result* r) {
    const bool leveled = s.it.level_block != 0;
    const bool growing = s.it.level_block == level_dc;
    uint64_t block = growing ? dc_least_block : leveled ? s.it.level_block : run.chunk;
    const auto piece = static_cast<uint32_t>(std::min<uint64_t>(block, run.chunk));
    uint64_t pieces_a_block = block / piece;
    ti::tree_stack blocks;  // in pieces
    ti::tree_stack in_block;
    uint64_t pieces = 0;
    uint64_t total = 0;
    auto close_block = [&] {
        uint64_t root[3];
        ti::stack_root(in_block, root);
        in_block = ti::tree_stack{};
        const auto log2 = static_cast<unsigned>(std::countr_zero(pieces_a_block));
        if (growing && r->level.size() == dc_most_blocks * 24) {
            for (uint64_t i = 0; i < dc_most_blocks / 2; ++i) {
                std::memmove(r->level.data() + i * 24, r->level.data() + 2 * i * 24, 24);
                join_entries(r->level.data() + i * 24, r->level.data() + (2 * i + 1) * 24);
            }
            r->level.resize(dc_most_blocks / 2 * 24);
            block *= 2;
            pieces_a_block *= 2;
            // What was a block is the first half of one now.
            ti::stack_push(in_block, root, log2);
            pieces = pieces_a_block / 2;
            return;
        }
        pieces = 0;
        if (leveled) {
            const size_t at = r->level.size();
            r->level.resize(at + 24);
            hash_to_bytes(root, r->level.data() + at);
        }
        ti::stack_push(blocks, root, log2);
    };
    bool end = false;
    while (!end) {
        if (run.abandoned.load(std::memory_order_relaxed)) {
            fail(r, -1, false);
            return;
        }
        uint32_t got = 0;
        while (got < run.chunk) {
            int error = 0;
            const int32_t n = src.regular ? run.ops->read_at(run.ops->context, src, buf + got, run.chunk - got,
                                                             total + got, &error)
                                          : run.ops->read(run.ops->context, src, buf + got, run.chunk - got, &error);
            if (n < 0) {
                fail(r, error, false);
                return;
            }
            if (n == 0) {
                end = true;
                break;
            }
            got += static_cast<uint32_t>(n);
        }
        if (total + got > ti::max_length) {
            fail(r, platform::error_overflow(), false);
            return;
        }
        for (uint32_t at = 0; at < got; at += piece) {
            uint64_t root[3];
            ti::subtree_root(buf + at, std::min(piece, got - at), root);
            ti::stack_push(in_block, root);
            if (++pieces == pieces_a_block) close_block();
        }
        total += got;
        count_bytes(run, s, got);
    }
    // A block that became the first half of a bigger one still closes.
    while (pieces != 0) close_block();
    if (total == 0) {
        uint64_t empty[3];
        ti::subtree_root(nullptr, 0, empty);
        ti::stack_push(blocks, empty);
        if (leveled) {
            r->level.resize(24);
            hash_to_bytes(empty, r->level.data());
        }
    }
    if (!unchanged_since_open(run, src, total, r)) return;
    uint64_t root[3];
    ti::stack_root(blocks, root);
    hash_to_bytes(root, r->root);
    r->size = total;
    if (leveled) r->level_block = block;
    r->ok = true;
}

// A file bigger than a chunk, read chunk after chunk by its worker while the
// others have work of their own (no lock, no sharing, the reads in order);
// once one of them waits, what is left is shared out: true with *work set.
// Otherwise the result is in s.r.
bool hash_own_chunks(run_state& run, slot& s, const source& src, uint8_t* buf, std::unique_ptr<file_work>* work) {
    const uint64_t chunks = (src.size - 1) / run.chunk + 1;
    chunk_fold fold = fold_for(run, s);
    for (uint64_t c = 0; c < chunks; ++c) {
        if (c + 1 < chunks && run.idle.load(std::memory_order_relaxed) != 0) {
            auto w = std::make_unique<file_work>();
            w->src = src;
            w->chunks = chunks;
            w->next = w->finished = w->folded = c;
            w->fold = fold;
            *work = std::move(w);
            return true;
        }
        const uint64_t offset = c * run.chunk;
        const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(run.chunk, src.size - offset));
        int error = 0;
        const int rc = read_file_piece(run, s, src, buf, bytes, offset, c + 1 == chunks, &error);
        if (rc != 0) {
            fail(&s.r, error, rc == 1);
            return false;
        }
        uint64_t root[3];
        chunk_root(run, s, c, buf, bytes, root);
        fold.push(root);
        count_bytes(run, s, bytes);
    }
    if (unchanged_since_open(run, src, src.size, &s.r)) {
        uint64_t root[3];
        fold.finish(root);
        hash_to_bytes(root, s.r.root);
        s.r.size = src.size;
        s.r.ok = true;
    }
    return false;
}

// A file of one chunk at most, read whole into buf.
void hash_whole(run_state& run, slot& s, const uint8_t* buf, uint64_t size) {
    uint64_t root[3];
    if (s.leveled) ti::subtree_level(buf, size, s.level_log2, s.r.level.data(), root);
    else ti::subtree_root(buf, size, root);
    hash_to_bytes(root, s.r.root);
    s.r.size = size;
    s.r.ok = true;
    count_bytes(run, s, size);
}

// The level the item at s asks for, made room for where the size is known;
// a stream's grows as it goes.
void plan_level(slot& s, const source& src) {
    s.leveled = false;
    if (s.it.level_block == 0) return;
    s.r.level.clear();
    if (!src.regular || src.size == 0) return;
    const uint64_t block = s.it.level_block == level_dc ? thex_dc_blocksize(src.size) : s.it.level_block;
    s.leveled = true;
    s.level_log2 = static_cast<unsigned>(std::countr_zero(block / 1024));
    s.r.level.resize(((src.size - 1) / block + 1) * 24);
    s.r.level_block = block;
}

// The disk of a regular file at s, and its place there: parallel reads make
// a disk that seeks seek, so each disk has its readers.
void find_disk(run_state& run, slot& s, const source& src) {
    uint64_t place = 0;
    s.place = run.ops->disk_place != nullptr && run.ops->disk_place(run.ops->context, src, &place) == 0 ? place
              : src.has_id ? src.id.inode : 0;
    const uint64_t device = s.it.device;
    {
        std::lock_guard<std::mutex> guard(run.m);
        for (const auto& [d, index] : run.device_of)
            if (d == device) {
                s.dev = index;
                return;
            }
    }
    // A file system in memory has no disk to wait for (its files cannot say
    // either what of them is in memory: every read would wait its turn).
    const bool memory = run.ops->in_memory != nullptr && run.ops->in_memory(run.ops->context, src) == 1;
    // Partitions of one disk share its readers; where nothing says which
    // disk it is (a network or FUSE mount), nothing says either whether it
    // seeks: it starts as one that does.
    uint64_t disk = device;
    bool known = true;
    if (run.ops->device_disk != nullptr) known = run.ops->device_disk(run.ops->context, device, &disk) == 0;
    if (!known) disk = device;
    const unsigned most = std::max(1u, run.e->workers);
    const unsigned first = run.settings->readers != 0 ? run.settings->readers
                           : s.it.rotational || !known ? 1
                                                       : flash_readers;
    std::lock_guard<std::mutex> guard(run.m);
    for (const auto& [d, index] : run.device_of)
        if (d == device) {
            s.dev = index;
            return;
        }
    int index = -1;
    for (size_t i = 0; i < run.devices.size() && !memory; ++i)
        if (run.devices[i].disk == disk) index = static_cast<int>(i);
    if (index < 0 && !memory) {
        disk_state d;
        d.disk = disk;
        d.control = reader_control_start(first, run.settings->readers != 0 ? run.settings->readers : most,
                                         run.settings->readers != 0);
        d.waiting.reserve(run.window);
        run.devices.push_back(std::move(d));
        index = static_cast<int>(run.devices.size() - 1);
    }
    run.device_of.emplace_back(device, index);
    s.dev = index;
}

// Opens the item at k and hashes it whole (true), or makes the file's work
// to share it in chunks (false, *work set). Without the lock.
bool open_and_hash(run_state& run, uint64_t k, uint8_t* buf, std::unique_ptr<file_work>* work) {
    slot& s = run.at(k);
    s.start = clock_type::now();
    result& r = s.r;
    if (*run.known && s.it.kind == item_kind::file && (*run.known)(s.it, &r)) {
        r.known = true;
        count_bytes(run, s, r.size);
        return true;
    }
    source src;
    const int opened = run.ops->open(run.ops->context, s.it, &src);
    if (opened != 0) {
        fail(&r, opened, false);
        return true;
    }
    // Standard input's identity tells only whether it changed: it may be read
    // from the middle, and it is no name to keep a root under.
    r.has_id = src.has_id && s.it.kind == item_kind::file;
    r.id = src.id;
    plan_level(s, src);
    if (src.regular && src.size != 0) find_disk(run, s, src);
    if (!src.regular || src.size == 0) {
        hash_in_sequence(run, s, src, buf, &r);
    } else if (src.size <= run.chunk) {
        // One read of one byte more than the size tells a file that changed.
        int error = 0;
        const int rc = read_file_piece(run, s, src, buf, static_cast<uint32_t>(src.size), 0, true, &error);
        if (rc != 0) {
            fail(&r, error, rc == 1);
        } else if (unchanged_since_open(run, src, src.size, &r)) {
            hash_whole(run, s, buf, src.size);
        }
    } else if (hash_own_chunks(run, s, src, buf, work)) {
        return false;
    }
    run.ops->close(run.ops->context, src);
    return true;
}

// The items of a start task, one after another; their results go to the
// output at one take of the lock, or at once for the one it waits for.
void start_items(run_state& run, const task& t, uint8_t* buf, uint64_t* current, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    for (unsigned i = 0; i < t.count; ++i) {
        const uint64_t k = t.slots[i];
        std::unique_ptr<file_work> work;
        if (open_and_hash(run, k, buf, &work)) {
            // Counted out first: once the output has it all, no worker may
            // still think that something is being started.
            --run.starting;
            if (!run.at(k).admitted) {
                finish_alone(run, k);
                continue;
            }
            // Its end frees the device for the next file, this worker's too.
            lock.lock();
            finish_slot(run, k);
            lock.unlock();
            continue;
        }
        // Shared out: the others may take its chunks while this worker goes
        // on with its items and comes back to it after.
        lock.lock();
        run.at(k).work = std::move(work);
        run.active.push_back(k);
        --run.starting;
        *current = k;
        run.wake_workers(true);
        if (run.admission_waiting != 0) run.device_cv.notify_all();
        lock.unlock();
    }
    lock.lock();
}

// One task, under the lock (which it may drop meanwhile). false when there
// was nothing to take.
bool work_once(run_state& run, uint8_t* buf, uint64_t* current, std::unique_lock<std::mutex>& lock) {
    const task t = take(run, current);
    if (t.kind == task::start) start_items(run, t, buf, current, lock);
    else if (t.kind == task::chunk) hash_chunk(run, t, buf, lock);
    return t.kind != task::none;
}

// Is there anything left that a worker may ever take?
bool all_taken(const run_state& run) {
    // An item being started may yet turn out a file to share.
    if (!run.plan_done || run.pending != 0 || run.starting != 0) return false;
    for (const uint64_t k : run.active) {
        const slot& s = run.ring[k % run.window];
        if (s.work && !s.work->quit && s.work->next < s.work->chunks) return false;
    }
    return true;
}

void worker_main(void* arg, unsigned w) {
    auto& run = *static_cast<run_state*>(arg);
    // A worker without room for its buffer leaves its share to the others
    // (or to the calling thread, once none is left).
    page_buffer& own = run.e->buffers[w];
    if (!own) own.reset(page_alloc(run.e->buffer_size));
    if (!own) {
        std::lock_guard<std::mutex> guard(run.m);
        if (--run.alive == 0) run.ready_cv.notify_one();
        return;
    }
    uint8_t* buf = own.get();
    uint64_t current = UINT64_MAX;
    std::unique_lock<std::mutex> lock(run.m);
    for (;;) {
        if (work_once(run, buf, &current, lock)) continue;
        if (run.quit || all_taken(run)) return;
        ++run.idle;
        run.work_cv.wait(lock);
        --run.idle;
    }
}

// Under the lock: the items of batch go into the window.
void put_items(run_state& run, std::vector<item>& batch, bool progress) {
    unsigned work = 0;
    for (item& it : batch) {
        const uint64_t k = run.produced++;
        slot& s = run.at(k);
        s.it = std::move(it);
        s.r = result{};
        s.index = k;
        s.dev = -1;
        s.admitted = false;
        s.no_cache_look.store(false, std::memory_order_relaxed);
        s.cold_from.store(UINT64_MAX, std::memory_order_relaxed);
        s.dropped_to = 0;
        s.advised = false;
        s.done.store(0, std::memory_order_relaxed);
        run.held_bytes += s.it.level.size();
        if (progress) run.bytes_total += s.it.size_hint;
        if (s.it.kind == item_kind::standard_input || s.it.no_size) run.open_ended = true;
        if (s.it.kind == item_kind::file || s.it.kind == item_kind::standard_input) {
            s.state.store(slot_state::pending, std::memory_order_relaxed);
            ++run.pending;
            ++work;
        } else {
            s.state.store(slot_state::done);
            if (run.waiting_for.load(std::memory_order_relaxed) == k) run.ready_cv.notify_one();
        }
    }
    // One worker is woken; one that takes and leaves some wakes the next,
    // rather than all of them crowding the lock at once.
    if (work != 0) run.wake_workers(false);
    batch.clear();
}

// Under the lock: whether count more items holding bytes of levels fit in
// the window. Into an empty one anything goes.
bool has_room(const run_state& run, size_t count, uint64_t bytes) {
    const uint64_t in = run.produced - run.delivered;
    return in == 0 || (in + count <= run.window && run.held_bytes + bytes <= run.window_bytes);
}

// The plan's side: puts the items in the window as they come, several at
// one take of the lock while they come without waiting for input.
void produce(run_state& run, const std::function<bool(item*)>& next, const std::function<bool()>& next_ready,
             bool progress) {
    constexpr size_t most = 64;
    const size_t batch_size = std::min(most, run.window);
    std::vector<item> batch;
    uint64_t batch_bytes = 0;
    bool more = true;
    while (more) {
        item it;
        more = next(&it);
        if (more) {
            batch_bytes += it.level.size();
            batch.push_back(std::move(it));
        }
        if (more && batch.size() < batch_size && batch_bytes < run.window_bytes / 4 && next_ready && next_ready())
            continue;
        if (batch.empty()) continue;
        std::unique_lock<std::mutex> lock(run.m);
        if (!has_room(run, batch.size(), batch_bytes)) {
            run.plan_waiting = true;
            run.space_cv.wait(lock, [&] { return run.quit || has_room(run, batch.size(), batch_bytes); });
            run.plan_waiting = false;
        }
        if (run.quit) break;
        put_items(run, batch, progress);
        batch_bytes = 0;
    }
    std::lock_guard<std::mutex> guard(run.m);
    run.plan_done = true;
    run.wake_workers(true);
    run.ready_cv.notify_one();
}

}  // namespace

std::string failure_text(const result& r) {
    return r.changed ? why_text(why::changed) : os_text(r.os_error);
}

// Device and inode say it is the same file, the times and the size that
// nothing wrote to it (the birth time, that no other file took its inode).
bool same_identity(const platform::file_id& a, const platform::file_id& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns && a.birth_ns == b.birth_ns;
}

engine* engine_create(unsigned threads) {
    auto* e = new engine;
    // Past a few threads a processor, more only take memory.
    const unsigned usable = platform::usable_processors();
    if (threads == 0) threads = usable;
    threads = std::min(threads, std::max(8 * usable, 64u));
    e->pool = thex_internal::pool_create_workers(threads);
    e->workers = e->pool != nullptr ? thex_internal::pool_workers(e->pool) : 0;
    e->buffers.resize(e->workers + 1);
    return e;
}

void engine_destroy(engine* e) {
    if (e == nullptr) return;
    thex_pool_destroy(e->pool);
    delete e;
}

unsigned engine_workers(const engine* e) { return e->workers; }

bool engine_run(engine* e, console* con, const engine_settings& settings, const source_ops& ops,
                const std::function<bool(item*)>& next,
                const std::function<bool(const item&, const result&)>& deliver,
                const std::function<bool()>& next_ready, const std::function<bool(const item&, result*)>& known) {
    run_state run;
    run.e = e;
    run.settings = &settings;
    run.ops = &ops;
    run.known = &known;
    run.chunk = settings.chunk != 0 ? settings.chunk : default_chunk;
    run.chunk_log2 = static_cast<unsigned>(std::countr_zero(run.chunk / 1024));
    run.window = settings.window != 0 ? settings.window : std::max<size_t>(default_window, 4 * e->workers);
    run.window_bytes = settings.window_bytes != 0 ? settings.window_bytes : default_window_bytes;
    run.ring = std::make_unique<slot[]>(run.window);
    // Room for the most there can be, so that a run never has to find more
    // memory mid-way, where there may be none left (threads took it).
    run.active.reserve(run.window);
    run.devices.reserve(run.window);
    run.device_of.reserve(run.window);
    run.alive = e->workers;
    // One byte more than a chunk: the last chunk's read asks one past the end.
    if (e->buffer_size != run.chunk + 1) {
        for (auto& b : e->buffers) b.reset();
        e->buffer_size = run.chunk + 1;
    }
    auto& own = e->buffers[e->workers];
    // As any allocation of the calling thread's: no room ends the program.
    if (!own) own.reset(static_cast<uint8_t*>(::operator new[](e->buffer_size, page_align)));
    uint8_t* own_buffer = own.get();

    progress_line line;
    line.on = settings.progress;
    const auto run_start = clock_type::now();

    // The plan on a thread of its own, so that a list that arrives slowly
    // does not hold back the results of what it named already.
    std::thread planner;
    bool plan_inline = false;
    try {
        planner = std::thread([&] { produce(run, next, next_ready, settings.progress); });
    } catch (const std::exception&) {
        plan_inline = true;
    }
    if (e->workers != 0) thex_internal::pool_start(e->pool, worker_main, &run);

    size_t files = 0;
    uint64_t bytes = 0;
    bool ended_early = false;
    uint64_t current = UINT64_MAX;
    std::vector<std::pair<item, result>> batch;
    std::vector<item> inline_batch;
    std::unique_lock<std::mutex> lock(run.m);
    for (;;) {
        // Waits for the next slot, working itself when nobody else can.
        auto waited_since = clock_type::now();
        bool flushed = false;
        while (run.delivered == run.produced || run.at(run.delivered).state.load() != slot_state::done) {
            if (run.delivered == run.produced && run.plan_done) break;
            if (plan_inline && !run.plan_done && has_room(run, 1, 0)) {
                lock.unlock();
                item it;
                const bool more = next(&it);
                lock.lock();
                if (!more) {
                    run.plan_done = true;
                    run.wake_workers(true);
                    continue;
                }
                inline_batch.push_back(std::move(it));
                put_items(run, inline_batch, settings.progress);
                continue;
            }
            if (run.alive == 0 && work_once(run, own_buffer, &current, lock)) continue;
            if (line.on && run.delivered < run.produced) {
                const slot& s = run.at(run.delivered);
                // The slot may be refilled once the lock is dropped: the view keeps its own name.
                const std::string name = s.it.name;
                progress_view view;
                view.delivered = e->items_before + run.delivered;
                view.known = e->items_before + run.produced;
                view.all_known = run.plan_done;
                view.bytes_done = e->bytes_before + run.bytes_done.load(std::memory_order_relaxed);
                view.bytes_total = e->total_before + run.bytes_total;
                view.open_ended = e->open_before || run.open_ended;
                view.name = name;
                view.item_done = s.done.load(std::memory_order_relaxed);
                view.item_total = s.it.kind == item_kind::standard_input || s.it.no_size ? ~uint64_t{0} : s.it.size_hint;
                view.seconds = seconds_since(run_start);
                lock.unlock();
                progress_draw(con, &line, view);
                lock.lock();
            }
            if (!flushed && clock_type::now() - waited_since >= flush_after) {
                lock.unlock();
                out_flush(con);
                lock.lock();
                flushed = true;
                continue;
            }
            if (run.delivered < run.produced && !flushed) {
                // A small file is done in microseconds: a short look, with
                // the lock free, saves the system calls of a sleep and a wake.
                const uint64_t k = run.delivered;
                lock.unlock();
                for (int spin = 0; spin < 64 && run.at(k).state.load() != slot_state::done; ++spin)
                    std::this_thread::yield();
                lock.lock();
                if (run.at(k).state.load() == slot_state::done) continue;
            }
            run.waiting_for.store(run.delivered);
            if (run.delivered == run.produced || run.at(run.delivered).state.load() != slot_state::done)
                run.ready_cv.wait_for(lock, flushed ? redraw_interval : flush_after);
            run.waiting_for.store(UINT64_MAX);
        }
        if (run.delivered == run.produced) break;  // the plan is done and so is everything in it
        // Everything that is ready goes out at one take of the lock.
        batch.clear();
        while (run.delivered < run.produced && batch.size() < max_batch) {
            slot& s = run.at(run.delivered);
            if (s.state.load() != slot_state::done) break;
            run.held_bytes -= s.it.level.size();
            batch.push_back({std::move(s.it), std::move(s.r)});
            s.state.store(slot_state::empty, std::memory_order_relaxed);
            ++run.delivered;
        }
        // The plan, when it waits, is let go once half the window is free.
        if (run.plan_waiting && (run.produced == run.delivered || (run.produced - run.delivered <= run.window / 2 &&
                                                                   run.held_bytes <= run.window_bytes / 2)))
            run.space_cv.notify_one();
        lock.unlock();
        for (const auto& [it, r] : batch) {
            if (!deliver(it, r)) {
                ended_early = true;
                break;
            }
            const bool hashed = it.kind == item_kind::file || it.kind == item_kind::standard_input;
            if (settings.speed && hashed && r.ok && !r.known) {
                ++files;
                bytes += r.size;
                speed_file(con, it.name, r.size, r.seconds);
            }
        }
        lock.lock();
        if (ended_early) break;
    }
    run.quit = ended_early;
    run.abandoned.store(ended_early, std::memory_order_relaxed);
    run.device_cv.notify_all();
    run.work_cv.notify_all();
    run.space_cv.notify_all();
    if (ended_early && !plan_inline && !run.plan_done) {
        // The plan may be stuck reading a list that never ends; the output is
        // gone, so the run is over for good.
        run.ready_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return run.plan_done; });
        if (!run.plan_done) {
            lock.unlock();
            std::_Exit(out_finish(con, exit_trouble));
        }
    }
    lock.unlock();
    if (e->workers != 0) thex_internal::pool_wait(e->pool);
    if (planner.joinable()) planner.join();
    // Files the workers left half read when the run was abandoned.
    for (uint64_t k = run.delivered; k < run.produced; ++k) {
        slot& s = run.at(k);
        if (s.work) ops.close(ops.context, s.work->src);
    }
    e->items_before += run.delivered;
    e->bytes_before += run.bytes_done.load();
    e->total_before += run.bytes_total;
    e->open_before = e->open_before || run.open_ended;
    clear_progress(con);
    if (settings.speed && !ended_early) speed_total(con, files, bytes, seconds_since(run_start));
    return !ended_early;
}

}  // namespace tth::cli
