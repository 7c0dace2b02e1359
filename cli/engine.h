// The engine of a run: a pool of workers kept for the whole run, fed by the
// plan through a bounded window of items, the results handed back in input
// order on the calling thread.
//
// Work is shared at the grain of chunks: each worker takes the next file and
// reads it in chunks into a buffer it keeps for the run; a worker that finds
// no file left to take helps with the chunks of files in progress, so a lone
// big file still gets every worker. A chunk is read first from what the
// system holds in memory, at once whatever the disk; what is not there is
// read as one of its disk's readers: files read at once from a disk (the
// partitions of one disk together), as many as a controller finds the disk
// delivers most with (cli/engine_readers.h), starting at one where the disk
// says it seeks or says nothing. A disk of one reader is read one chunk
// after another, in order, the chunks hashed by every worker meanwhile;
// files that wait for a disk go in the order of their place on it. What was
// read from a disk is dropped from memory behind the reader unless kept.
// Streams are read in sequence by one worker. A level that an item asks for
// is taken in the same pass. Memory: a buffer of a chunk per worker (and the
// calling thread), the window of items, and per file in progress a ring of
// 1024 chunk roots. Nothing here touches the library's error state:
// failures travel as OS error values. The engine draws nothing: observers
// are told where the run stands, of each item handed out and of the end.
//
// Its files (cli/engine_internal.h holds their shared state): engine.cpp,
// the workers' loop and the run; engine_window.cpp, items in from the plan
// and results out in order; engine_disks.cpp, each disk's readers;
// engine_files.cpp, the jobs that hash a file (whole, in chunks shared out,
// in sequence), each ending in one look at whether the file changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "plan.h"
#include "platform.h"

