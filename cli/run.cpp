// The run engine: every core busy, results handed back in item order.
//
// A file below big_file is read whole by one worker with plain reads and
// hashed in its memory; a run of such files is spread over the workers, and
// this thread delivers each result once the ones before it are out. A bigger
// file, a stream or a --leaves input runs alone through the library, which
// spreads one file over every worker (or reads a stream with one reader)
// while this thread polls its job for the progress line.
//
// The library's error state is one per process, so only a call that runs
// alone may read it after a failure; the workers of a run of small files
// call nothing in the library that can fail and keep their OS error values
// themselves.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bytes.h"
#include "command.h"
#include "errors.h"
#include "platform.h"
#include "progress.h"
#include "rofile.h"
#include "thex.h"

namespace tth::cli {

namespace {

using clock_type = std::chrono::steady_clock;

// Below this a file gains more from a worker of its own than from all of them.
constexpr uint64_t big_file = uint64_t{4} << 20;

constexpr auto redraw_interval = std::chrono::milliseconds(100);

struct slot {
    std::atomic<bool> ready{false};
    thex_job job{};
    result r;
};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void fail_os(result* r, int code) {
    r->ok = false;
    r->os_error = code;
    r->error = os_text(code);
}

void fail_changed(result* r) {
    r->ok = false;
    r->os_error = 0;
    r->error = "file changed size while it was read";
}

// The library's error state after a failed call that ran alone.
void fail_library(result* r) {
    // How the parallel roots tell a file that shrank or grew under them.
    if (errstate.is_os && errstate.context != nullptr && std::strcmp(errstate.context, "read") == 0 &&
        (errstate.code == platform::error_range_gone() || errstate.code == platform::error_overflow())) {
        fail_changed(r);
        return;
    }
    r->ok = false;
    r->os_error = errstate.is_os ? errstate.code : 0;
    r->error = errstate.is_os ? os_text(errstate.code) : errortext();
}

bool runs_alone(const item& it, const run_settings& settings) {
    return settings.leaves_block != 0 || it.stream || it.is_stdin || it.size >= big_file;
}

// Reads the whole of a small file with plain sequential reads into buf and
// hashes it there. Touches no library error state.
void hash_small(const item& it, std::vector<uint8_t>* buf, result* r) {
    const auto start = clock_type::now();
    if (it.bad_name) {
        fail_os(r, platform::error_bad_name());
        return;
    }
    const int fd = platform::fd_open_read_utf8(it.name.c_str());
    if (fd < 0) {
        fail_os(r, platform::last_error());
        return;
    }
    uint64_t size = 0;
    const bool known = platform::fd_size(fd, &size) == 0;
    // One byte more than the size tells a file that grew; anything else (a
    // directory, say) fails at its first read or is bounded by big_file.
    const uint64_t cap = known ? std::min(size, big_file) + 1 : big_file + 1;
    if (buf->size() < cap) buf->resize(cap);
    uint64_t n = 0;
    bool failed = false;
    while (n < cap) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(cap - n, uint32_t{1} << 20));
        const int32_t got = platform::fd_read(fd, buf->data() + n, want);
        if (got < 0) {
            fail_os(r, platform::last_error());
            failed = true;
            break;
        }
        if (got == 0) break;
        n += static_cast<uint64_t>(got);
        // All the size was there, and the read asked one more: a regular file
        // that has not grown is at its end, without a read to see the 0.
        if (known && n == size) break;
    }
    platform::fd_close(fd);
    if (failed) return;
    if ((known && n != size) || n > big_file) {
        fail_changed(r);
        return;
    }
    uint64_t root[3];
    if (thex_tiger_root_mem(buf->data(), n, 1, root) != 0) {
        r->error = "cannot hash";  // only past 2^42 leaves, never below big_file
        return;
    }
    hash_to_bytes(root, r->root);
    r->size = n;
    r->ok = true;
    r->seconds = seconds_since(start);
}

// A descriptor handle reads to the end it meets; a size other than the one
// found at the open means the hashes are not of one state of the file (and a
// magnet's xl would not be its size).
bool size_moved(const rofile* h, uint64_t size_at_open) {
    if (size_at_open == ROF_SIZE_UNKNOWN) return false;
    uint64_t now = 0;
    return platform::fd_size(h->sys.fd, &now) != 0 || now != size_at_open;
}

