// The process-wide error state. A library function that fails records why with
// seterror() at the point of failure and returns -1 or null; success leaves the
// state alone, so it keeps describing the last failure. errortext() turns it
// into a message.
#pragma once

#include <cstdint>

#include "api.h"

namespace tth {

enum : int32_t {
    ERR_NONE = 0,       // "No error yet"
    ERR_BASE32 = 1,     // base32touint8
    ERR_ESCAPE = 2,     // ctrlesctostr
    ERR_UNKNOWN = 3,
    ERR_BLOCKSIZE = 4,  // thex_tiger_root
    ERR_NAMELEN = 5,    // not set by the library; texts kept for its users
    ERR_BADLINE = 6,
    ERR_TTHCHECK = 7,
    ERR_UNICODE = 8,    // wcstoutf8
    ERR_UTF8 = 9,       // utf8towcs
    ERR_OVERLONG = 10,  // utf8towcs
    ERR_CHANGED = 11,   // thex_tiger_root_file and _fd, thex_pool_root_file and _fd
    ERR_PART = 12,      // thex_part_plan, _mem and _fd
    ERR_PARTS = 13,     // thex_part_root
};

struct error_state {
    int32_t code;         // library code 0..13, or the OS error value when is_os
    int32_t is_os;        // 1 when code is an operating-system value
    const char* context;  // stored, not copied: must outlive the program
};

extern TTHKIT_API error_state errstate;  // starts {ERR_NONE, 0, nullptr}

// code -1 records the OS last-error value (errno here) as an OS error; any other
// code is stored as a library code. context is stored as given.
TTHKIT_API void seterror(int code, const char* context);

// The fixed text of a library code; codes outside 0..13 give the ERR_UNKNOWN text.
TTHKIT_API const char* errorname(int code);

// Library code: its fixed text, without the context. OS code: "<context>: <system
// text> (0x<hex code>)" in a static buffer overwritten by the next OS-error call;
// a code the system has no text for reads "<context>: Unknown error (0x<hex>)".
// Never fails; an over-long context is truncated.
TTHKIT_API const char* errortext();

}  // namespace tth
