// The Tiger tree hash (TTH) root of a read-only file: THEX over Tiger with
// 1024-byte leaves (leaf = Tiger(0x00, leaf), node = Tiger(0x01, left, right),
// an unpaired node carried up unchanged), computed in one pass in constant
// memory: no heap, a 42-entry stack in the frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "api.h"
#include "rofile.h"

namespace tth {

// Reads what the handle has left (leaving it at its end, open) and writes the
// root to result. Returns 0, or -1 with result untouched:
// - ERR_BLOCKSIZE "thex_tiger_root" before any read when the block size is 0
//   or not a multiple of 1024;
// - the read's own error state when a read fails;
// - ERR_UNKNOWN "thex_tiger_root" on reaching 2^42 leaves (4 PiB), past the stack.
TTHKIT_API int thex_tiger_root(rofile* handle, uint64_t result[3]);

// A job another thread may watch and stop while a root is computed: done counts
// the bytes hashed so far, advanced as each chunk or block is finished (relaxed
// loads suffice for a display); a nonzero stop makes the computation give up
// before its next chunk with -1, ERR_UNKNOWN and the function's name as
// context. Zero both before the call.
struct thex_job {
    std::atomic<uint64_t> done;
    std::atomic<int> stop;
};

// The roots below hash chunks of 2^k leaves (about 1 MiB; smaller when there
// are few) on up to threads threads, the calling one among them: 0 means every
// processor the process may run on; inputs under 128 KiB use one whatever is asked, larger
// ones two or one per 256 KiB at most (a thread costs tens of microseconds to
// start), and there are never more threads than chunks. A thread that cannot
// be started leaves its share to the others; that is never a failure. The
// roots equal thex_tiger_root's over the same bytes.

// The root of length bytes at data, read in place (no copy, any length the
// address space holds; data may be null when length is 0). 0, or -1 with
// result untouched: ERR_UNKNOWN "thex_tiger_root_mem" past 2^42 leaves.
TTHKIT_API int thex_tiger_root_mem(const void* data, uint64_t length, unsigned threads,
                                   uint64_t result[3]);

// The root of the file name, or of what fd delivers from where it stands; fd
// stays open. A regular file is read with positional reads into a buffer per
// thread (no mapping), from the position to the size found at the start; on
// success fd is left at the end, as a sequential reader leaves it. Anything
// else (pipes, devices, a regular file with nothing left by its size, such
// as those of /proc) is read by one thread in sequence, as rofopen_fd does.
// job may be null. 0, or -1 with result untouched:
// - OS errors: "open" (thex_tiger_root_file only), "fdmode", "malloc", "read",
//   "seek";
// - ERR_CHANGED with the function's name when the file changed size while
//   it was hashed: a read met the end early, a byte lay past the end, or the
//   size differs after;
// - ERR_UNKNOWN with the function's name when stopped, or past 2^42 leaves.
// Threads never touch the error state: after all have stopped, the calling
// thread records the failure of the earliest chunk in file order; a stop is
// reported only when no chunk failed.
TTHKIT_API int thex_tiger_root_file(const char* name, unsigned threads, thex_job* job,
                                    uint64_t result[3]);
TTHKIT_API int thex_tiger_root_fd(int fd, unsigned threads, thex_job* job, uint64_t result[3]);

// The tree's level of blocksize-byte subtrees (blocksize a power-of-two
// multiple of 1024) over what the handle has left: *count = ceil(size /
// blocksize) hashes, 1 for an empty input, each the root of its blocksize
// bytes, as 24-byte byte sequences in one malloc'd array (free it) at *level.
// Folded in order like leaves they give the root, which is written to root.
// 0, or -1 with the outputs untouched: ERR_BLOCKSIZE "thex_tiger_level" before
// any read for a bad blocksize or handle block size (0 or no multiple of
// 1024), "malloc", the read's own error, ERR_UNKNOWN "thex_tiger_level" past
// 2^42 leaves.
TTHKIT_API int thex_tiger_level(rofile* handle, uint32_t blocksize, uint8_t** level,
                                uint64_t* count, uint64_t root[3]);

}  // namespace tth
