// The window: the plan's items put in as they come (on the plan's thread),
// and handed to the output strictly in order on the calling thread, which
// meanwhile flushes what waits, tells the observers where the run stands,
// and works itself when no worker can.
#include <algorithm>
#include <string>
#include <thread>

#include "engine_internal.h"

namespace tth::cli::engine_internal {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr size_t max_batch = 64;  // results handed on at one take of the lock
// Results that come quickly are written together; one that keeps the output
// waiting longer than this has the ones before it shown first.
constexpr auto flush_after = std::chrono::milliseconds(2);

// Under the lock, while the output waits: the observers are shown where the
// run stands, at most every redraw_interval across the engine's runs, with
// the lock dropped while they look.
void show_waiting(run_state& run, std::unique_lock<std::mutex>& lock) {
    const std::vector<run_observer>& observers = run.settings->observers;
    if (run.delivered >= run.produced ||
        std::none_of(observers.begin(), observers.end(), [](const run_observer& o) { return o.waiting != nullptr; }))
        return;
    engine* e = run.e;
    const auto now = clock_type::now();
    if (e->viewed && now - e->viewed_at < redraw_interval) return;
    e->viewed = true;
    e->viewed_at = now;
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
    view.seconds = seconds_since(run.started);
    lock.unlock();
    for (const run_observer& o : observers)
        if (o.waiting != nullptr) o.waiting(o.context, view);
    lock.lock();
}

// Under the lock: one item of a plan read on this thread (no thread could
// be had for it), put in the window.
void plan_here(run_state& run, const std::function<bool(item*)>& next, std::vector<item>& batch,
               std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    item it;
    const bool more = next(&it);
    lock.lock();
    if (!more) {
        run.plan_done = true;
        run.wake_workers(true);
        return;
    }
    batch.push_back(std::move(it));
    put_items(run, batch);
}

// Under the lock: waits for the next slot, working itself when nobody else
// can, until it is done or the plan is done and so is everything in it.
void wait_for_next(run_state& run, console* con, uint8_t* buf, bool plan_inline, const std::function<bool(item*)>& next,
                   std::vector<item>& inline_batch, uint64_t* current, std::unique_lock<std::mutex>& lock) {
    auto waited_since = clock_type::now();
    bool flushed = false;
    while (run.delivered == run.produced || run.at(run.delivered).state.load() != slot_state::done) {
        if (run.delivered == run.produced && run.plan_done) break;
        if (plan_inline && !run.plan_done && has_room(run, 1, 0)) {
            plan_here(run, next, inline_batch, lock);
            continue;
        }
        if (run.alive == 0 && work_once(run, buf, current, lock)) continue;
        show_waiting(run, lock);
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
}

// Under the lock: everything that is ready taken out of the window at once.
void take_ready(run_state& run, std::vector<std::pair<item, result>>* batch) {
    batch->clear();
    while (run.delivered < run.produced && batch->size() < max_batch) {
        slot& s = run.at(run.delivered);
        if (s.state.load() != slot_state::done) break;
        run.held_bytes -= s.it.level.size();
        batch->push_back({std::move(s.it), std::move(s.r)});
        s.state.store(slot_state::empty, std::memory_order_relaxed);
        ++run.delivered;
    }
    // The plan, when it waits, is let go once half the window is free.
    if (run.plan_waiting && (run.produced == run.delivered || (run.produced - run.delivered <= run.window / 2 &&
                                                               run.held_bytes <= run.window_bytes / 2)))
        run.space_cv.notify_one();
}

}  // namespace

// Under the lock: the items of batch go into the window.
void put_items(run_state& run, std::vector<item>& batch) {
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
        s.dropped_from = UINT64_MAX;
        s.dropped_to = 0;
        s.advised = false;
        s.placed.store(false, std::memory_order_relaxed);
        s.disk_reads = 0;
        s.link_reader = false;
        s.link_alone = false;
        s.done.store(0, std::memory_order_relaxed);
        run.held_bytes += s.it.level.size();
        run.bytes_total += s.it.size_hint;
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
void produce(run_state& run, const std::function<bool(item*)>& next, const std::function<bool()>& next_ready) {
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
        put_items(run, batch);
        batch_bytes = 0;
    }
    std::lock_guard<std::mutex> guard(run.m);
    run.plan_done = true;
    run.wake_workers(true);
    run.ready_cv.notify_one();
}

bool deliver_in_order(run_state& run, console* con, uint8_t* buf, bool plan_inline,
                      const std::function<bool(item*)>& next,
                      const std::function<bool(const item&, const result&)>& deliver, run_totals* totals,
                      std::unique_lock<std::mutex>& lock) {
    uint64_t current = UINT64_MAX;
    std::vector<std::pair<item, result>> batch;
    std::vector<item> inline_batch;
    for (;;) {
        wait_for_next(run, con, buf, plan_inline, next, inline_batch, &current, lock);
        if (run.delivered == run.produced) return true;  // the plan is done and so is everything in it
        take_ready(run, &batch);
        lock.unlock();
        for (const auto& [it, r] : batch) {
            if (!deliver(it, r)) {
                lock.lock();
                return false;
            }
            if (read_and_hashed(it, r)) {
                ++totals->files;
                totals->bytes += r.size;
            }
            for (const run_observer& o : run.settings->observers)
                if (o.delivered != nullptr) o.delivered(o.context, it, r);
        }
        lock.lock();
    }
}

}  // namespace tth::cli::engine_internal
