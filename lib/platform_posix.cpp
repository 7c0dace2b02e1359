// POSIX side of the platform layer.
#include "platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tth::platform {

int last_error() { return errno; }

void set_last_error(int code) { errno = code; }

namespace {

// The system's own text for code, or null where it has none. glibc's strerror
// invents "Unknown error N" for those; strerrordesc_np tells them apart.
const char* system_text(int code) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    return strerrordesc_np(code);
#else
    const char* text = std::strerror(code);
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return nullptr;
    return text;
#endif
}

}  // namespace

size_t error_message(int code, char* buf, size_t cap) {
    const char* text = system_text(code);
    if (text == nullptr) return 0;
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    if (n == 0 || n + 1 > cap) return 0;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return n;
}

int fd_open_read(const char* name) {
    int fd;
    do {
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

int fd_close(int fd) { return ::close(fd) == 0 ? 0 : -1; }

}  // namespace tth::platform
