// A file the command rewrites (a list, the -o output) is written whole: into
// a new file beside it, handed to the disk, renamed over it, and the rename
// handed to the disk too. A crash, a full disk or Ctrl-C at any moment leaves
// the old file or the new one, never a cut one. The new file is
// ".NAME.tthkit-RANDOM~" (RANDOM: 12 of a-z and 2-7), locked while it is
// written: a signal (SIGINT, SIGTERM, SIGHUP) removes it; one a kill -9 or a
// crash leaves beside is removed by the next run that writes NAME, which
// finds it unlocked.
#pragma once

#include <string>
#include <string_view>

namespace tth::cli {

// The error for a write the system took no byte of without saying why: no
// OS error value, and shown as "wrote nothing" (os_text).
constexpr int error_wrote_nothing = -2;

struct whole_file {
    std::string target;
    std::string temp;   // ".NAME.tthkit-RANDOM~" in target's directory
    int fd = -1;
    int error = 0;      // the first OS error value, or error_wrote_nothing; 0 while all went well
    std::string buffer; // written in large pieces
};

// Removes what runs killed left of target's new files, then creates one
// beside target, with target's permissions where it exists: true, or false
// with f->error set (EEXIST, or error_busy(), when no free name was found).
bool whole_open(whole_file* f, const std::string& target);

// Appends bytes: false once a write has failed (f->error set).
bool whole_write(whole_file* f, std::string_view bytes);

// Hands the new file to the disk, renames it over target and hands the
// rename to the disk: true; or false with f->error set, the new file removed
// and target as it was.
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
