// The command line: what the user asked for, parsed once, and the exit
// statuses every phase returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "listline.h"
#include "shard.h"

namespace tth::cli {

// A level's block size that is no size: each file's own Direct Connect one.
constexpr uint64_t level_dc = 1;

// Exit statuses: all hashed or matched; a file failed; usage or output trouble.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_trouble = 2;

// What a walk does with what is neither a file, a directory nor a link
// (FIFOs, sockets, devices): tell it once and pass over it, pass over it
// silently, or also fail the run.
enum class special_files { warn, skip, fail };

struct options {
    bool check = false;
    format_options format;
    bool leaves = false;
    bool mtime = false;                 // --mtime: each file's size and modification time on its line
    bool leaves_raw = false;
    uint64_t leaves_block = 64 * 1024;  // or level_dc
    bool recursive = false;
    bool hex = false;                  // roots in hexadecimal
    std::string output;                // -o: the file that takes what goes to stdout, written whole
    std::string update;                // --update: the list that takes the new files' lines
    bool prune = false;                // --prune: --update drops the lines of files that are gone
    bool verify = false;               // --verify: --update reads every listed file it walks
    bool force = false;                // --force: --update rewrites a corrupt file's line too
    bool cache = false;                // --cache
    std::string cache_file;            // its file; empty: the default one
    std::string files0_from;           // names to hash, NUL-separated ("-": standard input)
    // The walk of -r, and of --unlisted.
    bool follow = false;               // -L: follow symbolic links
    std::vector<std::string> excludes; // shell patterns of entries not walked
    int max_depth = -1;                // levels below an operand walked; -1: all
    special_files special = special_files::warn;
    // Check mode.
    std::vector<std::string> unlisted; // trees whose files every list must name
    bool missing = false;              // only report listed files that are gone
    std::vector<std::string> repair_from; // directories of copies that failed files' damaged blocks come from
    bool quiet = false;
    bool status = false;
    bool warn = false;
    bool strict = false;
    bool ignore_missing = false;
    bool verbose = false;
    // --part=OFFSET+LENGTH: one part of one FILE hashed into a record.
    bool part = false;
    uint64_t part_offset = 0;
    uint64_t part_length = 0;
    bool part_to_end = false;          // no LENGTH: to the file's end
    bool combine = false;              // --combine: records folded into the file's root line
    bool json = false;                 // --json: a JSON record a line on stdout instead of the text
    unsigned threads = 0;  // 0: every processor the process may run on
    shard_choice shard;    // --shard: the part of the files this run takes
    unsigned readers = 0;  // --readers: at once on each disk; 0: sized by measurement
    bool keep_cache = false;  // --keep-cache: leave what was read from disks in memory
    bool progress = false;
    bool speed = false;
    std::vector<std::string> operands;  // FILEs or LISTs, "-" for standard input
};

// Parses argv with the library's getopt_long. Returns -1 to go on, or the exit
// status once --help, --version or a usage error has been handled. The
// system's part of the options (format.backslash_separates) comes in *out.
int parse_options(int argc, char** argv, options* out);

}  // namespace tth::cli
