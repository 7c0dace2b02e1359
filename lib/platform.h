// The only door to the operating system. Narrow, plain functions with one
// meaning each, so that another system can implement this header beside the
// POSIX source. Functions that fail leave the reason in last_error().
#pragma once

#include <cstddef>
#include <cstdint>

namespace tth::platform {

// The calling thread's last OS error value (errno on POSIX).
int last_error();
void set_last_error(int code);

// Writes the system's message text for code into buf, without any line end,
// and returns its length. Returns 0 (buf unspecified) when the system has no
// text for code or the text and its terminator do not fit in cap bytes.
size_t error_message(int code, char* buf, size_t cap);

// Opens an existing file for untranslated reading; the descriptor is not
// inherited by child processes. Returns the descriptor, or -1.
int fd_open_read(const char* name);

// Closes a descriptor: 0, or -1.
int fd_close(int fd);

}  // namespace tth::platform
