// POSIX side of the platform layer.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fiemap.h>
#include <linux/fs.h>  // FS_IOC_FIEMAP
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// File sizes and mapping offsets pass 4 GiB also in a 32-bit build.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace tth::platform {

// The value is errno, which is kept per thread and overwritten by later failing calls, so it means
// something only right after a function here has reported failure.
int last_error() { return errno; }

void set_last_error(int code) { errno = code; }

namespace {

// The system's own text for code, or null where it has none. glibc's strerror
// invents "Unknown error N" for those; strerrordesc_np tells them apart.
const char* system_text(int code) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    // Gives null for a code the C library does not know, which the caller turns into length 0.
    return strerrordesc_np(code);
#else
    const char* text = std::strerror(code);
    // The comparison covers the 13 characters of the invented prefix, so the number behind it does
    // not matter.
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
    // The terminator needs a byte too: a text of 9 characters fits in cap 10 but not in 9. A cap
    // of 0 is refused here as well, before anything is written.
    if (n == 0 || n + 1 > cap) return 0;
    std::memcpy(buf, text, n);
    // Written separately because the copy stops before any trimmed line end, and so before the
    // text's own terminator.
    buf[n] = '\0';
    return n;
}

int fd_open_read(const char* name) {
    int fd;
    do {
        // O_CLOEXEC sets the flag in the same step as the open, leaving no moment in which another
        // thread's fork and exec could inherit the descriptor.
        fd = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

// Names are bytes here: UTF-8 or not, they are the system's own.
int fd_open_read_utf8(const char* name) { return fd_open_read(name); }

int fd_close(int fd) { return ::close(fd) == 0 ? 0 : -1; }

int32_t fd_read(int fd, void* buf, uint32_t count) {
    // Keeps the result within int32_t: a request for 3000000000 bytes becomes one for at most
    // 2147483647, and the caller sees a short read.
    if (count > INT32_MAX) count = INT32_MAX;
    ssize_t n;
    do {
        n = ::read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t fd_pread(int fd, void* buf, uint32_t count, uint64_t offset) {
    if (count > INT32_MAX) count = INT32_MAX;
    // Tested before the cast, since a larger value would turn negative as off_t. No file reaches
    // that far, so it counts as past the end.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    ssize_t n;
    do {
        n = ::pread(fd, buf, count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int32_t fd_pread_cached(int fd, void* buf, uint32_t count, uint64_t offset) {
#if defined(__linux__) && defined(RWF_NOWAIT)
    if (count > INT32_MAX) count = INT32_MAX;
    // Without this test an offset of UINT64_MAX would become -1, which preadv2 takes to mean the
    // descriptor's current position.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    struct iovec io = {buf, count};
    ssize_t n;
    do {
        // RWF_NOWAIT makes the call fail with EAGAIN instead of waiting when no data is at hand.
        // If only the first part is in memory, the count can come back short.
        n = ::preadv2(fd, &io, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
#else
    (void)fd, (void)buf, (void)count, (void)offset;
    // The caller gets the same -1 as for data not in memory, so one fallback to an ordinary read
    // covers both.
    errno = ENOSYS;
    return -1;
#endif
}

unsigned online_processors() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned usable_processors() {
#ifdef __linux__
    // Masks past CPU_SETSIZE need a bigger set: grow it until the call fits.
    for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        // EINVAL means the set is smaller than the kernel's mask. The loop then doubles it, 1024
        // to 2048 and so on up to 1048576; another error ends the loop and the online count is
        // used.
        const int rc = ::sched_getaffinity(0, bytes, set);
        const int n = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return n > 0 ? static_cast<unsigned>(n) : 1;
        if (errno != EINVAL) break;
    }
#endif
    return online_processors();
}

int fd_size(int fd, uint64_t* size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        // fstat succeeded, so errno holds nothing useful yet and must be set for last_error().
        errno = ESPIPE;
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int fd_size_unsure(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // A file as small and as sparse, a page of holes, has no bytes to lose
    // by being read to its end.
    return st.st_blocks == 0 && st.st_size > 0 && st.st_size <= static_cast<off_t>(map_granularity()) ? 1 : 0;
}

int fd_position(int fd, uint64_t* position) {
    // A move by 0 from the current place changes nothing and returns the position.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    *position = static_cast<uint64_t>(at);
    return 0;
}

int fd_seek(int fd, uint64_t position) {
    // 2^63 and above would become negative as off_t, so they are refused before the cast.
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    return ::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0 ? -1 : 0;
}

int fd_set_mode(int fd, int) {
    // No text mode here: every descriptor already delivers its bytes unchanged.
    return ::fcntl(fd, F_GETFL) == -1 ? -1 : MODE_BINARY;
}

// The x makes fopen fail on an existing name, with check and creation in one step.
std::FILE* file_create_new(const char* name) { return std::fopen(name, "wbx"); }

uint32_t map_granularity() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<uint32_t>(page) : 4096;
}

intptr_t file_open_read(const char* name) { return fd_open_read(name); }

int file_size(intptr_t file, uint64_t* size) {
    struct stat st;
    if (::fstat(static_cast<int>(file), &st) != 0) return -1;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int file_close(intptr_t file) { return fd_close(static_cast<int>(file)); }

intptr_t mapping_create(intptr_t file) {
    // POSIX maps straight from the descriptor. Mapping its first page tells
    // here, as a mapping object would, whether the file can be mapped at all
    // (a directory cannot); a descriptor of its own, never 0, serves as the
    // mapping handle.
    const int fd = static_cast<int>(file);
    const size_t page = map_granularity();
    void* probe = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
    if (probe == MAP_FAILED) return 0;
    ::munmap(probe, page);
    // Asks for the lowest free descriptor from 1 up, so 0 stays free to mean failure. The
    // duplicate is independent of the file handle: either may be closed first, and this one is
    // released by mapping_close.
    const int mapping = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    return mapping < 0 ? 0 : mapping;
}

// Views already made stay valid, as closing a descriptor does not unmap them; each still needs its
// unmap_view.
void mapping_close(intptr_t mapping) { ::close(static_cast<int>(mapping)); }

const void* map_view(intptr_t mapping, uint64_t offset, uint32_t length) {
    void* view = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, static_cast<int>(mapping),
                        static_cast<off_t>(offset));
    // mmap reports failure as MAP_FAILED, which is not null, so it is translated for the caller.
    return view == MAP_FAILED ? nullptr : view;
}

void unmap_view(const void* view, uint32_t length) { ::munmap(const_cast<void*>(view), length); }

bool address_space_room(uint64_t bytes) {
    // In pieces: a 32-bit space has room enough in its holes between
    // thread stacks that one block of it all would not find.
    constexpr uint64_t piece = sizeof(void*) >= 8 ? uint64_t{64} << 20 : uint64_t{4} << 20;
    std::vector<std::pair<void*, size_t>> held;
    uint64_t left = bytes;
    while (left != 0) {
        const auto n = static_cast<size_t>(std::min(left, piece));
        void* p = ::mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) break;
        try {
            held.emplace_back(p, n);
        } catch (const std::bad_alloc&) {
            ::munmap(p, n);
            break;
        }
        left -= n;
    }
    for (const auto& [p, n] : held) ::munmap(p, n);
    return left == 0;
}

int is_terminal(int fd) { return ::isatty(fd) == 1 ? 1 : 0; }

// The setting holds for the whole process and is also inherited by programs it executes.
void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

int error_broken_pipe() { return EPIPE; }

int error_not_found() { return ENOENT; }

bool error_is_missing(int code) { return code == ENOENT; }

bool error_is_existing(int code) { return code == EEXIST; }

int error_bad_name() { return EILSEQ; }

int error_out_of_memory() { return ENOMEM; }

int error_overflow() { return EOVERFLOW; }

int error_range_gone() { return ENODATA; }

int path_device(const char* name, uint64_t* device) {
    struct stat st;
    // stat follows symbolic links, so the device is that of the target.
    if (::stat(name, &st) != 0) return -1;
    *device = static_cast<uint64_t>(st.st_dev);
    return 0;
}

int fd_device(int fd, uint64_t* device) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    *device = static_cast<uint64_t>(st.st_dev);
    return 0;
}

#ifdef __linux__
namespace {

// The MAJ:MIN in a sysfs dev file (path), as a dev_t: true, or false.
bool read_dev_file(const char* path, dev_t* dev) {
    const int fd = fd_open_read(path);
    if (fd < 0) return false;
    char text[32] = {};
    const int32_t n = fd_read(fd, text, sizeof text - 1);
    ::close(fd);
    unsigned maj = 0;
    unsigned min = 0;
    if (n <= 0 || std::sscanf(text, "%u:%u", &maj, &min) != 2) {
        errno = ENODEV;
        return false;
    }
    *dev = makedev(maj, min);
    return true;
}

bool sys_exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// The entries of a stacked device's slaves/ directory, at most cap of them
// (one more tells that there are more): their number.
int slave_names(const char* dir, std::string* names, int cap) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return 0;
    int found = 0;
    while (const struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (found < cap) names[found] = e->d_name;
        if (++found > cap) break;
    }
    ::closedir(d);
    return found;
}

// A partition's disk is its parent in sysfs; a device-mapper or md device
// lies on the disk all its slaves lie on, followed a few levels down (crypt
// over LVM over a partition). A stack over several disks, or one whose
// slaves sysfs does not show (a dm "zero" target), lies on no one disk.
int disk_of(dev_t dev, int depth, dev_t* disk) {
    if (depth > 8) {
        errno = ELOOP;
        return -1;
    }
    char base[64];
    char path[400];
    std::snprintf(base, sizeof base, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    if (!sys_exists(base)) {
        errno = ENODEV;  // not a block device: tmpfs, FUSE, NFS
        return -1;
    }
    std::snprintf(path, sizeof path, "%s/partition", base);
    if (sys_exists(path)) {
        std::snprintf(path, sizeof path, "%s/../dev", base);
        dev_t parent;
        if (!read_dev_file(path, &parent)) return -1;
        return disk_of(parent, depth + 1, disk);  // a whole disk, which may be stacked itself (md0p1)
    }
    constexpr int most = 16;
    std::string slaves[most];
    std::snprintf(path, sizeof path, "%s/slaves", base);
    const int n = slave_names(path, slaves, most);
    if (n == 0) {
        char dm[sizeof path];
        std::snprintf(dm, sizeof dm, "%s/dm", base);
        std::snprintf(path, sizeof path, "%s/md", base);
        if (sys_exists(dm) || sys_exists(path)) {
            errno = ENOTSUP;  // stacked on nothing sysfs names
            return -1;
        }
        *disk = dev;
        return 0;
    }
    if (n > most) {
        errno = ENOTSUP;
        return -1;
    }
    dev_t found = 0;
    for (int i = 0; i < n; ++i) {
        std::snprintf(path, sizeof path, "%s/slaves/%s/dev", base, slaves[i].c_str());
        dev_t slave;
        dev_t under;
        if (!read_dev_file(path, &slave) || disk_of(slave, depth + 1, &under) != 0) return -1;
        if (i > 0 && under != found) {
            errno = ENOTSUP;  // over several disks
            return -1;
        }
        found = under;
    }
    *disk = found;
    return 0;
}

}  // namespace
#endif

int device_disk(uint64_t device, uint64_t* disk) {
#ifdef __linux__
    dev_t found;
    if (disk_of(static_cast<dev_t>(device), 0, &found) != 0) return -1;
    *disk = static_cast<uint64_t>(found);
    return 0;
#else
    (void)device, (void)disk;
    errno = ENOTSUP;
    return -1;
#endif
}

int device_rotational(uint64_t device) {
#ifdef __linux__
    // The disk's queue says it; where no one disk is known (a stack over
    // several), the device's own queue, which the device mapper sets from
    // its disks, or the one a level up.
    uint64_t disk = 0;
    const bool whole = device_disk(device, &disk) == 0;
    const auto dev = static_cast<dev_t>(whole ? disk : device);
    char path[96];
    for (const char* queue : {"queue/rotational", "../queue/rotational"}) {
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(dev), minor(dev), queue);
        const int fd = fd_open_read(path);  // tried again when a signal comes
        if (fd < 0) continue;
        char flag = 0;
        const int32_t n = fd_read(fd, &flag, 1);
        ::close(fd);
        return n == 1 && flag == '1' ? 1 : 0;
    }
#else
    (void)device;
#endif
    return 0;
}

int fd_in_memory(int fd) {
#ifdef __linux__
    // The magic numbers of linux/magic.h, which not every libc's headers carry.
    constexpr unsigned long tmpfs_magic = 0x01021994;
    constexpr unsigned long ramfs_magic = 0x858458f6;
    struct statfs fs;
    int rc;
    do rc = ::fstatfs(fd, &fs);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno == EBADF ? -1 : 0;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == tmpfs_magic || type == ramfs_magic ? 1 : 0;
#else
    struct stat st;
    return ::fstat(fd, &st) == 0 ? 0 : -1;
#endif
}

// The first mapped extent, without FIEMAP_FLAG_SYNC: a file still in the
// page cache is not written out for the question. Its place means nothing
// when the file system does not know it yet (delayed allocation), keeps the
// bytes beside its metadata (inline, tail), or has allocated blocks that
// hold nothing yet (unwritten: a read never goes to them). Encoded
// (compressed) and encrypted extents are read from where they lie.
int fd_disk_place(int fd, uint64_t* place) {
#if defined(__linux__) && defined(FS_IOC_FIEMAP)
    union {
        struct fiemap map;
        unsigned char bytes[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
    } request;
    std::memset(&request, 0, sizeof request);
    request.map.fm_start = 0;
    request.map.fm_length = FIEMAP_MAX_OFFSET;
    request.map.fm_flags = 0;
    request.map.fm_extent_count = 1;
    if (::ioctl(fd, FS_IOC_FIEMAP, &request) != 0) return -1;  // ENOTTY, EOPNOTSUPP: no such call here
    constexpr uint32_t placeless = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_DATA_INLINE |
                                   FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_UNWRITTEN;
    const struct fiemap_extent& first = request.map.fm_extents[0];
    if (request.map.fm_mapped_extents == 0 || (first.fe_flags & placeless) != 0) {
        errno = ENODATA;  // empty, all holes, or nowhere yet
        return -1;
    }
    *place = first.fe_physical;
    return 0;
#else
    (void)fd, (void)place;
    errno = ENOTSUP;
    return -1;
#endif
}

namespace {

#if defined(POSIX_FADV_NORMAL)
constexpr int sequential = POSIX_FADV_SEQUENTIAL;
constexpr int willneed = POSIX_FADV_WILLNEED;
constexpr int dontneed = POSIX_FADV_DONTNEED;
#else
constexpr int sequential = 0, willneed = 0, dontneed = 0;  // never passed on
#endif

// posix_fadvise's range: a length of 0, or one past what an off_t holds,
// reaches to the end; an offset past it advises nothing. Without the call
// (macOS) only fd is checked.
int advise(int fd, uint64_t offset, uint64_t length, int advice) {
#if defined(POSIX_FADV_NORMAL)
    if (offset > static_cast<uint64_t>(INT64_MAX)) return ::fcntl(fd, F_GETFL) == -1 ? -1 : 0;
    if (length > static_cast<uint64_t>(INT64_MAX) - offset) length = 0;
    const int rc = ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), advice);
    if (rc == 0) return 0;
    errno = rc;  // posix_fadvise returns its error instead of setting errno
    return -1;
#else
    (void)offset, (void)length, (void)advice;
    return ::fcntl(fd, F_GETFL) == -1 ? -1 : 0;
#endif
}

}  // namespace

int fd_advise_sequential(int fd) { return advise(fd, 0, 0, sequential); }
int fd_advise_willneed(int fd, uint64_t offset, uint64_t length) { return advise(fd, offset, length, willneed); }
int fd_advise_dontneed(int fd, uint64_t offset, uint64_t length) { return advise(fd, offset, length, dontneed); }

namespace {

// Times past 2262 do not fit in nanoseconds; they saturate, still unequal
// to every earlier one.
int64_t time_ns(int64_t sec, int64_t nsec) {
    int64_t ns;
    if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nsec, &ns))
        return sec < 0 ? INT64_MIN : INT64_MAX;
    return ns;
}

bool identity_kind(mode_t mode) {
    if (S_ISREG(mode) || S_ISDIR(mode)) return true;
    errno = ESPIPE;
    return false;
}

int identity_of(const struct stat& st, file_id* out) {
    if (!identity_kind(st.st_mode)) return -1;
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
    out->size = static_cast<uint64_t>(st.st_size);
    out->mtime_ns = time_ns(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    out->ctime_ns = time_ns(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    out->birth_ns = 0;
    out->links = static_cast<uint32_t>(std::min<uint64_t>(st.st_nlink, UINT32_MAX));
    return 0;
}

// statx gives the birth time too; where the kernel or the C library has no
// statx, plain stat does the rest. 1 when statx is not there.
int identity_statx(int dirfd, const char* name, int flags, file_id* out) {
#if defined(__linux__) && defined(STATX_BTIME)
    struct statx stx;
    if (::statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
        return errno == ENOSYS || errno == EPERM ? 1 : -1;  // EPERM: seccomp filters that predate it
    if (!identity_kind(stx.stx_mode)) return -1;
    out->device = static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    out->inode = stx.stx_ino;
    out->size = stx.stx_size;
    out->mtime_ns = time_ns(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    out->ctime_ns = time_ns(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec);
    out->birth_ns = (stx.stx_mask & STATX_BTIME) != 0 ? time_ns(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec) : 0;
    out->links = (stx.stx_mask & STATX_NLINK) != 0 ? stx.stx_nlink : 0;
    return 0;
#else
    static_cast<void>(dirfd);
    static_cast<void>(name);
    static_cast<void>(flags);
    static_cast<void>(out);
    return 1;
#endif
}

}  // namespace

int fd_identity(int fd, file_id* out) {
    file_id id;
    const int rc = identity_statx(fd, "", AT_EMPTY_PATH, &id);
    if (rc < 0) return -1;
    if (rc > 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || identity_of(st, &id) != 0) return -1;
    }
    *out = id;
    return 0;
}

int path_identity(const char* utf8_name, file_id* out) {
    file_id id;
    const int rc = identity_statx(AT_FDCWD, utf8_name, 0, &id);
    if (rc < 0) return -1;
    if (rc > 0) {
        struct stat st;
        if (::stat(utf8_name, &st) != 0 || identity_of(st, &id) != 0) return -1;
    }
    *out = id;
    return 0;
}

int path_is_regular(const char* utf8_name) {
    struct stat st;
    if (::stat(utf8_name, &st) != 0) return -1;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

// The environment is bytes here, as names are.
size_t env_utf8(const char* name, char* buf, size_t cap) {
    const char* value = std::getenv(name);
    if (value == nullptr) return 0;
    const size_t n = std::strlen(value);
    // Nothing is cut to fit: a value of 8 bytes needs cap 9, and with less buf stays as it was.
    if (n == 0 || n + 1 > cap) return 0;
    std::memcpy(buf, value, n + 1);
    return n;
}

int fd_create_new_utf8(const char* name, const char* like) {
    // The umask still reduces 0666, for instance to 0644 under 022.
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st;
    // fchmod is not subject to the umask, so the bits arrive as they are. The mask drops the file
    // type: 0100640 becomes 0640. If like cannot be examined, the creation permissions stay.
    if (like != nullptr && ::stat(like, &st) == 0) (void)::fchmod(fd, st.st_mode & 07777);
    return fd;
}

int32_t fd_write(int fd, const void* buf, uint32_t count) {
    if (count > INT_MAX) count = INT_MAX;
    ssize_t n;
    do {
        // May write less than count, so a caller with more to write has to continue from the
        // returned number.
        n = ::write(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int fd_sync(int fd) { return ::fsync(fd) == 0 ? 0 : -1; }

int fd_open_existing_rw_utf8(const char* name) {
    const int fd = ::open(name, O_RDWR | O_CLOEXEC | O_NOCTTY);
    return fd < 0 ? -1 : fd;
}

int32_t fd_pwrite(int fd, const void* buf, uint32_t count, uint64_t offset) {
    if (count > INT32_MAX) count = INT32_MAX;
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    ssize_t n;
    do {
        n = ::pwrite(fd, buf, count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int fd_set_mtime(int fd, int64_t mtime_ns) {
    // Floor division: a time before 1970 keeps its nanoseconds positive.
    int64_t sec = mtime_ns / 1000000000;
    int64_t nsec = mtime_ns % 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        --sec;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(nsec);
    return ::futimens(fd, times) == 0 ? 0 : -1;
}

int path_replace_utf8(const char* from, const char* to) {
    if (::rename(from, to) != 0) return -1;
    // The rename itself lives in the directory: its entry goes to the disk
    // too. The new name is in place by now, so a directory that cannot be
    // synced (some file systems refuse) is no failure to report.
    const char* slash = std::strrchr(to, '/');
    // "a/b.txt" gives "a", "/b.txt" gives "/", and a bare "b.txt" gives the current directory.
    // Without the middle case a file in the root would yield an empty name.
    const std::string dir = slash == nullptr ? "." : slash == to ? "/" : std::string(to, slash);
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        (void)::fsync(d);
        ::close(d);
    }
    return 0;
}

int fd_replace_utf8(int fd, const char* from, const char* to) {
    if (::fsync(fd) != 0 || path_replace_utf8(from, to) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // Its bytes are on the disk already: what close could still report is
    // no reason to call the renamed file unwritten.
    ::close(fd);
    return 0;
}

int path_remove_utf8(const char* name) { return ::unlink(name) == 0 ? 0 : -1; }

int fd_lock_try(int fd) {
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode == -1) return -1;
    const bool writing = (mode & O_ACCMODE) != O_RDONLY;
#ifdef F_OFD_SETLK
    struct flock lock {};
    lock.l_type = writing ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
    if (errno != EINVAL) return -1;  // EINVAL: a kernel without them
#endif
    int rc;
    do {
        rc = ::flock(fd, (writing ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int error_busy() { return EWOULDBLOCK; }

int path_remove_unheld_utf8(const char* name) {
    // A FIFO would block the open, a link is not followed, a terminal is not taken.
    const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? 0 : -1;
    struct stat st;
    struct stat now;
    int removed = 0;
    if (::fstat(fd, &st) != 0) {
        removed = -1;
    } else if (S_ISREG(st.st_mode) && fd_lock_try(fd) == 0 && ::lstat(name, &now) == 0 &&
               now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        // Still the file the lock was taken on: nobody writes it any more.
        removed = ::unlink(name) == 0 ? 1 : -1;
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return removed;
}

int dir_each_prefixed_utf8(const char* dir, const char* prefix, void (*each)(const char* name, void* context),
                           void* context) {
    DIR* d = ::opendir(*dir == '\0' ? "." : dir);
    if (d == nullptr) return -1;
    const size_t n = std::strlen(prefix);
    errno = 0;
    while (const struct dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix, n) == 0) each(e->d_name, context);
        errno = 0;
    }
    const int error = errno;
    ::closedir(d);
    errno = error;
    return error == 0 ? 0 : -1;
}

int random_bytes(void* buf, size_t count) {
    auto* at = static_cast<unsigned char*>(buf);
#if __has_include(<sys/random.h>) && defined(GRND_NONBLOCK)
    while (count > 0) {
        const ssize_t n = ::getrandom(at, count, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // ENOSYS on an old kernel: the device below
        at += n;
        count -= static_cast<size_t>(n);
    }
    if (count == 0) return 0;
#endif
    const int fd = fd_open_read("/dev/urandom");
    if (fd < 0) return -1;
    while (count > 0) {
        const int32_t n = fd_read(fd, at, count < (1u << 20) ? static_cast<uint32_t>(count) : 1u << 20);
        if (n <= 0) {
            if (n == 0) errno = EIO;
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        at += n;
        count -= static_cast<size_t>(n);
    }
    ::close(fd);
    return 0;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

}  // namespace tth::platform
