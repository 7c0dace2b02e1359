// The POSIX side of the test fixtures.
#include <fcntl.h>
#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>

#include "support.h"

namespace test_support {

// Maps two pages and takes all access from the second. If either step fails, base is null
// afterwards, which is what a test has to check before place() and what the destructor checks
// before unmapping.
page_end::page_end() : page(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base = static_cast<char*>(p);
    if (mprotect(base + page, page, PROT_NONE) != 0) {
        munmap(base, 2 * page);
        base = nullptr;
    }
}

page_end::~page_end() {
    if (base != nullptr) munmap(base, 2 * page);
}

uint32_t map_alignment() { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }

int open_read(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int open_read_text(const std::string& path) { return open_read(path); }

int open_write(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); }

int close_fd(int fd) { return ::close(fd); }

long read_fd(int fd, void* buf, size_t n) { return static_cast<long>(::read(fd, buf, n)); }

long write_fd(int fd, const void* buf, size_t n) { return static_cast<long>(::write(fd, buf, n)); }

int64_t seek_fd(int fd, int64_t offset, int whence) { return ::lseek(fd, static_cast<off_t>(offset), whence); }

bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// For a closed descriptor fcntl returns -1, which has every bit set, so the answer is "not
// inherited" rather than an error.
bool fd_inherited(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0; }

bool handle_inherited(intptr_t handle) { return fd_inherited(static_cast<int>(handle)); }

// A plain dup2 would leave the copy inheritable, so dup3 sets close-on-exec in the same call. It
// returns the new descriptor, and it fails when from and to are equal, which gives false here.
bool dup_onto(int from, int to) { return ::dup3(from, to, O_CLOEXEC) == to; }

bool make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

int open_unreadable(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

bool make_sparse_file(const std::string& path, uint64_t size) {
    // O_EXCL makes an existing file a failure instead of reusing its data. ftruncate then sets the
    // length without writing a byte.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    // The close stands first in the condition so that the descriptor is released even when
    // ftruncate failed.
    return ::close(fd) == 0 && sized;
}

bool shrink_file(const std::string& path, uint64_t size) {
    return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

const bool mapped_files_can_shrink = true;

// glibc's iconv, UTF-16 in the machine's byte order.
std::string system_utf8(const std::u16string& wide) {
    const char* from = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "iconv_open failed";
    // One UTF-16 unit becomes at most three bytes of UTF-8, and a surrogate pair (two units)
    // becomes four, so four bytes a unit cannot run out.
    std::string out(4 * wide.size(), '\0');
    char* in = const_cast<char*>(reinterpret_cast<const char*>(wide.data()));
    size_t in_left = 2 * wide.size();
    char* o = out.data();
    size_t out_left = out.size();
    const size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "iconv failed";
    // iconv counts out_left down as it writes. One unit U+00E9 starts with 4 bytes of room, leaves
    // 2, and the string is cut to its 2 bytes.
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace test_support
