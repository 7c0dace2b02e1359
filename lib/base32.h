// RFC 4648 base32 ("A".."Z", "2".."7") without "=" padding. n bytes are
// ceil(8n/5) characters. The decoder also takes lower case and reads only the
// characters that n bytes need, so whatever follows them is never examined.
// A hash value's text is its 24 bytes (words a, b, c, each LSB first): 39 chars.
#pragma once

#include <cstdint>

#include "api.h"

namespace tth {

// Writes ceil(8n/5) characters and a NUL to dst (room for ceil(8n/5) + 1).
// Returns 0; cannot fail.
TTHKIT_API int uint8tobase32(const uint8_t* src, uint32_t n, char* dst);

// ORs the bits of the first ceil(8n/5) characters of src into dst[0..n-1]
// (pass zeroed bytes); never writes past dst[n-1]. Returns 0, or -1 with
// ERR_BASE32 "base32touint8" at the first character outside the alphabet
// (the NUL of a text that is too short included).
TTHKIT_API int base32touint8(const char* src, uint8_t* dst, uint32_t n);

// uint8tobase32 over the hash value's 24 bytes: 39 characters and a NUL.
TTHKIT_API int uint64tobase32(const uint64_t src[3], char dst[40]);

// base32touint8 with n = 24 into a zeroed hash value; fails as that does.
TTHKIT_API int base32touint64(const char* src, uint64_t dst[3]);

}  // namespace tth
