// The tree hash of input that arrives in pieces: the same root as
// thex_tiger_root over the same bytes, however they are cut, in constant
// memory, and on request the level of one block size (see thex_tiger_level)
// made in the same pass. Leaves and inner nodes are hashed 64 leaves at a
// time through the lanes: straight from the caller's memory where a whole
// 64-leaf block lies in one piece, else from a copy in the stream.
//
// A stream is used by one thread at a time; streams are independent of each
// other. The functions return 0, or -1 with the error state set.
#pragma once

#include <cstdint>

#include "api.h"

namespace tth {

// A plain struct the caller owns; its fields are private state. It holds a
// 64 KiB block buffer, so sizeof(thex_stream) is a little over 65 KiB (66 488
// bytes on x86-64, 66 476 on 32-bit x86): allocate it, or make it static,
// rather than put it on a small thread stack. Nothing else is allocated but
// the kept level.
struct thex_stream {
    uint8_t block[64 * 1024];  // the 64-leaf block being filled: total % 65536 bytes
    uint8_t stack[37 * 24];    // pending roots of whole 64-leaf blocks, digest bytes
    uint64_t total;            // bytes taken
    uint8_t* level;            // the kept level so far, malloc'd; null before it grows
    uint64_t level_count;      // its entries
    uint64_t level_capacity;   // the entries it has room for
    int32_t depth;             // entries on stack
    int32_t level_log2;        // the kept level's block in leaves, log2; -1 for none
    int32_t phase;             // fresh, taking bytes, failed, finalled
    int32_t error_code;        // a failed stream's error, set again by each later call
    int32_t error_is_os;
    const char* error_context;
};

// Makes s an empty stream that keeps no level. Also what makes a finalled
// stream usable again; a stream with a kept level that was never finalled
// must be discarded first, or the level leaks.
TTHKIT_API void thex_stream_init(thex_stream* s);

// Keep the level at blocksize (a power-of-two multiple of 1024, up to 2^52)
// as the input goes: call after init, before the first update. 0, or -1 and
// no change: ERR_BLOCKSIZE "thex_stream_keep_level" for any other size, or
// once update or final has been called.
TTHKIT_API int thex_stream_keep_level(thex_stream* s, uint64_t blocksize);

// Takes the next length bytes of the input (data may be null when length is
// 0). -1 for:
// - ERR_UNKNOWN "thex_stream_update" past 2^42 leaves (4 PiB) in all;
// - an OS error "malloc" when the kept level cannot grow.
// After a failure the stream is failed: every later update and final
// returns -1 and sets the same error again. Update after final: -1,
// ERR_UNKNOWN "thex_stream_update".
TTHKIT_API int thex_stream_update(thex_stream* s, const void* data, uint64_t length);

// Writes the root of everything taken (the empty input's root when nothing
// was) to result and ends the stream: it must be init'ed again before any
// other use. A kept level is freed. -1 with result untouched for a failed
// stream (its error again; the level is freed and the stream stays failed)
// or a stream already finalled (ERR_UNKNOWN "thex_stream_final").
TTHKIT_API int thex_stream_final(thex_stream* s, uint64_t result[3]);

// thex_stream_final that hands over the kept level too: *count entries of
// 24 bytes (ceil(total / blocksize), 1 for an empty input), each the root of
// its block, in one malloc'd array at *level (free it). -1 with the outputs
// untouched: as thex_stream_final, or an OS error "malloc" when the level's
// last entries find no room (the stream is failed then); and, when the
// stream keeps no level, ERR_BLOCKSIZE "thex_stream_final_level", the stream
// left as it was.
TTHKIT_API int thex_stream_final_level(thex_stream* s, uint64_t result[3], uint8_t** level, uint64_t* count);

// Frees what a stream holds that was never finalled (its kept level) and
// ends it; harmless after final, and on a stream discarded before.
TTHKIT_API void thex_stream_discard(thex_stream* s);

}  // namespace tth
