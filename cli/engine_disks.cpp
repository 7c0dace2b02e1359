// Each disk's readers: which files read from a disk at once, in what
// order, how many (the controller's windows), and the reads themselves,
// from the system's memory where it holds the bytes, with advice ahead of
// and behind the reader.
#include <algorithm>

#include "engine_internal.h"

namespace tth::cli::engine_internal {

namespace {

// A window of the controller: a quarter second, or 64 MiB or 64 reads once
// it has lasted 20 ms, so that a fast disk climbs within a tenth of a
// second (windows of a few milliseconds measured noise: one count gave
// 2 to 7 GB/s from one to the next, and probes won or lost by it).
constexpr double reader_window_seconds = 0.25;
constexpr uint64_t reader_window_bytes = uint64_t{64} << 20;
constexpr unsigned reader_window_reads = 64;
constexpr double reader_window_least = 0.02;
constexpr unsigned probe_part = 4;
// A disk that says it does not seek starts on this many readers.
constexpr unsigned flash_readers = 4;
// What was read from a disk is dropped from memory behind its reader in spans of this much.
constexpr uint64_t drop_span = uint64_t{8} << 20;
// The first read of a file sets how far the system reads ahead of it: a
// small one starts the read-ahead small and lets it grow while the file's
// first chunks are hashed; a whole chunk had the reader wait for a window
// of several chunks before its first byte (on a disk that reads 8 MiB
// ahead, 250 files of 4 MiB on 15 readers took 0.52 s so, 0.25 s this way).
constexpr uint32_t lead_bytes = 8 * 1024;

// Reads bytes at offset, and one more past them when last: a file that has
// shrunk meets its end early, one that has grown gives the extra byte; the
// first read asks for lead bytes only, where it is not 0.
// 0, -1 with *error set, or 1 for a changed size.
int read_piece(const run_state& run, const source& src, uint8_t* buf, uint32_t bytes, uint64_t offset,
               bool last, int* error, uint32_t lead = 0) {
    const uint32_t want = bytes + (last ? 1 : 0);
    uint32_t got = 0;
    while (got < want) {
        const uint32_t ask = got == 0 && lead != 0 ? std::min(lead, want) : want - got;
        const int32_t n = run.ops->read_at(run.ops->context, src, buf + got, ask, offset + got, error);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<uint32_t>(n);
        // A regular file's read stops short only at its end: the size was
        // all there is, without a second read to see nothing.
        if (got >= bytes && got < want) break;
    }
    return got == bytes ? 0 : 1;
}

// Under the lock: a chunk of a file in progress that is one of its disk's readers.
bool chunk_of_a_reader(run_state& run, task* t) {
    for (const uint64_t k : run.active)
        if (run.at(k).admitted && take_chunk(run, k, t)) return true;
    return false;
}

// Under the lock, for a worker that waits for a disk: hashes a chunk of a
// file that is a reader already, or waits a while for a wake-up.
void hash_or_wait(run_state& run, uint8_t* buf, std::unique_lock<std::mutex>& lock) {
    task t;
    if (chunk_of_a_reader(run, &t)) hash_chunk(run, t, buf, lock);
    else run.device_cv.wait_for(lock, std::chrono::milliseconds(10));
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
           !(d.reading < d.control.readers && *std::min_element(d.waiting.begin(), d.waiting.end()) == me))
        hash_or_wait(run, buf, lock);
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

// Under the lock: waits until the file at s, one of its disk's readers, may
// read from it: a disk of one reader reads one piece at a time, also of the
// chunks of a file handed out together while it was read from memory.
// Meanwhile it hashes chunks of files that are readers, as admit does.
// False when the run was abandoned.
bool wait_turn(run_state& run, slot& s, uint8_t* buf, std::unique_lock<std::mutex>& lock) {
    ++run.admission_waiting;
    while (!run.quit && s.disk_reads != 0 && reads_in_turn(run, s)) hash_or_wait(run, buf, lock);
    --run.admission_waiting;
    return !run.quit;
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
    // A probe lasts a quarter of a window's time: on a disk that seeks, a
    // probe of more readers costs all of it in seeks. The reads that end a
    // window on a fast disk stay as many: fewer would measure where its
    // files start more than its readers.
    const double window = run.settings->reader_window > 0 ? run.settings->reader_window
                          : d.control.probe != 0         ? reader_window_seconds / probe_part
                                                         : reader_window_seconds;
    const bool bytes_end = run.settings->reader_window <= 0 &&
                           (d.window_bytes >= reader_window_bytes || d.window_reads >= reader_window_reads);
    if (seconds < window && (!bytes_end || seconds < reader_window_least))
        return;
    const unsigned before = d.control.readers;
    // More readers could be used where files wait for one. Not for one file
    // alone: the system's read-ahead streams it, and two readers of one file
    // make a disk that seeks seek between them.
    const unsigned wanted = std::max<unsigned>(d.wanted, d.reading + static_cast<unsigned>(d.waiting.size()));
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

// What of a file is dropped from memory at once: a stretch before what was
// dropped already, and one after it.
struct drops {
    std::pair<uint64_t, uint64_t> before{0, 0}, after{0, 0};
};

// Under the lock: what of the file at s, read up to end, is dropped from
// memory now: what was read of it since it went to its disk, in spans of
// drop_span and its end; a call for each piece would cost more than
// dropping the pages does. Several readers of a file finish out of order:
// where an earlier piece came from the disk after a later one was dropped,
// what lies between is dropped too, or it would stay.
drops to_drop(slot& s, const source& src, uint64_t end) {
    drops d;
    const uint64_t cold = s.cold_from.load(std::memory_order_relaxed);
    if (cold < s.dropped_from && s.dropped_from != UINT64_MAX) {
        d.before = {cold, s.dropped_from};
        s.dropped_from = cold;
    }
    const uint64_t from = std::max(s.dropped_to, cold);
    if (end <= from || (end - s.dropped_to < drop_span && end != src.size)) return d;
    if (s.dropped_from == UINT64_MAX) s.dropped_from = from;
    s.dropped_to = end;
    d.after = {from, end};
    return d;
}

void advise_drops(const run_state& run, const source& src, const drops& d) {
    for (const auto& [from, to] : {d.before, d.after}) advise(run, src, source_advice::dontneed, from, to - from);
}

}  // namespace

// Under the lock: whether the file at s is read one piece at a time (it is
// read from a disk of one reader: the disk sees one stream). What came
// from memory so far is read by every worker at once.
bool reads_in_turn(const run_state& run, const slot& s) {
    return s.dev >= 0 && s.admitted && run.devices[static_cast<size_t>(s.dev)].control.readers == 1;
}

// Under the lock: the file at s is no longer one of its disk's readers.
void release_disk(run_state& run, slot& s) {
    if (!s.admitted) return;
    s.admitted = false;
    --run.devices[static_cast<size_t>(s.dev)].reading;
    run.device_cv.notify_all();
}

namespace {

// Where the file of src lies on its disk, or its inode where that is not
// said: looked up only for a file that goes to its disk.
uint64_t place_of(const run_state& run, const source& src) {
    uint64_t place = 0;
    if (run.ops->disk_place != nullptr && run.ops->disk_place(run.ops->context, src, &place) == 0) return place;
    return src.has_id ? src.id.inode : 0;
}

}  // namespace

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
    // A file of one chunk is read at once: its read-ahead would have nothing to overlap.
    const uint32_t lead = offset == 0 && s.dev >= 0 && bytes > lead_bytes && src.size > run.chunk ? lead_bytes : 0;
    drops dropping;
    if (run.ops->read_cached != nullptr && !s.no_cache_look.load(std::memory_order_relaxed)) {
        const uint32_t want = bytes + (last ? 1 : 0);
        int32_t n = run.ops->read_cached(run.ops->context, src, buf, lead != 0 ? lead : want, offset);
        if (lead != 0 && n == static_cast<int32_t>(lead)) {
            const int32_t rest = run.ops->read_cached(run.ops->context, src, buf + lead, want - lead, offset + lead);
            n = rest < 0 ? rest : n + rest;
        }
        // All of it, and at the end nothing more: else the disk tells (a
        // file that grew, or a piece held in part).
        if (n >= 0 && static_cast<uint32_t>(n) == bytes) {
            if (s.cold_from.load(std::memory_order_relaxed) <= offset) {
                {
                    std::lock_guard<std::mutex> guard(run.m);
                    if (s.admitted) count_disk_bytes(run, s, bytes);
                    if (drop) dropping = to_drop(s, src, end);
                }
                advise_drops(run, src, dropping);
            }
            return 0;
        }
        if (n == source_cannot_tell) s.no_cache_look.store(true, std::memory_order_relaxed);
    }
    if (s.dev < 0) return read_piece(run, src, buf, bytes, offset, last, error);
    // Its place among the files that wait for the disk; several chunks of
    // it may look, the first to take the lock sets it.
    const uint64_t place = s.placed.load(std::memory_order_acquire) ? 0 : place_of(run, src);
    bool first = false;
    {
        std::unique_lock<std::mutex> lock(run.m);
        if (!s.placed.load(std::memory_order_relaxed)) {
            s.place = place;
            s.placed.store(true, std::memory_order_release);
        }
        if (!s.admitted) {
            if (!admit(run, s, buf, lock)) {
                *error = 0;
                return -1;
            }
            first = !s.advised;
            s.advised = true;
        }
        if (!wait_turn(run, s, buf, lock)) {
            *error = 0;
            return -1;
        }
        ++s.disk_reads;
    }
    if (first) advise(run, src, source_advice::sequential, 0, src.size);
    const int rc = read_piece(run, src, buf, bytes, offset, last, error, lead);
    {
        std::lock_guard<std::mutex> guard(run.m);
        if (--s.disk_reads == 0 && run.admission_waiting != 0) run.device_cv.notify_all();
        if (rc == 0) count_disk_bytes(run, s, bytes);
        if (offset < s.cold_from.load(std::memory_order_relaxed)) s.cold_from.store(offset, std::memory_order_relaxed);
        if (drop) dropping = to_drop(s, src, end);
    }
    advise_drops(run, src, dropping);
    return rc;
}

// The disk of a regular file at s: parallel reads make a disk that seeks
// seek, so each disk has its readers.
void find_disk(run_state& run, slot& s, const source& src) {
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

}  // namespace tth::cli::engine_internal
