// Windows side of the platform layer: the runtime library's descriptors for
// the descriptor backend, the Win32 file mapping for the mapped one, and the
// calling thread's last-error value (GetLastError) for every failure.
// rand_s is declared only when asked for, before the runtime's headers.
#define _CRT_RAND_S
#include "platform.h"

#include "errors.h"
#include "utf8.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static_assert(tth::platform::MODE_BINARY == _O_BINARY);

namespace tth::platform {

int last_error() { return static_cast<int>(GetLastError()); }

void set_last_error(int code) { SetLastError(static_cast<DWORD>(code)); }

size_t error_message(int code, char* buf, size_t cap) {
    if (cap == 0) return 0;
    // Looking a text up must not change what the caller may still ask for.
    const DWORD saved = GetLastError();
    const DWORD room = cap > 0xFFFF ? 0xFFFF : static_cast<DWORD>(cap);
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, buf, room, nullptr);
    SetLastError(saved);
    // The system's texts end in CR LF; only real line-end characters go, so
    // that a text without one keeps every character.
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) --n;
    if (n == 0) return 0;
    buf[n] = '\0';
    return n;
}

namespace {

// The runtime library answers some calls on a descriptor that is no longer
// (or never was) open without failing, or fails without a last-error value;
// asking for its OS handle first settles it.
bool valid_fd(int fd) {
    if (_get_osfhandle(fd) != -1) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

// Handles this layer makes are not inherited by child processes.
SECURITY_ATTRIBUTES not_inherited() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = FALSE;
    return sa;
}

}  // namespace

int fd_open_read(const char* name) {
    const int fd = _open(name, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    return fd < 0 ? -1 : fd;
}

int fd_open_read_utf8(const char* name) {
    char16_t* wide = nullptr;
    if (utf8toawcs(name, &wide) < 0) {
        SetLastError(errstate.is_os ? static_cast<DWORD>(errstate.code) : ERROR_NO_UNICODE_TRANSLATION);
        return -1;
    }
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    const int fd = _wopen(reinterpret_cast<const wchar_t*>(wide), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    std::free(wide);
    return fd < 0 ? -1 : fd;
}

int fd_close(int fd) {
    if (!valid_fd(fd)) return -1;
    return _close(fd) == 0 ? 0 : -1;
}

int32_t fd_read(int fd, void* buf, uint32_t count) {
    if (!valid_fd(fd)) return -1;
    if (count > INT_MAX) count = INT_MAX;
    const int n = _read(fd, buf, count);
    return n < 0 ? -1 : n;
}

// Windows has no positional read that leaves the position alone: ReadFile at
// an offset on a synchronous handle also moves the file pointer to the end of
// what it read. Saving and restoring the pointer around it would race with
// other threads, so the pointer is left where the read put it: each call is
// still safe on a shared descriptor, but sequential reads on the same
// descriptor must not be mixed with these.
int32_t fd_pread(int fd, void* buf, uint32_t count, uint64_t offset) {
    if (!valid_fd(fd)) return -1;
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (GetFileType(file) != FILE_TYPE_DISK) {
        SetLastError(ERROR_SEEK_ON_DEVICE);  // pipes and consoles have no offsets
        return -1;
    }
    if (count > INT32_MAX) count = INT32_MAX;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(file, buf, count, &got, &at)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<int32_t>(got);
}

// The processors of the group this process runs in: a 32-bit process cannot
// schedule threads on more than that anyway.
unsigned online_processors() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

// Whether a read would wait for the disk is not something a read can ask here.
int32_t fd_pread_cached(int, void*, uint32_t, uint64_t) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

unsigned usable_processors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0)
        return online_processors();
    return static_cast<unsigned>(std::popcount(process));
}

int fd_size(int fd, uint64_t* size) {
    if (!valid_fd(fd)) return -1;
    struct _stati64 st;
    if (_fstati64(fd, &st) != 0) return -1;
    if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        SetLastError(ERROR_SEEK_ON_DEVICE);
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// No file system here says a size that its files do not hold.
int fd_size_unsure(int) { return 0; }

// The runtime's own seek, on disk files only: it would answer for a pipe too.
int fd_position(int fd, uint64_t* position) {
    if (!valid_fd(fd)) return -1;
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) != FILE_TYPE_DISK) {
        SetLastError(ERROR_SEEK_ON_DEVICE);
        return -1;
    }
    const int64_t at = _lseeki64(fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    *position = static_cast<uint64_t>(at);
    return 0;
}

