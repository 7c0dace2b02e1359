#include "utf8.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errors.h"
#include "platform.h"

namespace tth {

namespace {

// Every count is returned as an int; a text that would count past INT_MAX
// fails instead of wrapping into a negative (or -1) result.
constexpr uint32_t max_count = INT_MAX;

int fail(int code, const char* context) {
    seterror(code, context);
    return -1;
}

int fail_os(int os_code, const char* context) {
    platform::set_last_error(os_code);
    seterror(-1, context);
    return -1;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

int utf8towcs(char16_t* dst, const char* src, uint32_t capacity) {
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    uint32_t n = 0;
    // Every failure leaves the units converted so far, terminated; n < capacity
    // holds wherever it stores.
    auto refuse = [&](int code) {
        if (dst != nullptr) dst[n] = 0;
        return fail(code, "utf8towcs");
    };
    while (*p != 0) {
        if (dst != nullptr && n >= capacity) break;  // cut short, not an error

        const unsigned lead = *p;
        int length;
        uint32_t value, smallest;
        if (lead < 0x80) {
            length = 1, value = lead, smallest = 0;
        } else if (lead < 0xC0) {
            return refuse(ERR_UTF8);
        } else if (lead < 0xE0) {
            length = 2, value = lead & 0x1F, smallest = 0x80;
        } else if (lead < 0xF0) {
            length = 3, value = lead & 0x0F, smallest = 0x800;
        } else if (lead < 0xF8) {
            length = 4, value = lead & 0x07, smallest = 0x10000;
        } else {
            return refuse(ERR_UTF8);
        }
        // Each continuation byte is looked at only after the one before it
        // passed, so a text ending inside a sequence stops at its terminator.
        for (int i = 1; i < length; ++i) {
            if (i == 3 && dst != nullptr && n + 1 >= capacity) return refuse(ERR_UTF8);  // no room for the pair
            if (!is_continuation(p[i])) return refuse(ERR_UTF8);
            value = value << 6 | (p[i] & 0x3F);
        }
        if (value < smallest) return refuse(ERR_OVERLONG);
        // Above U+10FFFF the surrogate arithmetic would store corrupt units.
        if (value > 0x10FFFF) return refuse(ERR_UTF8);
        // A three-byte surrogate is no character: let through, ED A0 80 ED B0 80
        // would be a second spelling of U+10000.
        if (value >= 0xD800 && value <= 0xDFFF) return refuse(ERR_UTF8);

        const uint32_t units = length == 4 ? 2 : 1;
        if (n > max_count - units) {
            if (dst != nullptr) dst[n] = 0;
            return fail_os(platform::error_overflow(), "utf8towcs");
        }
        if (dst != nullptr) {
            if (units == 1) {
                dst[n] = static_cast<char16_t>(value);
            } else {
                dst[n] = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
                dst[n + 1] = static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
            }
        }
        n += units;
        p += length;
    }
    if (dst != nullptr && n < capacity) dst[n] = 0;
    return static_cast<int>(n);
}

int wcstoutf8(char* dst, const char16_t* src, uint32_t capacity) {
    const char16_t* w = src;
    uint32_t k = 0;
    auto refuse = [&](int code) {
        if (dst != nullptr) dst[k] = 0;
        return fail(code, "wcstoutf8");
    };
    while (*w != 0) {
        if (dst != nullptr && k >= capacity) break;

        const uint32_t u = *w;
        unsigned char bytes[4];
        uint32_t length;
        if (u < 0x80) {
            bytes[0] = static_cast<unsigned char>(u);
            length = 1;
        } else if (u < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 + (u >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 + (u & 0x3F));
            length = 2;
        } else if (u < 0xD800 || u > 0xDFFF) {
            bytes[0] = static_cast<unsigned char>(0xE0 + (u >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 + ((u >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 + (u & 0x3F));
            length = 3;
        } else {
            // A low unit first is refused without looking further; a high unit
            // needs a low partner, and meets the terminator at the very end.
            if (u > 0xDBFF) return refuse(ERR_UNICODE);
            const uint32_t low = w[1];
            if (low < 0xDC00 || low > 0xDFFF) return refuse(ERR_UNICODE);
            ++w;
            const uint32_t value = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            bytes[0] = static_cast<unsigned char>(0xF0 + (value >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 + ((value >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 + ((value >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 + (value & 0x3F));
            length = 4;
        }
        if (dst != nullptr && length > capacity - k) {
            dst[k] = 0;  // the character that does not fit is left out
            return static_cast<int>(k);
        }
        if (k > max_count - length) {
            if (dst != nullptr) dst[k] = 0;
            return fail_os(platform::error_overflow(), "wcstoutf8");
        }
        if (dst != nullptr) std::memcpy(dst + k, bytes, length);
        k += length;
        ++w;
    }
    if (dst != nullptr && k < capacity) dst[k] = 0;
    return static_cast<int>(k);
}

// The buffers are sized without a counting pass (L + 1 units for L bytes,
// 4L + 1 bytes for L units). A buffer of more than INT_MAX elements could
// hold a result the int cannot return, and on a 32-bit build its byte size
// would wrap: such a length fails as the allocation it cannot be.
int utf8toawcs(const char* src, char16_t** result) {
    *result = nullptr;
    const size_t length = std::strlen(src);
    if (length >= max_count) return fail_os(platform::error_out_of_memory(), "malloc");
    auto* buffer = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
    if (buffer == nullptr) return fail(-1, "malloc");
    const int n = utf8towcs(buffer, src, static_cast<uint32_t>(length + 1));
    if (n < 0) {
        std::free(buffer);
        return -1;
    }
    *result = buffer;
    return n;
}

int wcstoautf8(const char16_t* src, char** result) {
    *result = nullptr;
    const size_t length = std::char_traits<char16_t>::length(src);
    if (length > (max_count - 1) / 4) return fail_os(platform::error_out_of_memory(), "malloc");
    const size_t size = 4 * length + 1;
    auto* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) return fail(-1, "malloc");
    const int n = wcstoutf8(buffer, src, static_cast<uint32_t>(size));
    if (n < 0) {
        std::free(buffer);
        return -1;
    }
    *result = buffer;
    return n;
}

}  // namespace tth
