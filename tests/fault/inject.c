// A fault injector for the tthkit command, loaded with LD_PRELOAD (glibc).
//
//   TTHKIT_FAULT=CALL:N:KIND    fail the N-th counted call of CALL; N+ fails it
//                               and every later one
//   TTHKIT_FAULT_ROOT=DIR       count calls on relative names, names under DIR
//                               and descriptors opened from them (and 0-2);
//                               the system's own files (/sys, /dev) never count
//   TTHKIT_FAULT_REPORT=FILE    at exit write each CALL's count and the faults
//                               fired, with the name the descriptor had
//   TTHKIT_FAULT_FSIZE=BYTES    no file may grow past BYTES (RLIMIT_FSIZE,
//                               SIGXFSZ ignored): writes fail with EFBIG, also
//                               the ones stdio makes, which no wrapper sees
//
// CALL: open read pread preadv2 write pwrite fsync close rename fstat statx.
// KIND: an errno name (EIO, ENOSPC, ...), short (a legal short transfer),
// eintr (EINTR once; no call made), eof (a read that meets the end; a write
// that takes nothing).
//
// Every wrapper may run in any thread and inside a signal handler: atomics
// and raw system calls only, no malloc, no stdio, no locks.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum call { C_OPEN, C_READ, C_PREAD, C_PREADV2, C_WRITE, C_PWRITE, C_FSYNC, C_CLOSE, C_RENAME, C_FSTAT, C_STATX, C_COUNT };
static const char* const call_names[C_COUNT] = {"open",  "read",  "pread",  "preadv2", "write", "pwrite",
                                                "fsync", "close", "rename", "fstat",   "statx"};

enum kind { K_NONE, K_ERRNO, K_SHORT, K_EINTR, K_EOF };

static struct {
    int call;
    unsigned long n;
    int sticky;
    int kind;
    int error;
} fault = {-1, 0, 0, K_NONE, 0};

static atomic_ulong counts[C_COUNT];
static atomic_ulong fired;
// The first fault fired: its call number and the name it struck.
static atomic_int first_claimed;
static char first_name[4096];
static atomic_ulong first_at;

static char root[4096];
static size_t root_len;
static char report_path[4096];

#define MAX_FD 65536
static atomic_uchar tracked[MAX_FD];

static const struct {
    const char* name;
    int code;
} errnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EMFILE", EMFILE}, {"ENOENT", ENOENT},
              {"EAGAIN", EAGAIN}, {"EXDEV", EXDEV},   {"EPERM", EPERM},   {"EFBIG", EFBIG},   {"EDQUOT", EDQUOT},
              {"EROFS", EROFS},   {"ENOSYS", ENOSYS}, {"EBADF", EBADF},   {"ENOMEM", ENOMEM}, {"EINVAL", EINVAL}};

// The real functions, found once; a wrapper met before the constructor (from
// another library's) looks its own up.
#define REAL(type, name)                                                        \
    static _Atomic(type) real_##name;                                           \
    static type get_##name(void) {                                              \
        type f = atomic_load(&real_##name);                                     \
        if (f == NULL) {                                                        \
            void* p = dlsym(RTLD_NEXT, #name);                                  \
            memcpy(&f, &p, sizeof f);                                           \
            atomic_store(&real_##name, f);                                      \
        }                                                                       \
        return f;                                                               \
    }

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef ssize_t (*preadv2_fn)(int, const struct iovec*, int, off_t, int);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef int (*fd_fn)(int);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned);
typedef int (*fstat_fn)(int, struct stat*);
typedef int (*fstat64_fn)(int, struct stat64*);
typedef ssize_t (*pread64_fn)(int, void*, size_t, off64_t);
typedef ssize_t (*preadv64v2_fn)(int, const struct iovec*, int, off64_t, int);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);
typedef int (*statx_fn)(int, const char*, int, unsigned, struct statx*);

REAL(open_fn, open)
REAL(openat_fn, openat)
REAL(read_fn, read)
REAL(pread64_fn, pread64)
REAL(preadv64v2_fn, preadv64v2)
REAL(write_fn, write)
REAL(pwrite64_fn, pwrite64)
REAL(fd_fn, fsync)
REAL(fd_fn, fdatasync)
REAL(fd_fn, close)
REAL(rename_fn, rename)
REAL(renameat_fn, renameat)
REAL(renameat2_fn, renameat2)
REAL(fstat_fn, fstat)
REAL(fstat64_fn, fstat64)
REAL(statx_fn, statx)

static int path_counts(const char* path) {
    if (path == NULL) return 0;
    if (path[0] != '/') return 1;
    return root_len > 0 && strncmp(path, root, root_len) == 0;
}

static int fd_counts(int fd) { return fd >= 0 && fd < MAX_FD && (fd <= 2 || atomic_load(&tracked[fd])); }

// Set either way: a descriptor closed where no wrapper saw it (closedir,
// fclose) comes back under another name.
static void track(int fd, const char* path) {
    if (fd > 2 && fd < MAX_FD) atomic_store(&tracked[fd], (unsigned char)path_counts(path));
}

