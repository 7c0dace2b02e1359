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

// How a line is written: what hash mode's options ask for, and what
// parse_line tells of a line it read, so that format_line, given it back,
// writes that line again byte for byte (every line this command writes, and
// rhash's plain, --bsd and --magnet lines in either case or hex).
struct line_style {
    line_form form = line_form::plain;
    bool lowercase = false;  // base32 in lower case (plain and tag, rhash's magnets)
    bool zero = false;       // the record ends in NUL: the name is written raw, never escaped
    bool hex = false;        // the root in hexadecimal (plain and tag, rhash's magnets; leaves stay base32)
    // '\' separates directories and is in no name (Windows): written as it is.
    bool backslash_separates = false;
    // Told by parse_line (format_line writes leaves and a time when it is
    // given them, whatever these say):
    bool leaves = false;    // the line lists leaves
    uint64_t block = 0;     // their block, when more than one leaf tells it; else 0
    bool mtime = false;     // the line carries a modification time
    // Told by parse_line and written back by format_line:
    bool star = false;           // plain: "ROOT *NAME" (a binary-mode star)
    std::string tag_gap = " ";   // tag: the spaces and tabs between "TTH" and "(" (rhash --bsd: 3)
    bool rhash_magnet = false;   // magnet: rhash's order "xl, dn, xt", "%xx" in lower case
    bool crlf = false;           // the line ends in CR LF: the CR is written
    bool bom = false;            // a UTF-8 byte order mark before it (a list's first line)
};
// The options of hash mode are the style its lines are written in.
using format_options = line_style;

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
// With a modification time (has_mtime; TIME is UTC, ISO 8601 with nine
// fractional digits, "2023-11-14T22:13:20.123456789Z"), after the size:
//   plain   "ROOT SIZE TIME  NAME", "ROOT SIZE LEAF,LEAF,... TIME  NAME"
//   tag     "TTH (NAME) = ROOT SIZE TIME", "TTH (NAME) = ROOT SIZE LEAF,LEAF,... TIME"
//   magnet  "...&xl=SIZE&x.mtime=TIME&dn=NAME", "...&xl=SIZE&x.tthl=...&x.mtime=TIME&dn=NAME"
// Every int64_t of nanoseconds (years 1677 to 2262) has a TIME.
// The leaves are base32 like the root, first block first; their block size
// is the smallest 1024 * 2^k that count blocks of it cover SIZE with, as a
// Direct Connect client reads a tthl.
// In plain and tag records a name holding '\', LF or CR is written with "\\",
// "\n", "\r" and the record starts with '\'; with backslash_separates only
// LF or CR make it so (its '\' then doubled too, so that one parser reads
// both). dn is percent-encoded (RFC 3986 unreserved characters kept, "%XX" in
// upper case for every other byte).
// The style's star, tag_gap, rhash_magnet, crlf and bom are written as
// they say; no terminator is.
std::string format_line(const line_style& style, const uint8_t root[24],
                        std::string_view name, uint64_t size, bool is_stdin,
                        const uint8_t* level = nullptr, uint64_t level_count = 0,
                        bool has_mtime = false, int64_t mtime_ns = 0);

struct list_entry {
    std::string name;  // the file name, unescaped / percent-decoded; never empty
    uint8_t root[24];  // the expected root's byte sequence
    bool has_size;     // a magnet's xl, or a record with leaves
    uint64_t size;     // 0 without xl
    line_form form;    // the form the line had
    std::vector<uint8_t> level;  // the listed leaves, 24 bytes each; empty without
    bool has_mtime = false;      // the line carries a modification time (with the size)
    int64_t mtime_ns = 0;        // it, in nanoseconds since 1970 UTC; 0 without
};

// An entry as a line of style (its name a file's, not standard input).
std::string format_line(const line_style& style, const list_entry& e);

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
// A TIME not written exactly as above (or one no int64_t of nanoseconds
// holds) makes the line bad. With style given, an entry or misfit also
// tells how the line was written (*style unspecified otherwise); its zero
// and backslash_separates are left false. Linear in the line's length.
parse_status parse_line(std::string_view line, bool first, list_entry* out, line_style* style = nullptr);
// The same of a record as the reader of records hands it out, its BOM and
// CR taken off already (style's bom and crlf are left false).
parse_status parse_record(std::string_view line, list_entry* out, line_style* style = nullptr);

}  // namespace tth::cli
