// The mapped backend: one read-only window of at most blocksize bytes mapped
// per read, the previous one unmapped first; the block is the window itself.
#include <cstdlib>

#include "errors.h"
#include "platform.h"
#include "rofile_backend.h"

namespace tth {

namespace {

constexpr uint32_t max_window = 16777216;

}  // namespace

rofile* rofopen_mmap(const char* name) {
    auto* handle = static_cast<rofile*>(std::malloc(sizeof(rofile)));
    if (handle == nullptr) {
        seterror(-1, "malloc");
        return nullptr;
    }
    handle->kind = ROF_MMAP;
    handle->blocksize = max_window - max_window % platform::map_granularity();
    rof_mmap_state& m = handle->map;
    m.file = platform::file_open_read(name);
    if (m.file == -1) {
        seterror(-1, "CreateFile");
        std::free(handle);
        return nullptr;
    }
    uint64_t size;
    if (platform::file_size(m.file, &size) != 0) {
        seterror(-1, "GetFileSizeEx");
        platform::file_close(m.file);
        std::free(handle);
        return nullptr;
    }
    handle->size = size;
    m.left = size;
    m.offset = 0;
    m.view = nullptr;
    m.viewlen = 0;
    m.mapping = 0;
    if (size == 0) return handle;  // nothing to map
    m.mapping = platform::mapping_create(m.file);
    if (m.mapping == 0) {
        seterror(-1, "CreateFileMapping");
        platform::file_close(m.file);
        std::free(handle);
        return nullptr;
    }
    return handle;
}

int mmap_read(rofile* handle, const uint8_t** block, uint32_t* length) {
    rof_mmap_state& m = handle->map;
    if (m.left == 0) return 0;
    if (m.view != nullptr) {
        platform::unmap_view(m.view, m.viewlen);
        m.view = nullptr;
    }
    const uint32_t n = m.left < handle->blocksize ? static_cast<uint32_t>(m.left) : handle->blocksize;
    // A file that shrank since the open would kill the process with SIGBUS
    // when the lost pages are touched: refuse a window it no longer holds.
    uint64_t now;
    if (platform::file_size(m.file, &now) != 0) {
        seterror(-1, "GetFileSizeEx");
        return -1;
    }
    if (now < m.offset + n) {
        platform::set_last_error(platform::error_range_gone());
        seterror(-1, "MapViewOfFile");
        return -1;
    }
    const void* view = platform::map_view(m.mapping, m.offset, n);
    if (view == nullptr) {
        seterror(-1, "MapViewOfFile");
        return -1;
    }
    m.view = static_cast<const uint8_t*>(view);
    m.viewlen = n;
    *block = m.view;
    *length = n;
    m.offset += n;
    m.left -= n;
    return 1;
}

void mmap_close(rofile* handle) {
    rof_mmap_state& m = handle->map;
    if (m.view != nullptr) platform::unmap_view(m.view, m.viewlen);
    if (m.mapping != 0) platform::mapping_close(m.mapping);
    platform::file_close(m.file);
    std::free(handle);
}

}  // namespace tth