static void untrack(int fd) {
    if (fd > 2 && fd < MAX_FD) atomic_store(&tracked[fd], 0);
}

static void note_first(int call, unsigned long at, int fd, const char* path) {
    int expected = 0;
    if (!atomic_compare_exchange_strong(&first_claimed, &expected, 1)) return;
    atomic_store(&first_at, at);
    (void)call;
    if (path != NULL) {
        size_t n = strlen(path);
        if (n >= sizeof first_name) n = sizeof first_name - 1;
        memcpy(first_name, path, n);
        first_name[n] = '\0';
    } else if (fd >= 0) {
        char link[64] = "/proc/self/fd/";
        char digits[16];
        int d = 0;
        unsigned v = (unsigned)fd;
        do {
            digits[d++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0);
        size_t at_link = strlen(link);
        while (d > 0) link[at_link++] = digits[--d];
        link[at_link] = '\0';
        const ssize_t n = readlink(link, first_name, sizeof first_name - 1);
        first_name[n > 0 ? n : 0] = '\0';
    }
}

// The kind of fault for this counted call of call, K_NONE for none.
static int strike(int call, int fd, const char* path) {
    const unsigned long at = atomic_fetch_add(&counts[call], 1) + 1;
    if (fault.call != call) return K_NONE;
    if (at != fault.n && !(fault.sticky && at > fault.n)) return K_NONE;
    atomic_fetch_add(&fired, 1);
    note_first(call, at, fd, path);
    return fault.kind;
}

static int fail_with(int kind) {
    errno = kind == K_EINTR ? EINTR : fault.error;
    return -1;
}

static size_t shorter(size_t count) { return count > 1 ? count / 2 : count; }

static int open_common(int dirfd, const char* path, int flags, mode_t mode, int at) {
    int kind = path_counts(path) ? strike(C_OPEN, -1, path) : K_NONE;
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    int fd;
    if (at)
        fd = get_openat()(dirfd, path, flags, mode);
    else
        fd = get_open()(path, flags, mode);
    track(fd, path);
    return fd;
}

static mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return open_common(AT_FDCWD, path, flags, mode, 0);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return open_common(AT_FDCWD, path, flags, mode, 0);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return open_common(dirfd, path, flags, mode, 1);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return open_common(dirfd, path, flags, mode, 1);
}

static int fd_kind(int call, int fd) { return fd_counts(fd) ? strike(call, fd, NULL) : K_NONE; }

ssize_t read(int fd, void* buf, size_t count) {
    const int kind = fd_kind(C_READ, fd);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    if (kind == K_EOF) return 0;
    return get_read()(fd, buf, kind == K_SHORT ? shorter(count) : count);
}

