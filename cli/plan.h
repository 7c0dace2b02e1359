// The plan: the inputs of a run, found as the run goes. Hash mode walks its
// operands, check mode reads its lists a line at a time; either hands the
// engine one item after another, so that nothing holds the whole walk or list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "options.h"
#include "platform.h"

namespace tth::cli {

enum class item_kind {
    file,            // a name to open
    standard_input,  // "-": the command's standard input
    diagnostic,      // "NAME: TEXT" on stderr in its turn; fails the run
    warning,         // "NAME: TEXT" on stderr in its turn; the run goes on as it was
    bad_line,        // an improperly formatted line of a list
    bad_tree,        // a list line whose leaves do not fold to its root
    leaves_misfit,   // a list line whose leaves are too many or too few for its size
};

// One input of a run, in the order the user gave it. Diagnostics and bad
// lines travel with the files, so that each is reported where it belongs.
struct item {
    item_kind kind = item_kind::file;
    std::string name;         // as given, as the walk built it, or as the list spells it
    std::string text;         // a diagnostic's text
    // Not name_usable: fails without a look. Found by the plan, on one
    // thread, since the converter may set the library's error state.
    bool bad_name = false;
    // The device it lies on, 0 when unknown, and whether that device seeks:
    // files there are read one at a time.
    uint64_t device = 0;
    bool rotational = false;
    uint64_t size_hint = 0;   // the size at the plan's look (-P only), for totals
    bool no_size = false;     // at that look: not a regular file, so no size ahead
    // Nonzero: also compute the tree's level of blocks of this size, or of
    // the file's Direct Connect size (level_dc).
    uint64_t level_block = 0;
    // Check mode: what the list line says.
    size_t line = 0;
    uint8_t root[24] = {};
    bool has_size = false;
    uint64_t size = 0;
    bool has_leaves = false;     // the line lists leaves (with the size)
    std::vector<uint8_t> level;  // them, when more than one: the root is the one
    bool has_mtime = false;      // the line lists the file's modification time (with the size)
    int64_t mtime_ns = 0;        // it, nanoseconds since 1970 UTC
};

// How a walk goes.
struct walk_options {
    bool recursive = false;            // -r: walk directories
    bool sizes = false;                // look up sizes for the progress line
    bool follow = false;               // -L: follow symbolic links below the operands
    std::vector<std::string> excludes; // shell patterns of entries passed over
    int max_depth = -1;                // levels below an operand walked; -1: all
    special_files special = special_files::warn;
    std::string files0_from;           // the operands are the NUL-ended names in this file
    // The seam of a directory's open, for tests: when set, asked before each
    // try; a nonzero errno value (the same on every system) stands for the
    // system's answer to that try.
    int (*open_fault)(const std::string& dir) = nullptr;
};

// Hash mode's operands (or the names of files0_from), each directory walked
// under -r: depth first, each directory's entries in byte order of their
// names, symbolic links followed with follow only (a link to a directory on
// the way there is a loop: told and passed over), FIFOs, devices and sockets
// told (a warning, or a diagnostic with special_files::fail) or passed over.
struct walk_state;
std::shared_ptr<walk_state> walk_start(const std::vector<std::string>& operands, const walk_options& options);
// The next item: true, or false at the end. One thread at a time.
bool walk_next(walk_state* walk, item* out);
// Whether walk_next has its next item without waiting for input: false only
// while the names of files0_from are still to come through a pipe.
bool walk_ready(const walk_state* walk);
// After the end: the symbolic links below the operands that were not followed.
uint64_t walk_links_not_followed(const walk_state* walk);

// A file a walk leaves out: its identity, and the device its name lies on as
// path_device gives it (item::device), 0 when unknown.
struct known_file {
    platform::file_id id;
    uint64_t device = 0;
};
// Whether the file an item names is one of files (by device and inode, so
// whatever name or link leads to it), for walks that open nothing. Looked up
// only when one of files may lie on the item's device: a stat an entry would
// cost a run of small files half again. A run that opens its files asks
// is_among of the identity taken at the open instead.
bool item_is_among(const item& it, const std::vector<known_file>& files);
// Whether id (of an open file) is one of files.
bool is_among(const platform::file_id& id, const std::vector<known_file>& files);
// Adds to files the file name names, when it exists; or the regular file
// behind fd (name, when given, is its name).
void add_known_file(std::vector<known_file>* files, const std::string& name);
void add_known_fd(std::vector<known_file>* files, int fd, const std::string& name = {});

// The lines of one list. A list read from standard input cannot name "-".
struct list_state;
std::shared_ptr<list_state> list_open(const std::string& list, bool sizes);
// The next entry, bad line, or diagnostic (the list could not be read):
// true, or false at the end.
bool list_next(list_state* list, item* out);
// Whether list_next has its next line without reading more.
bool list_ready(const list_state* list);
// After the end: whether the whole list could be read.
bool list_readable(const list_state* list);

}  // namespace tth::cli
