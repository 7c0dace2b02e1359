// UTF-8 <-> UTF-16 (16-bit units, char16_t). Malformed UTF-8, overlong forms,
// values above U+10FFFF and unpaired surrogates are refused. Results count
// units (or bytes) without the terminator; -1 on failure. A capacity includes
// the terminator's place: it is stored only when a place is left. A null
// destination validates and counts the whole input, capacity ignored.
// A result that would pass INT_MAX fails with the OS code EOVERFLOW and the
// function's name as context.
#pragma once

#include <cstdint>

#include "api.h"

namespace tth {

// Stops without error when capacity is reached (then no terminator). Fails
// with ERR_UTF8 or ERR_OVERLONG, context "utf8towcs", storing 0 after the
// units converted so far; also ERR_UTF8 when a surrogate pair finds one place
// and for the three-byte forms of surrogates, ED A0 80 .. ED BF BF.
TTHKIT_API int utf8towcs(char16_t* dst, const char* src, uint32_t capacity);

// A character that does not fit is left out and the text stays terminated.
// Fails with ERR_UNICODE "wcstoutf8" on an unpaired or misordered surrogate,
// storing 0 after the bytes converted so far.
TTHKIT_API int wcstoutf8(char* dst, const char16_t* src, uint32_t capacity);

// Allocating forms: *result receives a buffer that always suffices (L + 1
// units for L bytes, 4L + 1 bytes for L units), released with free(). On
// failure *result is null. An allocation failure records the OS error with
// context "malloc"; so does a length whose buffer would pass INT_MAX elements
// (ENOMEM, nothing allocated).
TTHKIT_API int utf8toawcs(const char* src, char16_t** result);
TTHKIT_API int wcstoautf8(const char16_t* src, char** result);

}  // namespace tth
