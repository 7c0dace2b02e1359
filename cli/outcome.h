// What became of a listed file: the judgement check mode and --update share.
#pragma once

#include <cstdint>

namespace tth::cli {

// A file whose line carries its size and modification time, read again.
enum class change {
    same,      // its bytes are the listed ones
    modified,  // they differ and its time moved: an edit
    corrupt,   // they differ and its time is as listed: changed by what
               // keeps no time (the disk, a copy, a program that hid it); a
               // size that changed under a kept time is no edit either
};

// matches: the computed root and size are the listed ones.
change judge_change(bool matches, int64_t listed_mtime_ns, int64_t mtime_now_ns);

}  // namespace tth::cli