// A big file, a stream or a --leaves input, through the library.
void hash_alone(const item& it, const run_settings& settings, slot* s) {
    const auto start = clock_type::now();
    result* r = &s->r;
    if (it.bad_name) {
        fail_os(r, platform::error_bad_name());
        return;
    }
    uint64_t root[3];
    if (settings.leaves_block != 0) {
        rofile* h = it.is_stdin ? rofopen_fd(0) : rofopen_sysfile_utf8(it.name.c_str());
        if (h == nullptr) {
            fail_library(r);
            return;
        }
        uint32_t blocksize = 0;
        rofinfo(h, &blocksize, &r->size);  // ROF_SIZE_UNKNOWN for a stream
        uint8_t* level = nullptr;
        uint64_t count = 0;
        const int rc = thex_tiger_level(h, settings.leaves_block, &level, &count, root);
        const bool moved = rc == 0 && size_moved(h, r->size);
        rofclose(h);
        if (rc != 0) {
            fail_library(r);
            return;
        }
        r->level.assign(level, level + count * 24);
        std::free(level);
        if (moved) {
            fail_changed(r);
            return;
        }
    } else if (settings.threads == 1 && !settings.progress && !it.stream && !it.is_stdin) {
        // -j 1: one plain sequential pass in small blocks, which stay in the
        // cache between the read and the hash (no job to poll without -P).
        rofile* h = rofopen_sysfile_utf8(it.name.c_str());
        if (h == nullptr) {
            fail_library(r);
            return;
        }
        uint32_t blocksize = 0;
        rofinfo(h, &blocksize, &r->size);
        const int rc = thex_tiger_root(h, root);
        const bool moved = rc == 0 && size_moved(h, r->size);
        rofclose(h);
        if (rc != 0) {
            fail_library(r);
            return;
        }
        if (moved) {
            fail_changed(r);
            return;
        }
    } else {
        // A regular file's size is its descriptor's (the root fails if that
        // changes); a stream's is what the job counted.
        const int fd = it.is_stdin ? 0 : platform::fd_open_read_utf8(it.name.c_str());
        if (fd < 0) {
            fail_os(r, platform::last_error());
            return;
        }
        uint64_t size = 0;
        const bool regular = platform::fd_size(fd, &size) == 0 && !it.is_stdin;
        const int rc = thex_tiger_root_fd(fd, settings.threads, &s->job, root);
        if (!it.is_stdin) platform::fd_close(fd);
        if (rc != 0) {
            fail_library(r);
            return;
        }
        r->size = regular ? size : s->job.done.load();
    }
    hash_to_bytes(root, r->root);
    r->ok = true;
    r->seconds = seconds_since(start);
}

// The progress line: "[k/N files, X of Y MiB] NAME (p%)", redrawn at most
// every redraw_interval and only when something shown moved. The file's part
// advances in steps of progress_mask(size) + 1 leaves, some 32 to 64 a file.
struct progress_line {
    bool on = false;
    clock_type::time_point last{};
    size_t shown_item = SIZE_MAX;  // what the line shows: the item the output waits for
    uint64_t step = ~uint64_t{0};
    uint64_t total_bytes = 0;  // of the files whose size is known
    uint64_t done_bytes = 0;   // of the files delivered

    void draw(console* con, const std::vector<item>& items, size_t k, uint64_t done) {
        if (!on) return;
        const auto now = clock_type::now();
        if (con->progress_drawn && now - last < redraw_interval) return;
        const item& it = items[k];
        const uint64_t total = it.stream || it.is_stdin ? ROF_SIZE_UNKNOWN : it.size;
        const uint64_t unit = (uint64_t{progress_mask(total)} + 1) * 1024;
        const uint64_t at = done / unit;
        if (con->progress_drawn && k == shown_item && at == step) return;
        const uint64_t shown = total == ROF_SIZE_UNKNOWN ? done : std::min(total, at * unit);
        shown_item = k;
        step = at;
        last = now;
        std::fputs("\r\033[K", stderr);
        const std::string name = shown_name(it.name, true, false);
        std::fprintf(stderr, "[%zu/%zu files, %.1f of %.1f MiB] %s ", k, items.size(),
                     static_cast<double>(done_bytes + done) / 1048576.0,
                     static_cast<double>(total_bytes) / 1048576.0, name.c_str());
        // An empty (or vanished) file has no share to show: 0 of 0 is no percentage.
        if (total == 0) std::fputc('\r', stderr);
        else show_progress(shown, total);
        con->progress_drawn = true;
    }
};

}  // namespace

