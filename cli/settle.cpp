#include "settle.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine.h"

namespace tth::cli {

namespace {

constexpr int64_t second = 1'000'000'000;
constexpr int64_t tick = 20'000'000;
constexpr int looks = 4;

int64_t now_system(void*) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void sleep_system(void*, int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

int identity_system(void* context, platform::file_id* id) {
    return platform::fd_identity(*static_cast<const int*>(context), id);
}

}  // namespace

int64_t settle_step_ns(int64_t stamp_ns) { return stamp_ns % second == 0 ? 2 * second : tick; }

bool settle_identity(const settle_ops& ops, platform::file_id* id) {
    for (int look = 0; look < looks; ++look) {
        const int64_t stamp = std::max(id->mtime_ns, id->ctime_ns);
        const int64_t step = settle_step_ns(stamp);
        // Saturating: stamps near the ends of time are no fresh change.
        if (stamp > INT64_MAX - step) return true;
        const int64_t left = stamp + step - ops.now_ns(ops.context);
        if (left <= 0 || left > 2 * step) return true;
        ops.sleep_ns(ops.context, left);
        platform::file_id again;
        // The look after the read tells what this one could not.
        if (ops.identity(ops.context, &again) != 0 || same_identity(*id, again)) return true;
        if (again.size != id->size) return false;
        *id = again;
    }
    return false;
}

settle_ops system_settle(const int* fd) {
    settle_ops ops;
    ops.context = const_cast<int*>(fd);
    ops.now_ns = now_system;
    ops.sleep_ns = sleep_system;
    ops.identity = identity_system;
    return ops;
}

}  // namespace tth::cli
