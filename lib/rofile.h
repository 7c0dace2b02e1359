// Read-only file handles: one way to read a source from start to end, block by
// block, whatever it is: a private copy of memory (ROF_MEM), a file descriptor
// (ROF_SYSFILE) or windows of a memory-mapped file (ROF_MMAP). A block is a
// pointer into storage the handle holds; no read copies into caller memory or
// allocates. Every block but the last is exactly blocksize bytes.
#pragma once

#include <cstdint>

#include "api.h"

namespace tth {

enum : int32_t { ROF_MEM = 0, ROF_MMAP = 1, ROF_SYSFILE = 2 };

constexpr uint64_t ROF_SIZE_UNKNOWN = ~uint64_t{0};

struct rof_mem_state {
    uint8_t* data;       // the handle's own copy
    const uint8_t* pos;  // first byte not yet handed out
    uint32_t left;
};

struct rof_mmap_state {
    intptr_t file;        // platform file handle
    intptr_t mapping;     // platform mapping handle; 0 for an empty file
    const uint8_t* view;  // window of the last read, or null
    uint32_t viewlen;     // its length, for unmapping
    uint64_t offset;      // where the next window begins; a multiple of blocksize
    uint64_t left;        // offset + left == size
};

struct rof_sysfile_state {
    int fd;
    int closefd;  // rofclose closes fd (handles from rofopen_sysfile)
    int oldmode;  // mode to give back to a borrowed descriptor
    int eof;      // set by the read that met the end; later reads return 0
    uint8_t* buf;  // blocksize bytes, reused for every block
};

struct rofile {
    int32_t kind;
    uint32_t blocksize;  // fixed at open
    uint64_t size;       // ROF_SIZE_UNKNOWN when undetermined (descriptors only)
    union {
        rof_mem_state mem;
        rof_mmap_state map;
        rof_sysfile_state sys;
    };
};

// A handle over a copy of length bytes (8192-byte blocks); null with "malloc".
TTHKIT_API rofile* rofopen_mem(const void* data, uint32_t length);

// A handle that owns a descriptor opened on name (8192-byte blocks); size is
// the file's (undetermined for anything but a regular file). Null with
// "open", "fdmode" or "malloc".
TTHKIT_API rofile* rofopen_sysfile(const char* name);

// rofopen_sysfile for a name in UTF-8, opened through its UTF-16 form on
// Windows (platform::fd_open_read_utf8); the same errors.
TTHKIT_API rofile* rofopen_sysfile_utf8(const char* name);

// A handle over a descriptor the caller keeps, read from where it stands; size
// undetermined; rofclose leaves fd open, in its former mode. Null with
// "fdmode" (fd is no open descriptor; nothing allocated) or "malloc".
TTHKIT_API rofile* rofopen_fd(int fd);

// A handle that maps one window of blocksize (16 MiB less a remainder of the
// mapping alignment) at a time; an empty file gets no mapping. Null with
// "malloc", "CreateFile", "GetFileSizeEx" or "CreateFileMapping".
TTHKIT_API rofile* rofopen_mmap(const char* name);

// 1: *block and *length (1..blocksize) hold the next block, valid until the
// next rofread or rofclose. 0: the end, now and on every later call. -1: the
// error state says why ("read"; "MapViewOfFile", also when the file shrank
// below the window since the open, ENODATA on POSIX; "GetFileSizeEx"); an
// unknown kind gives -1 with the state untouched.
TTHKIT_API int rofread(rofile* handle, const uint8_t** block, uint32_t* length);

TTHKIT_API void rofinfo(const rofile* handle, uint32_t* blocksize, uint64_t* size);

// Releases everything the handle holds, then the handle (never null).
TTHKIT_API void rofclose(rofile* handle);

// Reads everything the handle has left into one malloc'd buffer (free() it)
// and stores its length; the handle is not closed. Null on failure: "malloc",
// "realloc" (also when the buffer would reach 2^31 bytes) or the read's error.
TTHKIT_API uint8_t* readall(rofile* handle, uint32_t* length);

}  // namespace tth