int fd_seek(int fd, uint64_t position) {
    if (!valid_fd(fd)) return -1;
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return -1;
    }
    return _lseeki64(fd, static_cast<int64_t>(position), SEEK_SET) < 0 ? -1 : 0;
}

int fd_set_mode(int fd, int mode) {
    if (!valid_fd(fd)) return -1;
    const int old = _setmode(fd, mode);
    return old == -1 ? -1 : old;
}

std::FILE* file_create_new(const char* name) {
    const int fd = _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* f = _fdopen(fd, "wb");
    if (f == nullptr) _close(fd);
    return f;
}

uint32_t map_granularity() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwAllocationGranularity;
}

intptr_t file_open_read(const char* name) {
    SECURITY_ATTRIBUTES sa = not_inherited();
    const HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(file);
}

int file_size(intptr_t file, uint64_t* size) {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file), &n)) return -1;
    *size = static_cast<uint64_t>(n.QuadPart);
    return 0;
}

int file_close(intptr_t file) { return CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : -1; }

intptr_t mapping_create(intptr_t file) {
    SECURITY_ATTRIBUTES sa = not_inherited();
    const HANDLE mapping = CreateFileMappingA(reinterpret_cast<HANDLE>(file), &sa, PAGE_READONLY, 0, 0, nullptr);
    return reinterpret_cast<intptr_t>(mapping);
}

void mapping_close(intptr_t mapping) { CloseHandle(reinterpret_cast<HANDLE>(mapping)); }

const void* map_view(intptr_t mapping, uint64_t offset, uint32_t length) {
    return MapViewOfFile(reinterpret_cast<HANDLE>(mapping), FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                         static_cast<DWORD>(offset), length);
}

void unmap_view(const void* view, uint32_t) { UnmapViewOfFile(view); }

// A console, not just any character device: the runtime's _isatty also says
// yes for NUL.
int is_terminal(int fd) {
    if (_get_osfhandle(fd) == -1) return 0;
    DWORD mode;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &mode) ? 1 : 0;
}

// Windows raises no signal for a pipe nobody reads; the write just fails.
void ignore_broken_pipe() {}

// What Windows reports for a write to a pipe whose reader has gone. (Wine
// reports ERROR_PIPE_NOT_CONNECTED, 233, instead.)
int error_broken_pipe() { return ERROR_NO_DATA; }

int error_not_found() { return ERROR_FILE_NOT_FOUND; }