namespace tth::cli {

struct result {
    bool ok = false;
    uint8_t root[24] = {};
    uint64_t size = 0;           // the bytes hashed
    int os_error = 0;            // why it failed, when it did: an OS error value,
    bool changed = false;        // or: the file changed while it was read
    std::vector<uint8_t> level;  // the tree's level when the item asked, 24 bytes a hash
    uint64_t level_block = 0;    // its block size
    bool has_id = false;         // the file's identity when it was opened
    platform::file_id id;
    double seconds = 0;
    bool known = false;          // given by the run's known(), not read
    // Another name's read of the same file in this run, taken as this one's
    // (cli/engine_links.h): as fresh as a read of its own, not read again.
    bool linked = false;
};

// Why an item failed, in words.
std::string failure_text(const result& r);

// An input once opened. A regular file of a known size is read in chunks at
// offsets, by several workers at once; anything else in sequence by one.
// A file whose identity was had at the open is given no root when it is
// not the same after the last read. Its times move with a coarse clock: the
// system's open waits out the tick of a change just before it (settle.h), so
// that a change during the read moves them.
struct source {
    int fd = -1;
    bool regular = false;   // size is what a read from start delivers
    uint64_t start = 0;     // where standard input stood
    uint64_t size = 0;
    bool keep_open = false; // standard input
    // The identity at the open of a regular file (also one read in sequence,
    // as those of /proc and /sys are, and standard input).
    bool has_id = false;
    platform::file_id id;
    // It changed at every look before it was read (cli/settle.h): it gets no root.
    bool unsettled = false;
};

// Whether two looks at a file saw it the same, unchanged in between.
bool same_identity(const platform::file_id& a, const platform::file_id& b);

// What a source is told of how it will be read.
enum class source_advice { sequential, willneed, dontneed };

// read_cached's answer where the system cannot tell what it holds.
constexpr int32_t source_cannot_tell = -2;

// The seam between the engine and the files: the system's, or a test's that
// makes any item slow or failing. Errors are OS error values, never errno,
// so that workers share nothing. Every function may be called from any
// worker, for different sources at once.
struct source_ops {
    void* context = nullptr;
    // 0, or the error value.
    int (*open)(void* context, const item& it, source* out) = nullptr;
    // Bytes read (fewer than count only at the end), 0 at or past the end,
    // or -1 with *error set.
    int32_t (*read_at)(void* context, const source& s, void* buf, uint32_t count, uint64_t offset,
                       int* error) = nullptr;
    int32_t (*read)(void* context, const source& s, void* buf, uint32_t count, int* error) = nullptr;
    // read_at of what needs no turn of the disk: the bytes, or -1 when some
    // would, or source_cannot_tell where the system cannot say (a file
    // system that does not answer; nothing read then, and the engine asks
    // no more of that source). May be null: nothing is known to be cached.
    int32_t (*read_cached)(void* context, const source& s, void* buf, uint32_t count, uint64_t offset) = nullptr;
    // The identity now of a source that had one at the open (of a regular
    // one in any case), to tell a file that changed while it was read: 0,
    // or the error value.
    int (*identity_now)(void* context, const source& s, platform::file_id* id) = nullptr;
    void (*close)(void* context, const source& s) = nullptr;
    // The whole disk a device lies on, so that the partitions of one disk
    // share its readers: 0 with *disk, or -1 where nothing says (network and
    // FUSE mounts). May be null: each device is a disk of its own, known.
    int (*device_disk)(void* context, uint64_t device, uint64_t* disk) = nullptr;
    // 1 when a source lies on a file system kept in memory (tmpfs): its
    // reads never wait for a disk, so none of its files waits to be a
    // disk's reader. May be null: every file has a disk.
    int (*in_memory)(void* context, const source& s) = nullptr;
    // Where on its disk a source lies, to read the files of a disk in that
    // order: 0 with *place, or -1. May be null.
    int (*disk_place)(void* context, const source& s, uint64_t* place) = nullptr;
    // Advice on a range of a source; may be null.
    void (*advise)(void* context, const source& s, source_advice what, uint64_t offset, uint64_t length) = nullptr;
    // Told, when given, once a chunk of a file shared out is counted in (its
    // failure recorded; the source closed when it was the last), so that a
    // test can order what happens in time.
    void (*chunk_done)(void* context, const source& s, uint64_t offset) = nullptr;
};

// The files of the system.
source_ops system_sources();

// Where a run stands, for a progress line.
struct progress_view {
    size_t delivered = 0;       // items handed out so far
    size_t known = 0;           // items found so far
    bool all_known = false;     // the plan has found them all
    uint64_t bytes_done = 0;    // bytes hashed so far, of every item
    uint64_t bytes_total = 0;   // sizes of the items found so far, where known
    bool open_ended = false;    // an item found so far has no size ahead (a stream): no total
    std::string_view name;      // the item the output waits for
    uint64_t item_done = 0;     // its bytes hashed so far
    uint64_t item_total = 0;    // its size; ~0 for a stream
    double seconds = 0;         // since the run started
};

// A run's end, for the observers.
struct run_totals {
    size_t files = 0;          // files and streams read and hashed (not known(), not failed)
    uint64_t bytes = 0;        // their bytes
    double seconds = 0;        // since the run started
    bool ended_early = false;  // deliver() returned false
};

// Whether the item was read and hashed by the run: a file or a stream
// whose result is ok and not known().
bool read_and_hashed(const item& it, const result& r);

// Told of a run on the calling thread, without the engine's lock; any
// function may be null.
struct run_observer {
    void* context = nullptr;
    // While the output waits for an item, at most every 100 ms across the
    // engine's runs.
    void (*waiting)(void* context, const progress_view& view) = nullptr;
    // Each item deliver() took, once, in input order, with its result.
    void (*delivered)(void* context, const item& it, const result& r) = nullptr;
    // Once, at the end of the run.
    void (*finished)(void* context, const run_totals& totals) = nullptr;
};

struct engine_settings {
    size_t window = 0;          // items between the plan and the output; 0: a default
    // Bytes of listed levels those items may hold; 0: a default. One item
    // always goes in, however big.
    uint64_t window_bytes = 0;
    uint32_t chunk = 0;         // bytes a chunk (a power-of-two multiple of 1024); 0: a default
    std::vector<run_observer> observers;  // none: the run is shown nowhere
    unsigned readers = 0;       // readers at once on each disk; 0: sized by measurement
    bool keep_cache = false;    // leave what was read from disks in the system's memory
    // The controller's window in seconds; 0: a default. A test that counts
    // reads at once on a disk sets one longer than it runs.
    double reader_window = 0;
    // Files of several names whose results are kept for their other names; 0: a default.
    size_t link_entries = 0;
};

// The workers of a whole run: a pool of threads of its own. threads 0 means
// every processor the process may run on; threads that cannot be started
// leave their work to the others, and with none the calling thread works.
struct engine;
engine* engine_create(unsigned threads);
void engine_destroy(engine* e);
unsigned engine_workers(const engine* e);  // how many started

// How a run ended. output_failed_plan_stuck: deliver() returned false while
// next() was waiting for input that did not come (a list that never ends):
// the plan's thread is left in next(), detached, and the process should end
// without waiting for it.
enum class run_end { complete, output_failed, output_failed_plan_stuck };

// Hashes what next() gives (called on a thread of its own when one can be
// had) and calls deliver() on this thread for each item in order, after the
// one before; a diagnostic or bad line comes with an empty result. deliver()
// returning false (stdout failed) ends the run. next_ready(), when given,
// says whether the next call of next() returns without waiting for input:
// items are then passed on several at a time. known(), when given, is asked
// first by the worker that takes a file: true with the result filled in
// (ok, root, size, level) when it is had without reading, so that lookups
// share the workers too; known is then set in the result. next and
// next_ready are copied for the plan's thread; after a stuck end they may
// still run, so what they reach must be theirs (held by value or shared) or
// live until the process ends.
run_end engine_run(engine* e, console* con, const engine_settings& settings, const source_ops& ops,
                   const std::function<bool(item*)>& next,
                   const std::function<bool(const item&, const result&)>& deliver,
                   const std::function<bool()>& next_ready = {},
                   const std::function<bool(const item&, result*)>& known = {});

}  // namespace tth::cli
