// The lines of a TTH list: what the command writes in hash mode and reads in
// check mode. The formatter and the parser mirror each other, so that any
// record written parses back to the same name, root and size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tth::cli {

enum class line_form { plain, tag, magnet };

struct format_options {
    line_form form = line_form::plain;
    bool lowercase = false;  // base32 in lower case (plain and tag; magnets stay upper case)
    bool zero = false;       // the record ends in NUL: the name is written raw, never escaped
    bool hex = false;        // the root in hexadecimal (plain and tag; leaves stay base32)
    // '\' separates directories and is in no name (Windows): written as it is.
    bool backslash_separates = false;
};

// One record without its terminator:
//   plain   "ROOT  NAME"
//   tag     "TTH (NAME) = ROOT"
//   magnet  "magnet:?xt=urn:tree:tiger:ROOT&xl=SIZE&dn=NAME" (no dn for standard input)
// With a level (level_count hashes of 24 bytes at level), the record keeps it
// on its own line, so that a list stays one line a file for grep, sort and
// diff, and a magnet stays one that rhash reads:
//   plain   "ROOT SIZE LEAF,LEAF,...  NAME"
//   tag     "TTH (NAME) = ROOT SIZE LEAF,LEAF,..."
//   magnet  "magnet:?xt=urn:tree:tiger:ROOT&xl=SIZE&x.tthl=LEAF,LEAF,...&dn=NAME"
// The leaves are base32 like the root, first block first; their block size
// is the smallest 1024 * 2^k that count blocks of it cover SIZE with, as a
// Direct Connect client reads a tthl.
// In plain and tag records a name holding '\', LF or CR is written with "\\",
// "\n", "\r" and the record starts with '\'; with backslash_separates only
// LF or CR make it so (its '\' then doubled too, so that one parser reads
// both). dn is percent-encoded (RFC 3986 unreserved characters kept, "%XX" in
// upper case for every other byte).
std::string format_line(const format_options& options, const uint8_t root[24],
                        std::string_view name, uint64_t size, bool is_stdin,
                        const uint8_t* level = nullptr, uint64_t level_count = 0);

struct list_entry {
    std::string name;  // the file name, unescaped / percent-decoded; never empty
    uint8_t root[24];  // the expected root's byte sequence
    bool has_size;     // a magnet's xl, or a record with leaves
    uint64_t size;     // 0 without xl
    line_form form;    // the form the line had
    std::vector<uint8_t> level;  // the listed leaves, 24 bytes each; empty without
};

enum class parse_status {
    entry,   // *out holds a record
    skip,    // empty line, "#" or ";" comment
    bad,     // improperly formatted: *out unspecified
    misfit,  // a record but for its leaves' count, which does not fit its size:
             // *out holds its name, root, size and form, no leaves
};

// Parses one line without its LF (a trailing CR is dropped). first says it is
// the list's first line, where a UTF-8 byte order mark is skipped. Accepts the
// forms above, "ROOT *NAME", "TTH (NAME) = ROOT" with any spaces or tabs (or
// none) between "TTH" and "(", and the root as 39 base32 or 48 hex digits in
// either case (in magnets too). Names are raw bytes: an unescaped line keeps
// its backslashes as they are. A magnet's parameters come in any order; it
// needs one xt of urn:tree:tiger: and a dn (a name to check), may have one
// xl, and may carry other parameters (other hashes' xt, trackers). Bad: a
// NUL anywhere, a root of another length or alphabet, an empty name, an
// escape other than "\\", "\n", "\r" in an escaped line, a malformed "%XX"
// or xl in a magnet, leading blanks; leaves that are not base32 hashes
// joined by ','. Misfit: a line good in every other way whose leaves'
// count does not fit SIZE at any block size (a leaf too many or too few, or
// the size changed). Whether they fold to the root is not looked at here.
// Linear in the line's length.
parse_status parse_line(std::string_view line, bool first, list_entry* out);

}  // namespace tth::cli
