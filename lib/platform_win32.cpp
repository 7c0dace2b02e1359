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
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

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

bool address_space_room(uint64_t bytes) {
    // In pieces: a 32-bit space has room enough in its holes between
    // thread stacks that one block of it all would not find.
    constexpr uint64_t piece = sizeof(void*) >= 8 ? uint64_t{64} << 20 : uint64_t{4} << 20;
    std::vector<void*> held;
    uint64_t left = bytes;
    while (left != 0) {
        const auto n = static_cast<SIZE_T>(std::min(left, piece));
        void* p = VirtualAlloc(nullptr, n, MEM_RESERVE, PAGE_NOACCESS);
        if (p == nullptr) break;
        try {
            held.push_back(p);
        } catch (const std::bad_alloc&) {
            VirtualFree(p, 0, MEM_RELEASE);
            break;
        }
        left -= n;
    }
    for (void* p : held) VirtualFree(p, 0, MEM_RELEASE);
    return left == 0;
}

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

// _fstat64 says no drive for a descriptor.
int fd_device(int, uint64_t*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

namespace {

// The devices these calls are given: a drive's number (path_device: 0 is
// A:), a volume's serial number (a file_id's), or a physical drive that
// device_disk named, marked above any 32-bit serial. A serial below 26
// reads as a drive: at worst a volume's reads go with another's.
constexpr uint64_t disk_mark = uint64_t{1} << 40;
constexpr uint64_t drives = 26;

bool is_disk_value(uint64_t device) { return device >= disk_mark && device < disk_mark + 0x10000; }

// Asking a volume with no medium (a card reader, a CD drive) must not stop
// the process for a dialog.
class quiet_errors {
public:
    quiet_errors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
    ~quiet_errors() { SetThreadErrorMode(old_, nullptr); }
    quiet_errors(const quiet_errors&) = delete;
    quiet_errors& operator=(const quiet_errors&) = delete;

private:
    DWORD old_ = 0;
};

// The volume whose serial number is serial, among the system's volumes: its
// GUID name without the closing backslash (the form that opens the volume
// itself), or false.
bool volume_of_serial(DWORD serial, std::wstring* name) {
    wchar_t volume[MAX_PATH];
    const HANDLE find = FindFirstVolumeW(volume, MAX_PATH);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    do {
        DWORD number = 0;
        if (GetVolumeInformationW(volume, nullptr, 0, &number, nullptr, nullptr, nullptr, 0) && number == serial) {
            *name = volume;
            if (!name->empty() && name->back() == L'\\') name->pop_back();
            found = true;
        }
    } while (!found && FindNextVolumeW(find, volume, MAX_PATH));
    FindVolumeClose(find);
    if (!found) SetLastError(ERROR_NOT_SUPPORTED);
    return found;
}

// A handle on the drive, volume or physical drive device names, opened for
// no access: enough to ask storage and volume questions, and needs no
// administrator. INVALID_HANDLE_VALUE when there is none.
HANDLE open_device(uint64_t device) {
    const quiet_errors quiet;
    std::wstring name;
    if (is_disk_value(device)) {
        name = L"\\\\.\\PhysicalDrive" + std::to_wstring(device - disk_mark);
    } else if (device < drives) {
        name = L"\\\\.\\A:";
        name[4] = static_cast<wchar_t>(L'A' + device);
    } else if (device > 0xFFFFFFFFu || !volume_of_serial(static_cast<DWORD>(device), &name)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

}  // namespace

// The seek penalty the storage stack reports for the device's disk (a
// volume forwards the question to its disk). 0 when it cannot be asked:
// before Windows 8, through drivers that do not know (Wine), on volumes that
// span disks.
int device_rotational(uint64_t device) {
    const DWORD saved = GetLastError();
    const HANDLE handle = open_device(device);
    int seeks = 0;
    if (handle != INVALID_HANDLE_VALUE) {
        STORAGE_PROPERTY_QUERY query{};
        query.PropertyId = StorageDeviceSeekPenaltyProperty;
        query.QueryType = PropertyStandardQuery;
        DEVICE_SEEK_PENALTY_DESCRIPTOR answer{};
        DWORD got = 0;
        if (DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &answer, sizeof answer, &got,
                            nullptr) &&
            got >= sizeof answer && answer.IncursSeekPenalty)
            seeks = 1;
        CloseHandle(handle);
    }
    SetLastError(saved);
    return seeks;
}

// The volume's extents name its disks: one disk (in one or several
// extents) is the answer, several are none. Wine answers no such question.
int device_disk(uint64_t device, uint64_t* disk) {
    if (is_disk_value(device)) {
        *disk = device;
        return 0;
    }
    const HANDLE handle = open_device(device);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    constexpr DWORD most = 8;
    union {
        VOLUME_DISK_EXTENTS volume;
        unsigned char bytes[sizeof(VOLUME_DISK_EXTENTS) + (most - 1) * sizeof(DISK_EXTENT)];
    } extents;
    std::memset(&extents, 0, sizeof extents);
    DWORD got = 0;
    const BOOL asked = DeviceIoControl(handle, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents,
                                       sizeof extents, &got, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!asked) {
        // More extents than room for: a volume over many disks.
        SetLastError(error == ERROR_MORE_DATA ? ERROR_NOT_SUPPORTED : error);
        return -1;
    }
    const DWORD n = extents.volume.NumberOfDiskExtents;
    if (n == 0 || n > most || got < offsetof(VOLUME_DISK_EXTENTS, Extents) + n * sizeof(DISK_EXTENT)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    DWORD first = 0;
    for (DWORD i = 0; i < n; ++i) {
        DISK_EXTENT extent;
        std::memcpy(&extent, extents.bytes + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT),
                    sizeof extent);
        if (i == 0) first = extent.DiskNumber;
        if (extent.DiskNumber != first) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return -1;
        }
    }
    *disk = disk_mark | first;
    return 0;
}

// The first extent's cluster on the volume, in bytes. A file held in its
// MFT record (small ones) or empty has none (ERROR_HANDLE_EOF); a first
// extent of LCN -1 is a hole or compressed. Cluster 0 holds the volume's
// boot sector, never a file's bytes: Wine names it for every file.
int fd_disk_place(int fd, uint64_t* place) {
    if (!valid_fd(fd)) return -1;
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (GetFileType(file) != FILE_TYPE_DISK) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    STARTING_VCN_INPUT_BUFFER from{};
    from.StartingVcn.QuadPart = 0;
    RETRIEVAL_POINTERS_BUFFER map{};  // room for the first extent alone
    DWORD got = 0;
    if (!DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, &from, sizeof from, &map, sizeof map, &got, nullptr) &&
        GetLastError() != ERROR_MORE_DATA)
        return -1;
    if (map.ExtentCount == 0 || map.Extents[0].Lcn.QuadPart <= 0 ||
        map.Extents[0].NextVcn.QuadPart <= map.StartingVcn.QuadPart) {
        SetLastError(ERROR_HANDLE_EOF);
        return -1;
    }
    // The cluster size is the volume's: its root, from the file's name
    // through the volume's GUID ("\\?\Volume{...}\").
    wchar_t name[MAX_PATH + 64];
    const DWORD length = GetFinalPathNameByHandleW(file, name, MAX_PATH + 64, VOLUME_NAME_GUID);
    std::wstring root;
    if (length > 0 && length < MAX_PATH + 64) {
        root.assign(name, length);
        const size_t slash = root.find(L'\\', 4);
        root.resize(slash == std::wstring::npos ? 0 : slash + 1);
    }
    DWORD sectors = 0;
    DWORD bytes = 0;
    DWORD free_clusters = 0;
    DWORD clusters = 0;
    if (root.empty() || !GetDiskFreeSpaceW(root.c_str(), &sectors, &bytes, &free_clusters, &clusters)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    *place = static_cast<uint64_t>(map.Extents[0].Lcn.QuadPart) * sectors * bytes;
    return 0;
}

// RAM disks are drivers of their own that say nothing of it.
int fd_in_memory(int fd) { return valid_fd(fd) ? 0 : -1; }

// Windows takes advice on a whole file when it opens it
// (FILE_FLAG_SEQUENTIAL_SCAN), not on an open one, and has no call that reads
// ahead or drops a file's cached range: the descriptor is checked alone.
int fd_advise_sequential(int fd) { return valid_fd(fd) ? 0 : -1; }
int fd_advise_willneed(int fd, uint64_t, uint64_t) { return valid_fd(fd) ? 0 : -1; }
int fd_advise_dontneed(int fd, uint64_t, uint64_t) { return valid_fd(fd) ? 0 : -1; }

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
    out->links = info.nNumberOfLinks;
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

namespace {

// Attributes alone need no share the file's users deny; backup semantics let
// a directory open too, and neither a device (NUL, CON) nor a pipe waits on
// such an open. The handle, or INVALID_HANDLE_VALUE.
HANDLE open_attributes(const char* utf8_name) {
    std::wstring wide;
    if (!wide_from_utf8(utf8_name, &wide)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES sa = not_inherited();
    return CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &sa, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

int path_identity(const char* utf8_name, file_id* out) {
    const HANDLE file = open_attributes(utf8_name);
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

// A device or a pipe says so by its type.
int path_is_regular(const char* utf8_name) {
    const HANDLE file = open_attributes(utf8_name);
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

int fd_open_existing_rw_utf8(const char* name) {
    wchar_t* wide = wide_name(name);
    if (wide == nullptr) return -1;
    const int fd = _wopen(wide, _O_RDWR | _O_BINARY | _O_NOINHERIT);
    std::free(wide);
    return fd < 0 ? -1 : fd;
}

int32_t fd_pwrite(int fd, const void* buf, uint32_t count, uint64_t offset) {
    if (!valid_fd(fd)) return -1;
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (GetFileType(file) != FILE_TYPE_DISK) {
        SetLastError(ERROR_SEEK_ON_DEVICE);
        return -1;
    }
    if (count > INT32_MAX) count = INT32_MAX;
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD put = 0;
    if (!WriteFile(file, buf, count, &put, &at)) return -1;
    return static_cast<int32_t>(put);
}

int fd_set_mtime(int fd, int64_t mtime_ns) {
    if (!valid_fd(fd)) return -1;
    constexpr int64_t from_1601 = 116444736000000000;  // 1970 in 100 ns units
    // Floor division, as FILETIME counts whole 100 ns units.
    int64_t units = mtime_ns / 100;
    if (mtime_ns % 100 < 0) --units;
    units += from_1601;
    if (units < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(units));
    t.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(units) >> 32);
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    return SetFileTime(file, nullptr, nullptr, &t) ? 0 : -1;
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
