/*
 * Routes reads and closes to the backend that the handle's kind selects, and holds the memory
 * backend itself. rofopen_mem copies the caller's bytes, so the caller may release them at once;
 * rofread then hands out pointers into that copy, moving pos forward and left down until nothing
 * remains. rofclose frees the handle along with what it holds, so the pointer is dead afterwards.
 */
#include "rofile.h"

#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "rofile_backend.h"

namespace tth {

namespace {

// A multiple of 1024, which thex_tiger_root demands of a handle's block size.
constexpr uint32_t mem_blocksize = 8192;

int mem_read(rofile* handle, const uint8_t** block, uint32_t* length) {
    rof_mem_state& m = handle->mem;
    if (m.left == 0) return 0;
    // With 20000 bytes in the copy, the blocks are 8192, 8192 and 3616.
    const uint32_t n = m.left < handle->blocksize ? m.left : handle->blocksize;
    *block = m.pos;
    *length = n;
    m.pos += n;
    m.left -= n;
    return 1;
}

}  // namespace

rofile* rofopen_mem(const void* data, uint32_t length) {
    auto* handle = static_cast<rofile*>(std::malloc(sizeof(rofile)));
    if (handle == nullptr) {
        seterror(-1, "malloc");
        return nullptr;
    }
    handle->kind = ROF_MEM;
    handle->blocksize = mem_blocksize;
    handle->size = length;
    // malloc(0) may answer null; one spare byte makes an empty copy succeed.
    auto* copy = static_cast<uint8_t*>(std::malloc(length == 0 ? 1 : length));
    if (copy == nullptr) {
        seterror(-1, "malloc");
        std::free(handle);
        return nullptr;
    }
    // memcpy must not get a null data pointer, even for zero bytes.
    if (length != 0) std::memcpy(copy, data, length);
    handle->mem.data = copy;
    handle->mem.pos = copy;
    handle->mem.left = length;
    return handle;
}

int rofread(rofile* handle, const uint8_t** block, uint32_t* length) {
    switch (handle->kind) {
        case ROF_MEM: return mem_read(handle, block, length);
        case ROF_MMAP: return mmap_read(handle, block, length);
        case ROF_SYSFILE: return sysfile_read(handle, block, length);
        default: return -1;
    }
}

void rofinfo(const rofile* handle, uint32_t* blocksize, uint64_t* size) {
    *blocksize = handle->blocksize;
    *size = handle->size;
}

void rofclose(rofile* handle) {
    switch (handle->kind) {
        case ROF_MEM:
            // Freed through data, since pos has moved on with the reads.
            std::free(handle->mem.data);
            std::free(handle);
            break;
        case ROF_MMAP: mmap_close(handle); break;
        case ROF_SYSFILE: sysfile_close(handle); break;
        default: break;
    }
}

}  // namespace tth
