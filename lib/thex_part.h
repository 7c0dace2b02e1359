// A file hashed in parts, anywhere, in any order, and the parts folded into
// its root. A part is a byte range [offset, offset + length) of a file of
// size bytes, on leaf bounds: offset and length multiples of 1024, except
// that the part ending at the file's end may have any length. It is the set
// of nodes of the file's own tree that it covers: its cover, each node the
// highest one whose leaves all lie in the part, in file order. A node sits
// at a height (log2) and covers 2^log2 leaves from a multiple of 2^log2, or
// fewer when the file ends first: in this tree an unpaired node is carried
// up unchanged, so the node over a file's last leaves is the root of those
// leaves alone. The cover depends on the file's size, not only on the part,
// which is why a part says the size and a fold refuses parts of two.
// A cover has at most thex_part_max_nodes nodes (two a height).
//
// The functions return 0, or -1 with the error state set and their outputs
// untouched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api.h"
#include "thex.h"

namespace tth {

constexpr int thex_part_max_nodes = 84;

struct thex_part_node {
    uint64_t leaf;     // the first leaf (byte leaf * 1024)
    uint32_t log2;     // the height: 2^log2 leaves, fewer at the file's end
    uint8_t hash[24];  // the root of its leaves, digest bytes
};

// A plain struct the caller owns (about 3 KiB; no allocation behind it).
struct thex_part {
    uint64_t size;    // the file's
    uint64_t offset;  // the part's first byte
    uint64_t length;  // its bytes
    uint32_t count;   // nodes in cover: 1 .. thex_part_max_nodes
    thex_part_node cover[thex_part_max_nodes];
};

// The shape of the part [offset, offset + length) of a file of size bytes:
// size, offset, length, count and each node's leaf and log2 set, hashes
// zeroed. -1 with ERR_PART "thex_part_plan" for an offset or a length not a
// multiple of 1024 (a length may be any only when the part ends at size), a
// part past size, an empty part of a non-empty file, and a size past 2^42
// leaves.
TTHKIT_API int thex_part_plan(uint64_t size, uint64_t offset, uint64_t length, thex_part* part);

// The part [offset, offset + length) of a file of size bytes, from its length
// bytes at data (read in place on up to threads threads, as
// thex_tiger_root_mem reads; data may be null when length is 0). Errors as
// thex_part_plan's, with "thex_part_mem" as context.
TTHKIT_API int thex_part_mem(const void* data, uint64_t offset, uint64_t length, uint64_t size, unsigned threads,
                             thex_part* part);

// The part [offset, offset + length) of the regular file fd, whose size is
// taken at the start: read in pieces with positional reads on up to threads
// threads, never whole, as thex_tiger_root_fd reads (job may be null). fd's
// position is left alone. -1 for:
// - ERR_PART "thex_part_fd" as thex_part_plan says, against that size;
// - an OS error "fdmode" when fd is no regular file with a size, "read",
//   "malloc", "seek" (the position could not be put back);
// - ERR_CHANGED "thex_part_fd" when the file changed size while it was read;
// - ERR_UNKNOWN "thex_part_fd" when job stopped it.
TTHKIT_API int thex_part_fd(int fd, uint64_t offset, uint64_t length, unsigned threads, thex_job* job,
                            thex_part* part);

// What a fold found wrong, when it refuses the parts.
enum : int32_t {
    PART_FINE = 0,
    PART_NONE = 1,     // no parts at all
    PART_SIZE = 2,     // parts[index] is of a file of another size than parts[0]
    PART_BAD = 3,      // parts[index] is no part thex_part_plan makes (range, count or nodes)
    PART_GAP = 4,      // bytes from offset lie in no part (at the end: the file is not all there)
    PART_OVERLAP = 5,  // parts[index] starts at offset, inside the part before it
};

struct thex_part_fault {
    int32_t problem;  // PART_*
    size_t index;     // the part it is about (PART_SIZE, PART_BAD, PART_OVERLAP)
    uint64_t offset;  // the byte it is about (PART_GAP, PART_OVERLAP)
};

// The root of the file the count parts (in any order) make up: the root
// thex_tiger_root gives for its bytes. -1 with root untouched, and *fault
// (may be null) said, with ERR_PARTS "thex_part_root" when the parts are
// none, of files of different sizes, not what thex_part_plan makes, leave a
// gap (or the end out) or overlap; an OS error "malloc".
TTHKIT_API int thex_part_root(const thex_part* parts, size_t count, uint64_t root[3], thex_part_fault* fault);

}  // namespace tth