// An open that fails leaves the system's value (a missing directory on the
// way is ERROR_PATH_NOT_FOUND); the runtime's errno for both, ENOENT, is the
// first one's value, so a code taken from either side reads the same.
static_assert(ENOENT == ERROR_FILE_NOT_FOUND);
bool error_is_missing(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

bool error_is_existing(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

int error_bad_name() { return ERROR_NO_UNICODE_TRANSLATION; }

int error_out_of_memory() { return ERROR_NOT_ENOUGH_MEMORY; }

int error_overflow() { return ERROR_ARITHMETIC_OVERFLOW; }

int error_range_gone() { return ERROR_HANDLE_EOF; }

int path_device(const char* name, uint64_t* device) {
    char16_t* wide = nullptr;
    if (utf8toawcs(name, &wide) < 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return -1;
    }
    struct _stat64 st;
    const int rc = _wstat64(reinterpret_cast<const wchar_t*>(wide), &st);
    std::free(wide);
    if (rc != 0) return -1;
    *device = static_cast<uint64_t>(st.st_dev);
    return 0;
}

// Asking a volume's disks for their seek penalty needs a handle to each
// physical drive; nothing here reports one.
// _fstat64 says no drive for a descriptor.
int fd_device(int, uint64_t*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

int device_rotational(uint64_t) { return 0; }

// Stubs until the disk-facing side is built: nothing is known.
int device_disk(uint64_t, uint64_t*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

int fd_disk_place(int, uint64_t*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

int fd_advise_sequential(int) { return 0; }
int fd_advise_willneed(int, uint64_t, uint64_t) { return 0; }
int fd_advise_dontneed(int, uint64_t, uint64_t) { return 0; }

namespace {

// 100 ns units since 1601 to nanoseconds since 1970; past 2262 saturates.
int64_t filetime_ns(const FILETIME& t) {
    constexpr int64_t from_1601 = 116444736000000000;  // 1970 in 100 ns units
    const auto units = static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    const int64_t since_1970 = units - from_1601;
    if (since_1970 > INT64_MAX / 100) return INT64_MAX;
    if (since_1970 < INT64_MIN / 100) return INT64_MIN;
    return since_1970 * 100;
}

int handle_identity(HANDLE file, file_id* out) {
    if (GetFileType(file) != FILE_TYPE_DISK) {
        SetLastError(ERROR_SEEK_ON_DEVICE);
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return -1;
    out->device = info.dwVolumeSerialNumber;
    out->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out->mtime_ns = filetime_ns(info.ftLastWriteTime);
    out->birth_ns = filetime_ns(info.ftCreationTime);
    // ChangeTime moves with the attributes as well as the data; where the
    // file system keeps none, the last write stands in.
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        FILETIME change;
        change.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart);
        change.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(basic.ChangeTime.QuadPart) >> 32);
        out->ctime_ns = basic.ChangeTime.QuadPart != 0 ? filetime_ns(change) : out->mtime_ns;
    } else {
        out->ctime_ns = out->mtime_ns;
    }
    return 0;
}

// The system's own converters, which touch no error state of the library:
// these functions may run on any thread. false when text has no other form.
bool wide_from_utf8(const char* text, std::wstring* wide) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (units <= 0) return false;
    wide->assign(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide->data(), units) != units) return false;
    wide->pop_back();
    return true;
}

bool utf8_from_wide(const wchar_t* text, std::string* utf8) {
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    utf8->assign(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8->data(), bytes, nullptr, nullptr) != bytes)
        return false;
    utf8->pop_back();
    return true;
}

}  // namespace

int fd_identity(int fd, file_id* out) {
    if (!valid_fd(fd)) return -1;
    return handle_identity(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), out);
}

// Attributes alone need no share the file's users deny; backup semantics let
// a directory open too.
int path_identity(const char* utf8_name, file_id* out) {
    std::wstring wide;
    if (!wide_from_utf8(utf8_name, &wide)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return -1;
    }
    SECURITY_ATTRIBUTES sa = not_inherited();
    const HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    file_id id;
    const int rc = handle_identity(file, &id);
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (rc != 0) {
        SetLastError(error);
        return -1;
    }
    *out = id;
    return 0;
}

// Opened for its attributes, as path_identity does: a device (NUL, CON) or a
// pipe says so by its type, and neither waits on such an open.
int path_is_regular(const char* utf8_name) {
    std::wstring wide;
    if (!wide_from_utf8(utf8_name, &wide)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return -1;
    }
    SECURITY_ATTRIBUTES sa = not_inherited();
    const HANDLE file = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info;
    const bool regular = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(file);
    return regular ? 1 : 0;
}

size_t env_utf8(const char* name, char* buf, size_t cap) {
    std::wstring wide_name;
    if (!wide_from_utf8(name, &wide_name)) return 0;
    const DWORD units = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);  // with the terminator
    if (units <= 1) return 0;
    std::wstring value(units, L'\0');
    if (GetEnvironmentVariableW(wide_name.c_str(), value.data(), units) != units - 1) return 0;
    std::string utf8;
    if (!utf8_from_wide(value.c_str(), &utf8) || utf8.empty() || utf8.size() + 1 > cap) return 0;
    std::memcpy(buf, utf8.c_str(), utf8.size() + 1);
    return utf8.size();
}

namespace {

// The UTF-16 form of a UTF-8 name, or null with the last error set.
wchar_t* wide_name(const char* name) {
    char16_t* wide = nullptr;
    if (utf8toawcs(name, &wide) < 0) {
        SetLastError(errstate.is_os ? static_cast<DWORD>(errstate.code) : ERROR_NO_UNICODE_TRANSLATION);
        return nullptr;
    }
    return reinterpret_cast<wchar_t*>(wide);
}

}  // namespace

