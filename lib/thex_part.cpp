// Parts of a file: the cover of a leaf range by nodes of the file's tree,
// each node's root hashed by the parallel kernels, and the fold of covers
// back into the root.
#include "thex_part.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "errors.h"
#include "platform.h"
#include "thex_parallel.h"

namespace tth {

namespace {

using thex_internal::entry_size;
using thex_internal::leaf_size;
using thex_internal::max_depth;
using thex_internal::max_length;

// Up a height at most once going away from the part's start and once
// coming back to its end.
static_assert(thex_part_max_nodes == 2 * max_depth);

uint64_t leaves_of(uint64_t size) { return size == 0 ? 1 : (size - 1) / leaf_size + 1; }

// The root's height: the smallest d with 2^d >= leaves.
uint32_t height_of(uint64_t leaves) { return static_cast<uint32_t>(std::bit_width(leaves - 1)); }

// The node over leaf (a multiple of 2^log2) as high as it goes unchanged:
// an unpaired node (the last of its height, a left child) is its parent too.
void lift(uint64_t leaves, uint32_t top, uint64_t leaf, uint32_t* log2) {
    while (*log2 < top && ((leaf >> *log2) & 1) == 0 && leaf + (uint64_t{1} << *log2) >= leaves) ++*log2;
}

// The cover of [offset, offset + length) without hashes, or false for no part.
// From each leaf p the node is the highest one that starts at p and ends by
// the part's end; a part that ends at the file's end takes nodes cut by it.
// Such a node's parent starts before p, so nothing higher lies in the part.
bool plan(uint64_t size, uint64_t offset, uint64_t length, thex_part* part) {
    if (size > max_length || offset % leaf_size != 0 || offset > size || length > size - offset) return false;
    const uint64_t end = offset + length;
    if ((end != size && length % leaf_size != 0) || (length == 0 && size != 0)) return false;
    const uint64_t leaves = leaves_of(size);
    const uint32_t top = height_of(leaves);
    const uint64_t last = end == size ? leaves : end / leaf_size;
    uint32_t count = 0;
    for (uint64_t p = offset / leaf_size; p < last;) {
        uint32_t k = p == 0 ? top : std::min(static_cast<uint32_t>(std::countr_zero(p)), top);
        if (last != leaves)
            while (p + (uint64_t{1} << k) > last) --k;
        part->cover[count].leaf = p;
        part->cover[count].log2 = k;
        std::memset(part->cover[count].hash, 0, entry_size);
        ++count;
        p = std::min(p + (uint64_t{1} << k), leaves);
    }
    part->size = size;
    part->offset = offset;
    part->length = length;
    part->count = count;
    return true;
}

// The bytes of a node of a file of size bytes.
uint64_t node_start(const thex_part_node& n) { return n.leaf * leaf_size; }
uint64_t node_bytes(const thex_part_node& n, uint64_t size) {
    return std::min((n.leaf + (uint64_t{1} << n.log2)) * leaf_size, size) - node_start(n);
}

}  // namespace

int thex_part_plan(uint64_t size, uint64_t offset, uint64_t length, thex_part* part) {
    thex_part made;
    if (!plan(size, offset, length, &made)) {
        seterror(ERR_PART, "thex_part_plan");
        return -1;
    }
    *part = made;
    return 0;
}

int thex_part_mem(const void* data, uint64_t offset, uint64_t length, uint64_t size, unsigned threads,
                  thex_part* part) {
    constexpr const char* name = "thex_part_mem";
    thex_part made;
    if (!plan(size, offset, length, &made)) {
        seterror(ERR_PART, name);
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < made.count; ++i) {
        thex_part_node& n = made.cover[i];
        uint64_t root[3];
        if (thex_internal::root_of_buffer(bytes == nullptr ? nullptr : bytes + (node_start(n) - offset),
                                          node_bytes(n, size), threads, nullptr, name, root) != 0)
            return -1;
        hash_to_bytes(root, n.hash);
    }
    *part = made;
    return 0;
}

namespace {

// The hashes of part's nodes, read from fd of size bytes, the size
// checked again after: 0, or -1 with the error state set.
int part_nodes(int fd, uint64_t size, unsigned threads, thex_job* job, const char* name, thex_part* part) {
    thex_part& made = *part;
    for (uint32_t i = 0; i < made.count; ++i) {
        thex_part_node& n = made.cover[i];
        const uint64_t bytes = node_bytes(n, size);
        const unsigned workers = thex_internal::threads_for(bytes, threads);
        uint64_t root[3];
        if (thex_internal::root_of_range(fd, node_start(n), bytes, workers,
                                         thex_internal::chunk_log2_for(bytes, workers), nullptr, job, name, root,
                                         node_start(n) + bytes == size) != 0)
            return -1;
        hash_to_bytes(root, n.hash);
    }
    // Nodes read from the file as it was and as it is make no part.
    uint64_t now;
    if (platform::fd_size(fd, &now) != 0) {
        seterror(-1, "read");
        return -1;
    }
    if (now != size) {
        seterror(ERR_CHANGED, name);
        return -1;
    }
    return 0;
}

}  // namespace

int thex_part_fd(int fd, uint64_t offset, uint64_t length, unsigned threads, thex_job* job, thex_part* part) {
    constexpr const char* name = "thex_part_fd";
    uint64_t size;
    if (platform::fd_size(fd, &size) != 0) {
        seterror(-1, "size");
        return -1;
    }
    thex_part made;
    if (!plan(size, offset, length, &made)) {
        seterror(ERR_PART, name);
        return -1;
    }
    // Windows' positional reads move the position: it is put back.
    uint64_t position = 0;
    const bool seekable = platform::fd_position(fd, &position) == 0;
    const int rc = part_nodes(fd, size, threads, job, name, &made);
    if (seekable && platform::fd_seek(fd, position) != 0 && rc == 0) {
        seterror(-1, "seek");
        return -1;
    }
    if (rc != 0) return -1;
    *part = made;
    return 0;
}

namespace {

bool same_shape(const thex_part& given, const thex_part& planned) {
    if (given.count != planned.count) return false;
    for (uint32_t i = 0; i < given.count; ++i)
        if (given.cover[i].leaf != planned.cover[i].leaf || given.cover[i].log2 != planned.cover[i].log2)
            return false;
    return true;
}

// The first thing wrong with the parts, in the order of PART_*, or
// PART_FINE. order gets their indices by offset.
thex_part_fault fault_of(const thex_part* parts, size_t count, size_t* order) {
    if (count == 0) return {PART_NONE, 0, 0};
    const uint64_t size = parts[0].size;
    for (size_t i = 0; i < count; ++i)
        if (parts[i].size != size) return {PART_SIZE, i, 0};
    for (size_t i = 0; i < count; ++i) {
        thex_part planned;
        if (parts[i].count > thex_part_max_nodes || !plan(size, parts[i].offset, parts[i].length, &planned) ||
            !same_shape(parts[i], planned))
            return {PART_BAD, i, 0};
    }
    for (size_t i = 0; i < count; ++i) order[i] = i;
    std::sort(order, order + count, [parts](size_t a, size_t b) {
        return parts[a].offset != parts[b].offset ? parts[a].offset < parts[b].offset : a < b;
    });
    uint64_t next = 0;  // the first byte no part so far covers
    for (size_t i = 0; i < count; ++i) {
        const thex_part& p = parts[order[i]];
        // Two parts of an empty file both start and end at 0.
        if (p.offset < next || (i > 0 && p.offset == parts[order[i - 1]].offset))
            return {PART_OVERLAP, order[i], p.offset};
        if (p.offset > next) return {PART_GAP, 0, next};
        next = p.offset + p.length;
    }
    if (next != size) return {PART_GAP, 0, next};
    return {PART_FINE, 0, 0};
}

// Pending nodes of the fold: left children waiting for their right sibling,
// one a height at most.
struct pending {
    uint64_t leaf[max_depth + 1];
    uint32_t log2[max_depth + 1];
    uint8_t hash[(max_depth + 1) * entry_size];
    int depth = 0;
};

}  // namespace

int thex_part_root(const thex_part* parts, size_t count, uint64_t root[3], thex_part_fault* fault) {
    constexpr const char* name = "thex_part_root";
    auto* order = static_cast<size_t*>(std::malloc((count == 0 ? 1 : count) * sizeof(size_t)));
    if (order == nullptr) {
        platform::set_last_error(platform::error_out_of_memory());
        seterror(-1, "malloc");
        return -1;
    }
    const thex_part_fault found = fault_of(parts, count, order);
    if (fault != nullptr) *fault = found;
    if (found.problem != PART_FINE) {
        std::free(order);
        seterror(ERR_PARTS, name);
        return -1;
    }

    // The covers in file order tile the leaves with nodes of the tree, so
    // merging each node with its left sibling once both are there, and
    // lifting what is unpaired, rebuilds the tree bottom up.
    const uint64_t leaves = leaves_of(parts[0].size);
    const uint32_t top = height_of(leaves);
    pending s;
    bool fits = true;
    for (size_t i = 0; i < count && fits; ++i) {
        const thex_part& p = parts[order[i]];
        for (uint32_t j = 0; j < p.count; ++j) {
            if (s.depth > max_depth) {
                fits = false;
                break;
            }
            const int at = s.depth++;
            s.leaf[at] = p.cover[j].leaf;
            s.log2[at] = p.cover[j].log2;
            std::memcpy(s.hash + at * entry_size, p.cover[j].hash, entry_size);
            lift(leaves, top, s.leaf[at], &s.log2[at]);
            while (s.depth >= 2 && s.log2[s.depth - 2] == s.log2[s.depth - 1] &&
                   ((s.leaf[s.depth - 2] >> s.log2[s.depth - 2]) & 1) == 0) {
                s.depth = thex_internal::merge_top(s.hash, s.depth);
                ++s.log2[s.depth - 1];
                lift(leaves, top, s.leaf[s.depth - 1], &s.log2[s.depth - 1]);
            }
        }
    }
    std::free(order);
    // Checked parts always end in the root alone; anything else is a fault
    // of this fold, never a root.
    if (!fits || s.depth != 1 || s.leaf[0] != 0 || s.log2[0] != top) {
        seterror(ERR_UNKNOWN, name);
        return -1;
    }
    hash_from_bytes(s.hash, root);
    return 0;
}

}  // namespace tth