static ssize_t pread_common(int fd, void* buf, size_t count, off64_t offset) {
    const int kind = fd_kind(C_PREAD, fd);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    if (kind == K_EOF) return 0;
    return get_pread64()(fd, buf, kind == K_SHORT ? shorter(count) : count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) { return pread_common(fd, buf, count, offset); }
ssize_t pread64(int fd, void* buf, size_t count, off64_t offset) { return pread_common(fd, buf, count, offset); }

static ssize_t preadv2_common(int fd, const struct iovec* iov, int iovcnt, off64_t offset, int flags) {
    const int kind = fd_kind(C_PREADV2, fd);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    if (kind == K_EOF) return 0;
    if (kind == K_SHORT && iovcnt >= 1) {
        struct iovec one = {iov[0].iov_base, shorter(iov[0].iov_len)};
        return get_preadv64v2()(fd, &one, 1, offset, flags);
    }
    return get_preadv64v2()(fd, iov, iovcnt, offset, flags);
}

ssize_t preadv2(int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags) {
    return preadv2_common(fd, iov, iovcnt, offset, flags);
}
ssize_t preadv64v2(int fd, const struct iovec* iov, int iovcnt, off64_t offset, int flags) {
    return preadv2_common(fd, iov, iovcnt, offset, flags);
}

ssize_t write(int fd, const void* buf, size_t count) {
    const int kind = fd_kind(C_WRITE, fd);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    if (kind == K_EOF) return 0;  // took nothing, and set no errno
    return get_write()(fd, buf, kind == K_SHORT ? shorter(count) : count);
}

static ssize_t pwrite_common(int fd, const void* buf, size_t count, off64_t offset) {
    const int kind = fd_kind(C_PWRITE, fd);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    return get_pwrite64()(fd, buf, kind == K_SHORT ? shorter(count) : count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) { return pwrite_common(fd, buf, count, offset); }
ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) { return pwrite_common(fd, buf, count, offset); }

int fsync(int fd) {
    const int kind = fd_kind(C_FSYNC, fd);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    return get_fsync()(fd);
}

int fdatasync(int fd) {
    const int kind = fd_kind(C_FSYNC, fd);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    return get_fdatasync()(fd);
}

// Linux frees the descriptor whatever close reports: the fault comes after.
int close(int fd) {
    const int kind = fd_kind(C_CLOSE, fd);
    untrack(fd);
    const int rc = get_close()(fd);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    return rc;
}

static int rename_kind(const char* from, const char* to) {
    return path_counts(from) || path_counts(to) ? strike(C_RENAME, -1, to) : K_NONE;
}

int rename(const char* from, const char* to) {
    const int kind = rename_kind(from, to);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    return get_rename()(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    const int kind = rename_kind(from, to);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    return get_renameat()(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    const int kind = rename_kind(from, to);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    return get_renameat2()(fromfd, from, tofd, to, flags);
}

int fstat(int fd, struct stat* st) {
    const int kind = fd_kind(C_FSTAT, fd);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    return get_fstat()(fd, st);
}

int fstat64(int fd, struct stat64* st) {
    const int kind = fd_kind(C_FSTAT, fd);
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    return get_fstat64()(fd, st);
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) {
    const int by_fd = path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0;
    const int counted = by_fd ? fd_counts(dirfd) : path_counts(path);
    const int kind = counted ? strike(C_STATX, by_fd ? dirfd : -1, by_fd ? NULL : path) : K_NONE;
    if (kind == K_ERRNO || kind == K_EINTR) return fail_with(kind);
    return get_statx()(dirfd, path, flags, mask, out);
}

static void put(char* buf, size_t* at, size_t cap, const char* text) {
    while (*text != '\0' && *at + 1 < cap) buf[(*at)++] = *text++;
}

static void put_number(char* buf, size_t* at, size_t cap, unsigned long v) {
    char digits[24];
    int d = 0;
    do {
        digits[d++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (d > 0 && *at + 1 < cap) buf[(*at)++] = digits[--d];
}

__attribute__((constructor)) static void start(void) {
    const char* r = getenv("TTHKIT_FAULT_ROOT");
    if (r != NULL && strlen(r) < sizeof root) {
        strcpy(root, r);
        root_len = strlen(root);
    }
    const char* rep = getenv("TTHKIT_FAULT_REPORT");
    if (rep != NULL && strlen(rep) < sizeof report_path) strcpy(report_path, rep);
    const char* fsize = getenv("TTHKIT_FAULT_FSIZE");
    if (fsize != NULL && *fsize != '\0') {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
            limit.rlim_cur = (rlim_t)strtoull(fsize, NULL, 10);
            (void)setrlimit(RLIMIT_FSIZE, &limit);
        }
    }
    const char* fault_text = getenv("TTHKIT_FAULT");
    if (fault_text == NULL || *fault_text == '\0') return;
    char copy[256];
    if (strlen(fault_text) >= sizeof copy) goto bad;
    strcpy(copy, fault_text);
    char* first = copy;
    char* second = strchr(first, ':');
    if (second == NULL) goto bad;
    *second++ = '\0';
    char* third = strchr(second, ':');
    if (third == NULL) goto bad;
    *third++ = '\0';
    for (int c = 0; c < C_COUNT; ++c)
        if (strcmp(first, call_names[c]) == 0) fault.call = c;
    char* end;
    fault.n = strtoul(second, &end, 10);
    if (*end == '+') {
        fault.sticky = 1;
        ++end;
    }
    if (fault.call < 0 || fault.n == 0 || *end != '\0') goto bad;
    if (strcmp(third, "short") == 0) {
        fault.kind = K_SHORT;
    } else if (strcmp(third, "eintr") == 0) {
        fault.kind = K_EINTR;
    } else if (strcmp(third, "eof") == 0) {
        fault.kind = K_EOF;
    } else {
        for (size_t i = 0; i < sizeof errnos / sizeof errnos[0]; ++i)
            if (strcmp(third, errnos[i].name) == 0) {
                fault.kind = K_ERRNO;
                fault.error = errnos[i].code;
            }
        if (fault.kind == K_NONE) goto bad;
    }
    return;
bad:
    // A sweep must not take a run without its fault for one with it.
    fprintf(stderr, "inject: bad TTHKIT_FAULT '%s' (CALL:N[+]:KIND)\n", fault_text);
    _exit(125);
}

__attribute__((destructor)) static void finish(void) {
    if (report_path[0] == '\0') return;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_FSIZE, &limit);
    }
    static char buf[8192];
    size_t at = 0;
    for (int c = 0; c < C_COUNT; ++c) {
        put(buf, &at, sizeof buf, call_names[c]);
        put(buf, &at, sizeof buf, " ");
        put_number(buf, &at, sizeof buf, atomic_load(&counts[c]));
        put(buf, &at, sizeof buf, "\n");
    }
    put(buf, &at, sizeof buf, "fired ");
    put_number(buf, &at, sizeof buf, atomic_load(&fired));
    put(buf, &at, sizeof buf, "\n");
    if (atomic_load(&first_claimed)) {
        put(buf, &at, sizeof buf, "first ");
        put_number(buf, &at, sizeof buf, atomic_load(&first_at));
        put(buf, &at, sizeof buf, " ");
        put(buf, &at, sizeof buf, first_name);
        put(buf, &at, sizeof buf, "\n");
    }
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)syscall(SYS_write, fd, buf, at);
    (void)syscall(SYS_close, fd);
}
