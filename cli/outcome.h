// What became of a listed file: the judgement check mode and --update share,
// and a check's outcome as a value, decided in one place (check mode) and
// printed by two: the report's words (console) and a JSON record (here).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// What a check says of one name (JSON's "status"; hashed is hash mode's;
// repaired: it failed, and --repair-from made it good from other copies).
enum class status { ok, failed, missing, unlisted, moved, unreadable, hashed, repaired };

// Why, where a status has a reason (JSON's "reason").
enum class reason {
    none,
    root,                // failed: the root differs, the line has no time to tell why
    corrupt,             // failed: the bytes changed under the listed time
    modified,            // failed: the bytes changed and the time moved
    size,                // failed: the listed root, another size
    tree,                // failed: the listed leaves do not fold to the listed root
    leaves_misfit,       // failed: the listed leaves are too many or too few for the size
    changed_while_read,  // unreadable: the file changed size while it was read
    missing,             // unreadable: nothing is there by that name
    error,               // unreadable: the system's error (error)
};

// A run of listed blocks whose hashes differ: bytes first to last, inclusive.
struct byte_range {
    uint64_t first = 0;
    uint64_t last = 0;
};

// A block that differs, for -v: its index and bytes, the listed hash and
// the computed one (has_computed false: the file no longer reaches it).
struct block_detail {
    uint64_t index = 0;
    byte_range bytes;
    uint8_t expected[24] = {};
    bool has_computed = false;
    uint8_t computed[24] = {};
};

struct outcome {
    std::string name;  // as the list or the walk has it
    status what = status::ok;
    reason why = reason::none;
    bool has_root = false;  // the computed root and size
    uint8_t root[24] = {};
    uint64_t size = 0;
    bool has_expected = false;  // the listed root, and size where listed
    uint8_t expected[24] = {};
    bool has_listed_size = false;
    uint64_t listed_size = 0;
    // The line has leaves and the root differs: where (blocks_differ of
    // blocks, joined into ranges); details only when asked (-v).
    bool located = false;
    uint64_t blocks = 0;
    uint64_t blocks_differ = 0;
    std::vector<byte_range> ranges;
    std::vector<block_detail> details;
    // --repair-from: the blocks written from copies and checked back
    // (blocks_repaired, joined into repaired) and the directories that gave
    // them, in the order given; every_copy: each readable copy was looked at
    // for the blocks still differing; not_repaired: why the file was left
    // as it was, or its repair stopped (the system's text and the like).
    uint64_t blocks_repaired = 0;
    std::vector<byte_range> repaired;
    std::vector<std::string> from;
    bool every_copy = false;
    std::string not_repaired;
    std::string to;     // moved: the name found with its root and size
    std::string error;  // unreadable: the system's text
};

// One JSON object on one line, its "\n" included. Fields: name, status,
// then those that have a value: reason, root, expected (base32, upper
// case), size, listed_size, ranges ([[first, last], ...]), repaired (the
// same of the blocks repaired) and from (["DIR", ...]) where blocks were
// repaired, not_repaired, to, error.
// Text is UTF-8 as it is, '"' and '\' escaped, controls (C0, DEL, C1) as
// \u00XX; each byte that is not part of valid UTF-8 as \udcXX (XX the
// byte: the surrogateescape convention, which no valid UTF-8 spells).
std::string outcome_json(const outcome& o);

// A JSON string of text as outcome_json writes it, quotes included.
std::string json_string(std::string_view text);

}  // namespace tth::cli
