// The engine's inside, shared by its files: engine.cpp (the workers' loop
// and the run), engine_window.cpp (items in, results out in order on the
// calling thread), engine_disks.cpp (each disk's readers), engine_files.cpp
// (the jobs that hash a file: whole, in chunks, in sequence).
//
// One lock guards the window and every file's chunk state: it is taken a
// few times per chunk of 256 KiB, far less often than the hashing in between
// would notice. Small files are where it would show, so they are taken a few
// at a time, and each one's result is handed to the output without it
// (finish_alone).
//
// A slot of the window is empty, pending (found, not yet taken), taken (a
// worker has it), or done (its result waits for the output). The calling
// thread hands out slots strictly in order, so a slow item holds back at
// most a window's worth of later ones, and memory stays bounded whatever
// the number of items.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "bytes.h"
#include "engine.h"
#include "engine_links.h"
#include "engine_readers.h"
#include "thex_parallel.h"
#include "thex_pool_internal.h"

namespace tth::cli {

namespace engine_internal {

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

inline double seconds_since(clock_type::time_point start) {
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
    // (changed under the lock). place: where it lies on the disk, or its
    // inode, once it went to the disk (placed; set under the lock).
    int dev = -1;
    uint64_t index = 0;  // its place in the input
    bool admitted = false;
    uint64_t place = 0;
    std::atomic<bool> placed{false};
    // The system cannot tell what of it is in memory: every read the disk's.
    std::atomic<bool> no_cache_look{false};
    // From where it was read from the disk (then what is read of it is
    // dropped from memory behind); from and up to where it was dropped, and
    // whether it was advised as read in sequence (under the lock).
    std::atomic<uint64_t> cold_from{UINT64_MAX};
    uint64_t dropped_from = UINT64_MAX;
    uint64_t dropped_to = 0;
    bool advised = false;
    unsigned disk_reads = 0;  // its reads from the disk under way (under the lock)
    clock_type::time_point start{};
    std::atomic<uint64_t> done{0};  // bytes hashed, for the observers' view
    // The reader of a file of several names, or one of its names that reads
    // on its own after its reader failed (cli/engine_links.h).
    bool link_reader = false;
    bool link_alone = false;
};

// A read buffer that starts on a page: the kernel's copy into one that
// starts a few bytes past a page runs several times slower (its loads and
// stores alias in the cache's 4 KiB sets).
constexpr std::align_val_t page_align{4096};
struct page_free {
    void operator()(uint8_t* p) const { ::operator delete[](p, page_align); }
};
using page_buffer = std::unique_ptr<uint8_t[], page_free>;
inline uint8_t* page_alloc(size_t bytes) {
    return static_cast<uint8_t*>(::operator new[](bytes, page_align, std::nothrow));
}

}  // namespace engine_internal

struct engine {
    thex_pool* pool = nullptr;
    unsigned workers = 0;
    // One per worker and one for the calling thread, kept across runs.
    // Not cleared: a worker that never works never touches its pages.
    std::vector<engine_internal::page_buffer> buffers;
    uint32_t buffer_size = 0;
    // The runs before this one (the lists before this), so that the
    // progress line counts the whole command.
    size_t items_before = 0;
    uint64_t bytes_before = 0;
    uint64_t total_before = 0;
    bool open_before = false;
    // When the observers were last shown where the run stands: their rate
    // holds across every run of the command.
    engine_internal::clock_type::time_point viewed_at{};
    bool viewed = false;
};

namespace engine_internal {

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

// A run's state, on the heap and shared with the plan's thread: a plan left
// stuck in next() when the output failed outlives engine_run, and takes the
// lock once more when next() returns. Once quit it touches nothing but this
// (no slot, no settings).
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
    clock_type::time_point started{};
    uint64_t bytes_total = 0;
    bool open_ended = false;  // a stream was found: the total is not known
    std::atomic<uint64_t> bytes_done{0};
    link_table links;  // under the lock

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

// The window (engine_window.cpp).

// Under the lock: the items of batch go into the window.
void put_items(run_state& run, std::vector<item>& batch);
// Under the lock: whether count more items holding bytes of levels fit.
bool has_room(const run_state& run, size_t count, uint64_t bytes);
// The plan's side, on a thread of its own: puts what next() gives in the window.
void produce(run_state& run, const std::function<bool(item*)>& next, const std::function<bool()>& next_ready);
// The output's side, on the calling thread, under the lock (dropped
// meanwhile): hands the items out in order until the plan is done and so
// is everything in it, or deliver() returns false (then false); the
// observers are told as it goes, and *totals counts what was read. With
// plan_inline the plan is read here too; with no worker alive this thread
// works, in buf.
bool deliver_in_order(run_state& run, console* con, uint8_t* buf, bool plan_inline,
                      const std::function<bool(item*)>& next,
                      const std::function<bool(const item&, const result&)>& deliver, run_totals* totals,
                      std::unique_lock<std::mutex>& lock);

// The workers (engine.cpp).

// Under the lock: the next chunk of the file at k, if one may be handed out.
bool take_chunk(run_state& run, uint64_t k, task* t);
// One task, under the lock (which it may drop meanwhile). false when there
// was nothing to take.
bool work_once(run_state& run, uint8_t* buf, uint64_t* current, std::unique_lock<std::mutex>& lock);
// Under the lock: the slot's result is complete.
void finish_slot(run_state& run, uint64_t k);

// The disks (engine_disks.cpp).

// Under the lock: whether the file at s is read one piece at a time (from a disk of one reader).
bool reads_in_turn(const run_state& run, const slot& s);
// The disk of a regular file at s, and its place there. Without the lock.
void find_disk(run_state& run, slot& s, const source& src);
// Under the lock: the file at s is no longer one of its disk's readers.
void release_disk(run_state& run, slot& s);
// Reads bytes at offset of the file at s (one more past them when last):
// 0, -1 with *error set, or 1 for a changed size. Without the lock.
int read_file_piece(run_state& run, slot& s, const source& src, uint8_t* buf, uint32_t bytes, uint64_t offset,
                    bool last, int* error);

// The file jobs (engine_files.cpp).

// Opens the item at k and hashes it whole (true), or makes the file's work
// to share it in chunks (false, *work set). Without the lock. false with no
// work: another name of the file is being read; the item waits for it
// (finish_links), its slot taken.
bool open_and_hash(run_state& run, uint64_t k, uint8_t* buf, std::unique_ptr<file_work>* work);
// Under the lock: the reader at k of a file of several names is done; the
// names that waited for it are told.
void finish_links(run_state& run, uint64_t k);
// A chunk task: reads and hashes it, under the lock (dropped meanwhile).
void hash_chunk(run_state& run, const task& t, uint8_t* buf, std::unique_lock<std::mutex>& lock);

}  // namespace engine_internal

}  // namespace tth::cli
