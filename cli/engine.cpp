// The engine's workers and its runs: what a worker takes next (its own
// file's next chunk, the earliest items waiting, a chunk of a file in
// progress), how the results of what it started reach the window, and a
// run from start to end. The state they share is in engine_internal.h.
#include "engine.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <thread>

#include "engine_internal.h"
#include "options.h"
#include "platform.h"

namespace tth::cli {

namespace engine_internal {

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

namespace {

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
    if (s.link_reader) {
        std::lock_guard<std::mutex> guard(run.m);
        finish_links(run, k);
    }
    s.state.store(slot_state::done);
    if (run.waiting_for.load() == k) {
        std::lock_guard<std::mutex> guard(run.m);
        run.ready_cv.notify_one();
    }
}

}  // namespace

// Under the lock: the slot's result is complete.
void finish_slot(run_state& run, uint64_t k) {
    slot& s = run.at(k);
    s.r.seconds = seconds_since(s.start);
    finish_links(run, k);
    s.state.store(slot_state::done);
    if (s.work) {
        s.work.reset();
        auto& active = run.active;
        active.erase(std::remove(active.begin(), active.end(), k), active.end());
    }
    release_disk(run, s);
    if (run.waiting_for.load() == k) run.ready_cv.notify_one();
}

namespace {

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
        // Waiting for another name's read: its reader finishes it.
        if (!work) continue;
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

}  // namespace

// One task, under the lock (which it may drop meanwhile). false when there
// was nothing to take.
bool work_once(run_state& run, uint8_t* buf, uint64_t* current, std::unique_lock<std::mutex>& lock) {
    const task t = take(run, current);
    if (t.kind == task::start) start_items(run, t, buf, current, lock);
    else if (t.kind == task::chunk) hash_chunk(run, t, buf, lock);
    return t.kind != task::none;
}

namespace {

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

// A run's state as the settings say, and the calling thread's buffer.
std::shared_ptr<run_state> start_run(engine* e, const engine_settings& settings, const source_ops& ops,
                                     const std::function<bool(const item&, result*)>& known, uint8_t** own_buffer) {
    auto shared = std::make_shared<run_state>();
    run_state& run = *shared;
    run.e = e;
    run.settings = &settings;
    run.ops = &ops;
    run.known = &known;
    run.chunk = settings.chunk != 0 ? settings.chunk : default_chunk;
    run.chunk_log2 = static_cast<unsigned>(std::countr_zero(run.chunk / 1024));
    run.window = settings.window != 0 ? settings.window : std::max<size_t>(default_window, 4 * e->workers);
    run.window_bytes = settings.window_bytes != 0 ? settings.window_bytes : default_window_bytes;
    if (settings.link_entries != 0) run.links.entries_most = settings.link_entries;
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
    *own_buffer = own.get();
    run.started = clock_type::now();
    return shared;
}

// Under the lock: the run is over, all of it handed out or the output
// failed; whatever waits is told. True when the plan is stuck in next():
// it is left there.
bool stop_run(run_state& run, bool ended_early, bool plan_inline, std::unique_lock<std::mutex>& lock) {
    run.quit = ended_early;
    run.abandoned.store(ended_early, std::memory_order_relaxed);
    run.device_cv.notify_all();
    run.work_cv.notify_all();
    run.space_cv.notify_all();
    if (ended_early && !plan_inline && !run.plan_done) {
        // The plan may be stuck reading a list that never ends; the output is
        // gone, so the run is over for good.
        run.ready_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return run.plan_done; });
        return !run.plan_done;
    }
    return false;
}

}  // namespace

}  // namespace engine_internal

using namespace engine_internal;

std::string failure_text(const result& r) {
    return r.changed ? why_text(why::changed) : os_text(r.os_error);
}

bool read_and_hashed(const item& it, const result& r) {
    return (it.kind == item_kind::file || it.kind == item_kind::standard_input) && r.ok && !r.known && !r.linked;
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

run_end engine_run(engine* e, console* con, const engine_settings& settings, const source_ops& ops,
                   const std::function<bool(item*)>& next,
                   const std::function<bool(const item&, const result&)>& deliver,
                   const std::function<bool()>& next_ready, const std::function<bool(const item&, result*)>& known) {
    uint8_t* own_buffer = nullptr;
    const std::shared_ptr<run_state> shared = start_run(e, settings, ops, known, &own_buffer);
    run_state& run = *shared;
    // The plan on a thread of its own, so that a list that arrives slowly
    // does not hold back the results of what it named already. It shares
    // the run's state and keeps its own next, to outlive this call when
    // it is stuck.
    std::thread planner;
    bool plan_inline = false;
    try {
        planner = std::thread([shared, next, next_ready] { produce(*shared, next, next_ready); });
    } catch (const std::exception&) {
        plan_inline = true;
    }
    if (e->workers != 0) thex_internal::pool_start(e->pool, worker_main, &run);

    run_totals totals;
    std::unique_lock<std::mutex> lock(run.m);
    totals.ended_early = !deliver_in_order(run, con, own_buffer, plan_inline, next, deliver, &totals, lock);
    const bool stuck = stop_run(run, totals.ended_early, plan_inline, lock);
    lock.unlock();
    if (e->workers != 0) thex_internal::pool_wait(e->pool);
    if (stuck) planner.detach();
    else if (planner.joinable()) planner.join();
    // Files the workers left half read when the run was abandoned.
    for (uint64_t k = run.delivered; k < run.produced; ++k) {
        slot& s = run.at(k);
        if (s.work) ops.close(ops.context, s.work->src);
    }
    e->items_before += run.delivered;
    e->bytes_before += run.bytes_done.load();
    e->total_before += run.bytes_total;
    e->open_before = e->open_before || run.open_ended;
    totals.seconds = seconds_since(run.started);
    for (const run_observer& o : settings.observers)
        if (o.finished != nullptr) o.finished(o.context, totals);
    if (!totals.ended_early) return run_end::complete;
    return stuck ? run_end::output_failed_plan_stuck : run_end::output_failed;
}

}  // namespace tth::cli
