// The jobs that hash a file: one of a chunk at most, read whole; a bigger
// one read in chunks by its worker, shared out once another waits (chunks
// hashed by any worker, their roots folded in order); a stream or a file
// whose size says nothing, read in sequence. Each ends in file_done: the
// one look at whether the file changed while it was read.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine_internal.h"
#include "options.h"
#include "platform.h"
#include "thex_level.h"
#include "thex_parallel.h"

namespace tth::cli {

// Device and inode say it is the same file, the times and the size that
// nothing wrote to it (the birth time, that no other file took its inode).
bool same_identity(const platform::file_id& a, const platform::file_id& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns && a.birth_ns == b.birth_ns;
}

namespace engine_internal {

namespace {

void fail(result* r, int error, bool changed) {
    r->ok = false;
    r->os_error = changed ? 0 : error;
    r->changed = changed;
}

// After the last read of src, which delivered total bytes: true when the file
// is as it was at the open, else false with r failed. A regular source has
// its size looked at even where its identity could not be had.
bool unchanged_since_open(const run_state& run, const source& src, uint64_t total, result* r) {
    if (src.unsettled || (src.regular && total != src.size)) {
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

// The end of every job, after the last read of src, which delivered total
// bytes: the root is the file's when it is as it was at the open, else r
// is failed.
void file_done(const run_state& run, const source& src, uint64_t total, const uint64_t root[3], result* r) {
    if (!unchanged_since_open(run, src, total, r)) return;
    hash_to_bytes(root, r->root);
    r->size = total;
    r->ok = true;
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
    } else {
        uint64_t whole[3];
        w.fold.finish(whole);
        file_done(run, w.src, w.src.size, whole, &r);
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

// The blocks of an input read in sequence. Pieces of min(block, chunk)
// bytes are hashed as they fill; blocks are the pieces folded, and the root
// is the blocks folded. Without a level a block is a chunk. The Direct
// Connect level of an input of no size known ahead starts at its least
// block and doubles (pairs of blocks joined) whenever one more block would
// pass 512.
struct sequence_fold {
    bool leveled = false;
    bool growing = false;
    uint64_t block = 0;
    uint32_t piece = 0;
    uint64_t pieces_a_block = 0;
    ti::tree_stack blocks;  // in pieces
    ti::tree_stack in_block;
    uint64_t pieces = 0;
    std::vector<uint8_t>* level = nullptr;

    sequence_fold(uint64_t level_block, uint32_t chunk, std::vector<uint8_t>* lv) : level(lv) {
        leveled = level_block != 0;
        growing = level_block == level_dc;
        block = growing ? dc_least_block : leveled ? level_block : chunk;
        piece = static_cast<uint32_t>(std::min<uint64_t>(block, chunk));
        pieces_a_block = block / piece;
    }
    void close_block() {
        uint64_t root[3];
        ti::stack_root(in_block, root);
        in_block = ti::tree_stack{};
        const auto log2 = static_cast<unsigned>(std::countr_zero(pieces_a_block));
        if (growing && level->size() == dc_most_blocks * 24) {
            for (uint64_t i = 0; i < dc_most_blocks / 2; ++i) {
                std::memmove(level->data() + i * 24, level->data() + 2 * i * 24, 24);
                join_entries(level->data() + i * 24, level->data() + (2 * i + 1) * 24);
            }
            level->resize(dc_most_blocks / 2 * 24);
            block *= 2;
            pieces_a_block *= 2;
            // What was a block is the first half of one now.
            ti::stack_push(in_block, root, log2);
            pieces = pieces_a_block / 2;
            return;
        }
        pieces = 0;
        if (leveled) {
            const size_t at = level->size();
            level->resize(at + 24);
            hash_to_bytes(root, level->data() + at);
        }
        ti::stack_push(blocks, root, log2);
    }
    void push(const uint8_t* buf, uint32_t got) {
        for (uint32_t at = 0; at < got; at += piece) {
            uint64_t root[3];
            ti::subtree_root(buf + at, std::min(piece, got - at), root);
            ti::stack_push(in_block, root);
            if (++pieces == pieces_a_block) close_block();
        }
    }
    // The root of total bytes pushed.
    void finish(uint64_t total, uint64_t root[3]) {
        // A block that became the first half of a bigger one still closes.
        while (pieces != 0) close_block();
        if (total == 0) {
            uint64_t empty[3];
            ti::subtree_root(nullptr, 0, empty);
            ti::stack_push(blocks, empty);
            if (leveled) {
                level->resize(24);
                hash_to_bytes(empty, level->data());
            }
        }
        ti::stack_root(blocks, root);
    }
};

// A chunk of src read in sequence at total into buf, in *got: false with
// *error set when a read failed; *end once it met the end.
bool read_in_sequence(const run_state& run, const source& src, uint8_t* buf, uint64_t total, uint32_t* got,
                      bool* end, int* error) {
    *got = 0;
    while (*got < run.chunk) {
        const int32_t n = src.regular ? run.ops->read_at(run.ops->context, src, buf + *got, run.chunk - *got,
                                                         total + *got, error)
                                      : run.ops->read(run.ops->context, src, buf + *got, run.chunk - *got, error);
        if (n < 0) return false;
        if (n == 0) {
            *end = true;
            break;
        }
        *got += static_cast<uint32_t>(n);
    }
    return true;
}

// A stream or a file whose size says nothing (those of /proc read more than
// their size, those of /sys less), read in sequence by one worker to its end.
void hash_in_sequence(run_state& run, slot& s, const source& src, uint8_t* buf, result* r) {
    sequence_fold fold(s.it.level_block, run.chunk, &r->level);
    uint64_t total = 0;
    bool end = false;
    while (!end) {
        if (run.abandoned.load(std::memory_order_relaxed)) {
            fail(r, -1, false);
            return;
        }
        uint32_t got = 0;
        int error = 0;
        if (!read_in_sequence(run, src, buf, total, &got, &end, &error)) {
            fail(r, error, false);
            return;
        }
        if (total + got > ti::max_length) {
            fail(r, platform::error_overflow(), false);
            return;
        }
        fold.push(buf, got);
        total += got;
        count_bytes(run, s, got);
    }
    uint64_t root[3];
    fold.finish(total, root);
    file_done(run, src, total, root, r);
    if (r->ok && fold.leveled) r->level_block = fold.block;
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
    uint64_t root[3];
    fold.finish(root);
    file_done(run, src, src.size, root, &s.r);
    return false;
}

// A file of one chunk at most, read whole into buf.
void hash_whole(run_state& run, slot& s, const source& src, const uint8_t* buf) {
    uint64_t root[3];
    if (s.leveled) ti::subtree_level(buf, src.size, s.level_log2, s.r.level.data(), root);
    else ti::subtree_root(buf, src.size, root);
    file_done(run, src, src.size, root, &s.r);
    if (s.r.ok) count_bytes(run, s, src.size);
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

}  // namespace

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

// Under the lock: the reader at k of a file of several names is done (its
// result complete, its state not yet done: the output may take it once it
// is). The names that waited for it are done with a copy, or go back to be
// taken again and read on their own when it failed. They were counted as
// being started all the while, so that no worker ends meanwhile.
void finish_links(run_state& run, uint64_t k) {
    slot& s = run.at(k);
    if (!s.link_reader) return;
    s.link_reader = false;
    std::vector<uint64_t> waiting;
    link_finish(&run.links, s.r.id, k, s.r, &waiting);
    for (const uint64_t f : waiting) {
        slot& other = run.at(f);
        --run.starting;
        if (!s.r.ok) {
            other.link_alone = true;
            other.r = result{};
            other.state.store(slot_state::pending, std::memory_order_relaxed);
            ++run.pending;
            run.take_from = std::min(run.take_from, f);
            run.wake_workers(false);
            continue;
        }
        link_copy(s.r, &other.r);
        other.r.linked = true;
        count_bytes(run, other, other.r.size);
        other.state.store(slot_state::done);
        if (run.waiting_for.load() == f) run.ready_cv.notify_one();
    }
}

namespace {

// Without the lock: what the item at k, just opened as src, does about the
// other names of its file. Only a named regular file of several names, with
// bytes to read, looks in the table.
link_join join_links(run_state& run, uint64_t k, const source& src) {
    slot& s = run.at(k);
    if (s.link_alone || s.it.kind != item_kind::file || !src.regular || src.size == 0 || !src.has_id ||
        !link_worth(src.id))
        return link_join::read_alone;
    std::lock_guard<std::mutex> guard(run.m);
    const link_join joined = link_join_name(&run.links, src.id, s.it.level_block, k, &s.r);
    if (joined == link_join::read) s.link_reader = true;
    if (joined == link_join::copied) {
        s.r.linked = true;
        count_bytes(run, s, s.r.size);
    }
    return joined;
}

}  // namespace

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
    const link_join joined = join_links(run, k, src);
    if (joined == link_join::copied || joined == link_join::parked) {
        run.ops->close(run.ops->context, src);
        return joined == link_join::copied;
    }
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
        } else {
            hash_whole(run, s, src, buf);
        }
    } else if (hash_own_chunks(run, s, src, buf, work)) {
        return false;
    }
    run.ops->close(run.ops->context, src);
    return true;
}

}  // namespace engine_internal

}  // namespace tth::cli
