// The engine's files: the system's descriptors, read with positional reads
// where the size is known, in sequence otherwise.
#include "engine.h"
#include "platform.h"
#include "settle.h"

namespace tth::cli {

namespace {

int error_now() {
    const int e = platform::last_error();
    return e != 0 ? e : platform::error_overflow();
}

int open_system(void*, const item& it, source* out) {
    if (it.bad_name) return platform::error_bad_name();
    const bool is_stdin = it.kind == item_kind::standard_input;
    const int fd = is_stdin ? 0 : platform::fd_open_read_utf8(it.name.c_str());
    if (fd < 0) return error_now();
    source s;
    s.fd = fd;
    uint64_t size = 0;
    uint64_t start = 0;
    // Standard input may be a file read from where it stands. A file's size
    // of 0 says nothing of what /proc's deliver, nor does /sys's page: those
    // go in sequence, to their end.
    const bool file = platform::fd_size(fd, &size) == 0;
    if (file && (!is_stdin || platform::fd_position(fd, &start) == 0) && start < size &&
        (size > platform::map_granularity() || platform::fd_size_unsure(fd) == 0)) {
        s.regular = true;
        s.start = start;
        s.size = size - start;
    }
    s.keep_open = is_stdin;
    s.has_id = file && platform::fd_identity(fd, &s.id) == 0;
    // A file changed just now is read once its times would show the next change.
    if (s.regular && s.has_id && !is_stdin) s.unsettled = !settle_identity(system_settle(&s.fd), &s.id);
    *out = s;
    return 0;
}

int32_t read_at_system(void*, const source& s, void* buf, uint32_t count, uint64_t offset, int* error) {
    const int32_t n = platform::fd_pread(s.fd, buf, count, s.start + offset);
    if (n < 0) *error = error_now();
    return n;
}

int32_t read_cached_system(void*, const source& s, void* buf, uint32_t count, uint64_t offset) {
    const int32_t n = platform::fd_pread_cached(s.fd, buf, count, s.start + offset);
    // A read that would have waited says so (EWOULDBLOCK); any other failure
    // is a system that does not answer (tmpfs, FUSE: not supported).
    if (n < 0) return platform::last_error() == platform::error_busy() ? -1 : source_cannot_tell;
    return n;
}

int device_disk_system(void*, uint64_t device, uint64_t* disk) { return platform::device_disk(device, disk); }

int disk_place_system(void*, const source& s, uint64_t* place) { return platform::fd_disk_place(s.fd, place); }

int in_memory_system(void*, const source& s) { return platform::fd_in_memory(s.fd); }

void advise_system(void*, const source& s, source_advice what, uint64_t offset, uint64_t length) {
    // Advice that is not taken changes nothing read.
    switch (what) {
    case source_advice::sequential: platform::fd_advise_sequential(s.fd); break;
    case source_advice::willneed: platform::fd_advise_willneed(s.fd, s.start + offset, length); break;
    case source_advice::dontneed: platform::fd_advise_dontneed(s.fd, s.start + offset, length); break;
    }
}

int32_t read_system(void*, const source& s, void* buf, uint32_t count, int* error) {
    const int32_t n = platform::fd_read(s.fd, buf, count);
    if (n < 0) *error = error_now();
    return n;
}

int identity_now_system(void*, const source& s, platform::file_id* id) {
    if (platform::fd_identity(s.fd, id) == 0) return 0;
    // Where the open had no identity either, the size alone tells.
    if (!s.has_id && platform::fd_size(s.fd, &id->size) == 0) return 0;
    return error_now();
}

void close_system(void*, const source& s) {
    if (s.keep_open) {
        // Left at the end, as a sequential reader leaves it.
        if (s.regular) platform::fd_seek(s.fd, s.start + s.size);
        return;
    }
    // Nothing was written through it, so a failed close loses nothing.
    platform::fd_close(s.fd);
}

}  // namespace

source_ops system_sources() {
    source_ops ops;
    ops.open = open_system;
    ops.read_at = read_at_system;
    ops.read = read_system;
    ops.read_cached = read_cached_system;
    ops.identity_now = identity_now_system;
    ops.close = close_system;
    ops.device_disk = device_disk_system;
    ops.disk_place = disk_place_system;
    ops.in_memory = in_memory_system;
    ops.advise = advise_system;
    return ops;
}

}  // namespace tth::cli