unsigned resolve_threads(unsigned requested) {
    return requested != 0 ? requested : platform::online_processors();
}

void run_items(console* con, const std::vector<item>& items, const run_settings& settings,
               const std::function<bool(size_t, const result&)>& deliver) {
    const size_t n = items.size();
    std::unique_ptr<slot[]> slots(new slot[n]);
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<bool> stop{false};

    progress_line line;
    line.on = settings.progress;
    for (const item& it : items) {
        if (!it.stream && !it.is_stdin) line.total_bytes += it.size;
    }
    uint64_t total_size = 0;
    const auto run_start = clock_type::now();
    size_t hashed = 0;

    // This thread sleeps only on the slot it waits for, and only that slot's
    // worker wakes it: no wake-up per small file.
    size_t waiting = SIZE_MAX;
    auto mark_ready = [&](size_t k) {
        bool wake;
        {
            std::lock_guard<std::mutex> guard(lock);
            slots[k].ready.store(true);
            wake = waiting == k;
        }
        if (wake) changed.notify_one();
    };
    // Waits for slot k, drawing progress meanwhile, then hands it on.
    auto hand_on = [&](size_t k) {
        slot& s = slots[k];
        while (!s.ready.load()) {
            line.draw(con, items, k, s.job.done.load(std::memory_order_relaxed));
            std::unique_lock<std::mutex> guard(lock);
            waiting = k;
            changed.wait_for(guard, redraw_interval, [&] { return s.ready.load(); });
            waiting = SIZE_MAX;
        }
        line.done_bytes += s.r.ok && s.r.size != ROF_SIZE_UNKNOWN ? s.r.size : 0;
        if (!deliver(k, s.r)) {
            stop.store(true);
            return false;
        }
        if (settings.speed && s.r.ok) {
            ++hashed;
            total_size += s.r.size;
            const std::string name = shown_name(items[k].name, con->err_tty, false);
            clear_progress(con);
            std::fprintf(stderr, "%s: %.1f MB/s (%llu bytes, %.3f s)\n", name.c_str(),
                         s.r.seconds > 0 ? static_cast<double>(s.r.size) / s.r.seconds / 1e6 : 0.0,
                         static_cast<unsigned long long>(s.r.size), s.r.seconds);
        }
        s.r = result{};
        if (k + 1 < n) line.draw(con, items, k + 1, 0);
        return true;
    };

    size_t i = 0;
    while (i < n && !stop.load()) {
        if (runs_alone(items[i], settings)) {
            std::thread worker([&, i] {
                hash_alone(items[i], settings, &slots[i]);
                mark_ready(i);
            });
            hand_on(i);
            worker.join();
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && !runs_alone(items[end], settings)) ++end;
        std::atomic<size_t> next{i};
        const size_t count = std::min<size_t>(settings.threads, end - i);
        std::vector<std::thread> workers;
        workers.reserve(count);
        for (size_t w = 0; w < count; ++w) {
            workers.emplace_back([&] {
                std::vector<uint8_t> buf;
                for (;;) {
                    const size_t k = next.fetch_add(1);
                    if (k >= end || stop.load()) break;
                    hash_small(items[k], &buf, &slots[k].r);
                    mark_ready(k);
                }
            });
        }
        for (size_t k = i; k < end; ++k) {
            if (!hand_on(k)) break;
        }
        for (std::thread& t : workers) t.join();
        i = end;
    }
    clear_progress(con);
    if (settings.speed && !stop.load()) {
        const double secs = seconds_since(run_start);
        std::fprintf(stderr, "total: %zu files, %llu bytes, %.3f s, %.1f MB/s\n", hashed,
                     static_cast<unsigned long long>(total_size), secs,
                     secs > 0 ? static_cast<double>(total_size) / secs / 1e6 : 0.0);
    }
}

}  // namespace tth::cli
