// A file the command rewrites (a list, the -o output) is written whole: into
// a new file beside it, handed to the disk, then renamed over it. A crash, a
// full disk or Ctrl-C at any moment leaves the old file or the new one, never
// a cut one; a signal removes the new file, a kill -9 may leave it beside.
#pragma once

#include <string>
#include <string_view>

namespace tth::cli {

struct whole_file {
    std::string target;
    std::string temp;   // ".NAME.tthkit-PID~" in target's directory
    int fd = -1;
    int error = 0;      // the first OS error value; 0 while all went well
    std::string buffer; // written in large pieces
};

// Creates the new file beside target, with target's permissions where it
// exists: true, or false with f->error set.
bool whole_open(whole_file* f, const std::string& target);

// Appends bytes: false once a write has failed (f->error set).
bool whole_write(whole_file* f, std::string_view bytes);

// Hands the new file to the disk and renames it over target: true; or
// false with f->error set, the new file removed and target as it was.
bool whole_commit(whole_file* f);

// Removes the new file; target stays as it was.
void whole_abandon(whole_file* f);

// The new file being written, for a signal handler to remove; null when
// none is. Safe to call from a handler.
const char* whole_file_pending();

// For a handler on the thread that may be making the new file: true when
// it is being made, and the signal is then raised again once it is made.
bool whole_file_hold(int sig);

// For a handler on a thread of its own: true while the new file is being
// made, so that it waits for the name.
bool whole_file_making();

}  // namespace tth::cli
