// The whole-file read: everything a handle still has, in one heap buffer.
#include <cstdlib>
#include <cstring>

#include "errors.h"
#include "platform.h"
#include "rofile.h"

namespace tth {

namespace {

// The length is reported in 32 bits and callers count it as signed.
constexpr uint64_t capacity_limit = uint64_t{1} << 31;

// The size is only a starting guess that readall's doubling corrects: its low 32 bits are kept, so
// 2^32 + 5 starts at 5 bytes. Zero becomes 8, because doubling zero would never make room.
uint32_t first_capacity(uint64_t size) {
    if (size == ROF_SIZE_UNKNOWN) return 4096;
    const auto low = static_cast<uint32_t>(size);
    return low != 0 ? low : 8;
}

}  // namespace

uint8_t* readall(rofile* handle, uint32_t* length) {
    uint32_t capacity = first_capacity(handle->size);
    auto* buf = static_cast<uint8_t*>(std::malloc(capacity));
    if (buf == nullptr) {
        seterror(-1, "malloc");
        return nullptr;
    }
    uint32_t used = 0;
    for (;;) {
        const uint8_t* block;
        uint32_t n;
        const int r = rofread(handle, &block, &n);
        if (r < 0) {
            std::free(buf);
            return nullptr;
        }
        if (r == 0) {
            *length = used;
            return buf;
        }
        // One doubling may not be enough: 8 bytes facing a first block of 8192 double ten times.
        // used never exceeds capacity, so the subtraction cannot wrap.
        while (n > capacity - used) {
            const uint64_t doubled = uint64_t{capacity} * 2;
            if (doubled >= capacity_limit) {
                platform::set_last_error(platform::error_out_of_memory());
                seterror(-1, "realloc");
                std::free(buf);
                return nullptr;
            }
            // A failed realloc leaves the old buffer allocated, so buf keeps its pointer until the
            // call has succeeded.
            auto* grown = static_cast<uint8_t*>(std::realloc(buf, static_cast<size_t>(doubled)));
            if (grown == nullptr) {
                seterror(-1, "realloc");
                std::free(buf);
                return nullptr;
            }
            buf = grown;
            capacity = static_cast<uint32_t>(doubled);
        }
        // The block is valid only until the next rofread, hence the copy.
        std::memcpy(buf + used, block, n);
        used += n;
    }
}

}  // namespace tth
