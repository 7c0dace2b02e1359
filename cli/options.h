// The command line: what the user asked for, parsed once, and the exit
// statuses every phase returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "listline.h"

namespace tth::cli {

// A level's block size that is no size: each file's own Direct Connect one.
constexpr uint64_t level_dc = 1;

// Exit statuses: all hashed or matched; a file failed; usage or output trouble.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_trouble = 2;

struct options {
    bool check = false;
    format_options format;
    bool leaves = false;
    bool leaves_raw = false;
    uint64_t leaves_block = 64 * 1024;  // or level_dc
    bool recursive = false;
    bool quiet = false;
    bool status = false;
    bool warn = false;
    bool strict = false;
    bool ignore_missing = false;
    bool verbose = false;
    unsigned threads = 0;  // 0: every processor the process may run on
    bool progress = false;
    bool speed = false;
    std::vector<std::string> operands;  // FILEs or LISTs, "-" for standard input
};

// Parses argv with the library's getopt_long. Returns -1 to go on, or the exit
// status once --help, --version or a usage error has been handled.
int parse_options(int argc, char** argv, options* out);

}  // namespace tth::cli
