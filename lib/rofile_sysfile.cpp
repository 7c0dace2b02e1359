// The descriptor backend: blocks read into one buffer the handle owns,
// gathered from as many reads as the descriptor needs, so that every block but
// the last is full.
#include <cstdio>
#include <cstdlib>

#include "errors.h"
#include "platform.h"
#include "rofile_backend.h"

namespace tth {

namespace {

constexpr uint32_t sysfile_blocksize = 8192;

void close_owned_fd(int fd) {
    // The error state keeps describing the failure that matters to the caller.
    if (platform::fd_close(fd) != 0) std::perror("rofclose: closing fd failed");
}

// The handle for a descriptor just opened for it, or null (fd closed).
rofile* own_fd(int fd) {
    if (fd < 0) {
        seterror(-1, "open");
        return nullptr;
    }
    rofile* handle = rofopen_fd(fd);
    if (handle == nullptr) {
        close_owned_fd(fd);
        return nullptr;
    }
    uint64_t size;
    if (platform::fd_size(fd, &size) == 0) handle->size = size;
    handle->sys.closefd = 1;
    return handle;
}

}  // namespace

rofile* rofopen_sysfile(const char* name) { return own_fd(platform::fd_open_read(name)); }

rofile* rofopen_sysfile_utf8(const char* name) { return own_fd(platform::fd_open_read_utf8(name)); }

rofile* rofopen_fd(int fd) {
    const int oldmode = platform::fd_set_mode(fd, platform::MODE_BINARY);
    if (oldmode == -1) {
        seterror(-1, "fdmode");
        return nullptr;
    }
    auto* handle = static_cast<rofile*>(std::malloc(sizeof(rofile)));
    if (handle != nullptr) {
        handle->kind = ROF_SYSFILE;
        handle->blocksize = sysfile_blocksize;
        handle->size = ROF_SIZE_UNKNOWN;
        handle->sys.fd = fd;
        handle->sys.closefd = 0;
        handle->sys.oldmode = oldmode;
        handle->sys.eof = 0;
        handle->sys.buf = static_cast<uint8_t*>(std::malloc(sysfile_blocksize));
        if (handle->sys.buf != nullptr) return handle;
        seterror(-1, "malloc");
        std::free(handle);
    } else {
        seterror(-1, "malloc");
    }
    if (oldmode != platform::MODE_BINARY) platform::fd_set_mode(fd, oldmode);
    return nullptr;
}

int sysfile_read(rofile* handle, const uint8_t** block, uint32_t* length) {
    rof_sysfile_state& s = handle->sys;
    if (s.eof) return 0;
    uint32_t gathered = 0;
    do {
        const int32_t n = platform::fd_read(s.fd, s.buf + gathered, handle->blocksize - gathered);
        if (n < 0) {
            seterror(-1, "read");
            return -1;
        }
        if (n == 0) {
            s.eof = 1;
            if (gathered == 0) return 0;
            break;
        }
        gathered += static_cast<uint32_t>(n);
    } while (gathered < handle->blocksize);
    *block = s.buf;
    *length = gathered;
    return 1;
}

void sysfile_close(rofile* handle) {
    rof_sysfile_state& s = handle->sys;
    std::free(s.buf);
    if (s.closefd) close_owned_fd(s.fd);
    else if (s.oldmode != platform::MODE_BINARY) platform::fd_set_mode(s.fd, s.oldmode);
    std::free(handle);
}

}  // namespace tth
