#include "whole_file.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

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
        // A write that takes nothing sets no error value: the one there is an older call's.
        if (n == 0) f->error = error_wrote_nothing;
        if (n <= 0) return fail(f);
        at += static_cast<size_t>(n);
    }
    f->buffer.clear();
    return true;
}

// The random part of a new file's name: 12 of these, 60 bits, so that no
// other run picks it, in a container as anywhere.
constexpr char name_digits[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr size_t random_part = 12;
static_assert(sizeof name_digits - 1 == 32);

// A name taken anyway, or lost to a run that removed it, is tried again with another.
constexpr int name_tries = 16;

bool is_temp_name(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + random_part + 1 || !name.starts_with(prefix) || name.back() != '~')
        return false;
    for (const char c : name.substr(prefix.size(), random_part))
        if ((c < 'a' || c > 'z') && (c < '2' || c > '7')) return false;
    return true;
}

// A new file of target's that a killed run left beside it is removed by the
// next: its writer held a lock on it while it lived, so one that can be
// locked has no writer any more. Only names of exactly this target's form
// are looked at, and only regular files are removed.
void remove_stale(const std::string& dir, const std::string& prefix) {
    struct found {
        const std::string* prefix;
        std::vector<std::string> names;
    } seen{&prefix, {}};
    auto each = [](const char* name, void* context) {
        auto* s = static_cast<found*>(context);
        if (is_temp_name(name, *s->prefix)) s->names.emplace_back(name);
    };
    // A directory that cannot be read is told of by the create that follows.
    if (platform::dir_each_prefixed_utf8(dir.c_str(), prefix.c_str(), each, &seen) != 0) return;
    for (const std::string& name : seen.names) platform::path_remove_unheld_utf8((dir + name).c_str());
}

// Whether fd, just made under name, is this run's to write: locked, so that
// no later run takes it for stale, and still under its name, so that no run
// took it for stale before the lock. A file system without locks leaves it
// unlocked, and then no run can take it for stale either. A look that fails
// tells neither: the file is then removed, as it is most likely ours.
enum class claim { ours, lost, failed };

claim claimed(int fd, const std::string& name) {
    if (platform::fd_lock_try(fd) != 0 && platform::last_error() == platform::error_busy()) return claim::lost;
    platform::file_id made;
    platform::file_id named;
    if (platform::fd_identity(fd, &made) != 0) return claim::failed;
    if (platform::path_identity(name.c_str(), &named) != 0)
        return platform::error_is_missing(platform::last_error()) ? claim::lost : claim::failed;
    return made.device == named.device && made.inode == named.inode ? claim::ours : claim::lost;
}

bool make_temp(whole_file* f, const std::string& dir, const std::string& prefix) {
    for (int attempt = 0; attempt < name_tries; ++attempt) {
        unsigned char bytes[random_part];
        if (platform::random_bytes(bytes, sizeof bytes) != 0) return fail(f);
        std::string name = dir + prefix;
        for (const unsigned char b : bytes) name += name_digits[b & 31];
        name += '~';
        const int fd = platform::fd_create_new_utf8(name.c_str(), f->target.c_str());
        if (fd < 0) {
            if (platform::error_is_existing(platform::last_error())) continue;
            return fail(f);
        }
        const claim c = claimed(fd, name);
        if (c == claim::ours) {
            f->fd = fd;
            f->temp = std::move(name);
            return true;
        }
        if (c == claim::failed) {
            fail(f);
            platform::fd_close(fd);
            platform::path_remove_utf8(name.c_str());
            return false;
        }
        // The run that holds it found it unlocked and removes it.
        platform::fd_close(fd);
    }
    f->error = platform::last_error();
    if (!platform::error_is_existing(f->error)) f->error = platform::error_busy();
    return false;
}

}  // namespace

bool whole_open(whole_file* f, const std::string& target) {
    f->target = target;
    const bool backslash = std::filesystem::path::preferred_separator == '\\';
    const size_t slash = target.find_last_of(backslash ? "\\/" : "/");
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string prefix = "." + base + ".tthkit-";
    remove_stale(dir, prefix);
    making.store(1);
    const bool made = make_temp(f, dir, prefix);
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
    const bool ok = f->error == 0 && drain(f);
    const int fd = f->fd;
    f->fd = -1;
    if (!ok) platform::fd_close(fd);
    // Renamed while it is still open, and locked, where the system allows.
    if (!ok || platform::fd_replace_utf8(fd, f->temp.c_str(), f->target.c_str()) != 0) {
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
