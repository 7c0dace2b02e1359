// The progress line and the --speed lines, on standard error. The engine
// says where the run stands; these decide what to draw, and when.
#pragma once

#include <cstdint>
#include <string_view>

#include "console.h"

namespace tth::cli {

// Where a run stands, as the engine sees it when it draws.
struct progress_view {
    size_t delivered = 0;       // items handed out so far
    size_t known = 0;           // items found so far
    bool all_known = false;     // the plan has found them all
    uint64_t bytes_done = 0;    // bytes hashed so far, of every item
    uint64_t bytes_total = 0;   // sizes of the items found so far, where known
    bool open_ended = false;    // an item found so far has no size ahead (a stream): no total
    std::string_view name;      // the item the output waits for
    uint64_t item_done = 0;     // its bytes hashed so far
    uint64_t item_total = 0;    // its size; ~0 for a stream
    double seconds = 0;         // since the run started
};

struct progress_line {
    bool on = false;  // draw at all: -P with stderr a terminal
};

// Redraws the line when it is on and the last draw of the run (the console
// keeps its time) is old enough: "[k/N files, X of Y MiB, p%, M:SS left]
// NAME", a '+' on N and Y while more may come; no percentage while the total
// is unknown or empty, no time left in the first second.
void progress_draw(console* con, progress_line* line, const progress_view& view);

// --speed in the progress line's units: "NAME: X MiB in S s, R MiB/s" for
// one file, "total: N files, X MiB in S s, R MiB/s" for the run.
void speed_file(console* con, std::string_view name, uint64_t bytes, double seconds);
void speed_total(console* con, size_t files, uint64_t bytes, double seconds);

}  // namespace tth::cli
