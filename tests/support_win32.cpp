// The Windows side of the test fixtures: the runtime library's descriptors
// and the Win32 calls the fixtures need.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "support.h"

namespace test_support {

page_end::page_end() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    // Protection works by the page, so the page size is the right unit here, not the allocation
    // granularity that map_alignment returns.
    page = info.dwPageSize;
    void* p = VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) return;
    base = static_cast<char*>(p);
    DWORD old;
    if (!VirtualProtect(base + page, page, PAGE_NOACCESS, &old)) {
        // MEM_RELEASE demands a size of 0 and the address VirtualAlloc returned; it frees both
        // pages together. Setting base to null afterwards keeps the destructor from freeing them
        // again.
        VirtualFree(base, 0, MEM_RELEASE);
        base = nullptr;
    }
}

page_end::~page_end() {
    if (base != nullptr) VirtualFree(base, 0, MEM_RELEASE);
}

uint32_t map_alignment() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    // Offsets of mapped views must be multiples of the allocation granularity, which is commonly
    // larger than a page.
    return info.dwAllocationGranularity;
}

int open_read(const std::string& path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

int open_read_text(const std::string& path) { return _open(path.c_str(), _O_RDONLY | _O_TEXT | _O_NOINHERIT); }

int open_write(const std::string& path) { return _open(path.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT); }

int close_fd(int fd) { return _close(fd); }

long read_fd(int fd, void* buf, size_t n) { return _read(fd, buf, static_cast<unsigned>(n)); }

long write_fd(int fd, const void* buf, size_t n) { return _write(fd, buf, static_cast<unsigned>(n)); }

int64_t seek_fd(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

bool fd_is_open(int fd) { return _get_osfhandle(fd) != -1; }

bool handle_inherited(intptr_t handle) {
    DWORD flags = 0;
    // A handle the system does not know makes the query fail and counts as not inherited.
    return GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool fd_inherited(int fd) { return handle_inherited(_get_osfhandle(fd)); }

// _dup2 returns 0 for success, not the new descriptor as the POSIX call does.
bool dup_onto(int from, int to) { return _dup2(from, to) == 0; }

bool make_pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) == 0; }

int open_unreadable(const std::string& dir) {
    // The descriptor has write access alone, so the open succeeds and a later read is what fails.
    // The file stays in dir under the name "unreadable".
    return _open((dir + "\\unreadable").c_str(), _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool make_sparse_file(const std::string& path, uint64_t size) {
    // CREATE_NEW fails when the path exists, so the size is never set on someone's old data.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Without the sparse flag the holes take disk space, but read the same.
    DWORD unused;
    DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile puts the end where the file pointer stands, so the pointer has to be moved
    // first.
    const bool sized = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    // CloseHandle comes first so that the handle is closed even if setting the size failed.
    return CloseHandle(file) && sized;
}

bool shrink_file(const std::string& path, uint64_t size) {
    // The share flags let this open succeed beside handles that others hold for reading or
    // writing, provided those share write access in turn.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    bool cut = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    LARGE_INTEGER now;
    // The size is read back, so true means that the file really has exactly size bytes now.
    cut = cut && GetFileSizeEx(file, &now) && static_cast<uint64_t>(now.QuadPart) == size;
    CloseHandle(file);
    return cut;
}

const bool mapped_files_can_shrink = false;

std::string system_utf8(const std::u16string& wide) {
    // WideCharToMultiByte treats a count of 0 as an error, so the empty string would otherwise
    // come back as the failure text.
    if (wide.empty()) return "";
    const auto* units = reinterpret_cast<const wchar_t*>(wide.data());
    const int count = static_cast<int>(wide.size());
    // With no output buffer the call returns the number of bytes needed. The count is explicit, so
    // no terminator is included, and the flag makes a lone surrogate fail instead of being
    // replaced.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units, count, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return "WideCharToMultiByte failed";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units, count, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace test_support
