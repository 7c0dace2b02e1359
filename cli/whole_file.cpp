#include "whole_file.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "platform.h"

namespace tth::cli {

namespace {

// A signal handler reads the name without a lock: it is copied into storage
// that stays, then published.
char pending_name[4096];
std::atomic<bool> pending{false};

// While the new file is being made it exists before its name is published: a
// signal then is held (0 idle, 1 making, 2 + the signal's number held) and
// raised again once the name is there to be removed.
std::atomic<int> making{0};

void publish(const std::string& name) {
    if (name.size() >= sizeof pending_name) return;  // too long to keep: left beside on a signal
    std::memcpy(pending_name, name.c_str(), name.size() + 1);
    pending.store(true);
}

bool fail(whole_file* f) {
    if (f->error == 0) f->error = platform::last_error();
    if (f->error == 0) f->error = -1;
    return false;
}

bool drain(whole_file* f) {
    size_t at = 0;
    while (at < f->buffer.size()) {
        const size_t left = f->buffer.size() - at;
        const int32_t n = platform::fd_write(f->fd, f->buffer.data() + at,
                                             static_cast<uint32_t>(left < (1u << 30) ? left : (1u << 30)));
        if (n <= 0) return fail(f);
        at += static_cast<size_t>(n);
    }
    f->buffer.clear();
    return true;
}

}  // namespace

bool whole_open(whole_file* f, const std::string& target) {
    f->target = target;
    const bool backslash = std::filesystem::path::preferred_separator == '\\';
    const size_t slash = target.find_last_of(backslash ? "\\/" : "/");
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    f->temp = dir + "." + base + ".tthkit-" + std::to_string(platform::process_id()) + "~";
    making.store(1);
    f->fd = platform::fd_create_new_utf8(f->temp.c_str(), target.c_str());
    const bool made = f->fd >= 0 || fail(f);
    if (made) publish(f->temp);
    const int held = making.exchange(0);
    if (held >= 2) std::raise(held - 2);
    return made;
}

bool whole_write(whole_file* f, std::string_view bytes) {
    if (f->error != 0) return false;
    f->buffer.append(bytes);
    return f->buffer.size() < (1u << 16) || drain(f);
}

bool whole_commit(whole_file* f) {
    const bool ok = f->error == 0 && drain(f) && (platform::fd_sync(f->fd) == 0 || fail(f));
    const int fd = f->fd;
    f->fd = -1;
    const bool closed = platform::fd_close(fd) == 0 || fail(f);
    if (!ok || !closed || platform::path_replace_utf8(f->temp.c_str(), f->target.c_str()) != 0) {
        if (f->error == 0) fail(f);
        pending.store(false);
        platform::path_remove_utf8(f->temp.c_str());
        return false;
    }
    pending.store(false);
    return true;
}

void whole_abandon(whole_file* f) {
    if (f->fd < 0) return;
    platform::fd_close(f->fd);
    f->fd = -1;
    pending.store(false);
    platform::path_remove_utf8(f->temp.c_str());
}

bool whole_file_hold(int sig) {
    int expected = 1;
    return making.compare_exchange_strong(expected, 2 + sig);
}

bool whole_file_making() { return making.load() != 0; }

const char* whole_file_pending() { return pending.load() ? pending_name : nullptr; }

}  // namespace tth::cli