int fd_create_new_utf8(const char* name, const char*) {
    wchar_t* wide = wide_name(name);
    if (wide == nullptr) return -1;
    const int fd = _wopen(wide, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    std::free(wide);
    return fd < 0 ? -1 : fd;
}

int32_t fd_write(int fd, const void* buf, uint32_t count) {
    if (!valid_fd(fd)) return -1;
    if (count > INT_MAX) count = INT_MAX;
    const int n = _write(fd, buf, count);
    return n < 0 ? -1 : n;
}

int fd_sync(int fd) {
    if (!valid_fd(fd)) return -1;
    return _commit(fd) == 0 ? 0 : -1;
}

int path_replace_utf8(const char* from, const char* to) {
    wchar_t* a = wide_name(from);
    if (a == nullptr) return -1;
    wchar_t* b = wide_name(to);
    if (b == nullptr) {
        std::free(a);
        return -1;
    }
    const BOOL ok = MoveFileExW(a, b, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    std::free(a);
    std::free(b);
    return ok ? 0 : -1;
}

int path_remove_utf8(const char* name) {
    wchar_t* wide = wide_name(name);
    if (wide == nullptr) return -1;
    const BOOL ok = DeleteFileW(wide);
    std::free(wide);
    return ok ? 0 : -1;
}

// The file must be closed before it can be renamed: the runtime opened it
// without sharing its deletion, and a rename is one.
int fd_replace_utf8(int fd, const char* from, const char* to) {
    if (!valid_fd(fd)) return -1;
    if (_commit(fd) != 0) {
        const DWORD error = GetLastError();
        _close(fd);
        SetLastError(error);
        return -1;
    }
    if (_close(fd) != 0) return -1;
    return path_replace_utf8(from, to);
}

int fd_lock_try(int fd) {
    if (!valid_fd(fd)) return -1;
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    OVERLAPPED at{};
    // Writing or not, one region locked exclusively: a second lock from anyone fails.
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at))
        return -1;
    return 0;
}

int error_busy() { return ERROR_LOCK_VIOLATION; }

// A live writer holds its file open without sharing its deletion, so the
// delete itself tells: a sharing violation is a writer still there.
int path_remove_unheld_utf8(const char* name) {
    wchar_t* wide = wide_name(name);
    if (wide == nullptr) return -1;
    int removed = -1;
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
            removed = 0;
        else if (DeleteFileW(wide))
            removed = 1;
        else if (GetLastError() == ERROR_SHARING_VIOLATION || GetLastError() == ERROR_ACCESS_DENIED)
            removed = 0;
    }
    const DWORD error = GetLastError();
    std::free(wide);
    SetLastError(error);
    return removed;
}

int dir_each_prefixed_utf8(const char* dir, const char* prefix, void (*each)(const char* name, void* context),
                           void* context) {
    std::wstring pattern;
    const std::string where = *dir == '\0' ? std::string(".\\") : std::string(dir);
    if (!wide_from_utf8((where + "*").c_str(), &pattern)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return -1;
    }
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return -1;
    const size_t n = std::strlen(prefix);
    DWORD error;
    for (;;) {
        std::string name;
        // A name with no UTF-8 form is no name this layer's callers made.
        if (utf8_from_wide(found.cFileName, &name) && name.compare(0, n, prefix) == 0) each(name.c_str(), context);
        if (!FindNextFileW(find, &found)) {
            error = GetLastError();
            break;
        }
    }
    FindClose(find);
    if (error != ERROR_NO_MORE_FILES) {
        SetLastError(error);
        return -1;
    }
    return 0;
}

int random_bytes(void* buf, size_t count) {
    auto* at = static_cast<unsigned char*>(buf);
    while (count > 0) {
        unsigned int word = 0;
        if (rand_s(&word) != 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return -1;
        }
        const size_t n = count < sizeof word ? count : sizeof word;
        std::memcpy(at, &word, n);
        at += n;
        count -= n;
    }
    return 0;
}

unsigned long process_id() { return GetCurrentProcessId(); }

}  // namespace tth::platform
