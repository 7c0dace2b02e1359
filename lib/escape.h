// Backslash escapes for control characters: \a \b \t \n \v \f \r \\ and \xHH.
// strtoctrlesc then ctrlesctostr gives every NUL-terminated string back.
#pragma once

#include "api.h"

namespace tth {

// Decodes escapes in src into dst (room for strlen(src) + 1). Any byte but the
// backslash is copied as it is; "\x00" writes a zero and decoding goes on.
// Returns 0, or -1 with ERR_ESCAPE "ctrlesctostr" at the first bad escape
// (dst is then unterminated).
TTHKIT_API int ctrlesctostr(const char* src, char* dst);

// Escapes the bytes 0x01..0x1F and the backslash of src into dst (room for
// 4 * strlen(src) + 1); every other byte is copied. Cannot fail.
TTHKIT_API void strtoctrlesc(const char* src, char* dst);

}  // namespace tth
