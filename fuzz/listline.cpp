// The list line parser and formatter. (a) Any bytes as a line: the parser
// reads nothing outside them (an exact-size heap copy) and an entry it
// returns (or a line whose leaves do not fit its size) has a name without
// NUL, never empty; formatting that entry again in
// its own form parses back to the same name, root and size, and formatting
// it in the style the parse told reads back as the same entry and style. (b) A record
// built from the input: format then parse gives the same name and root.
#include <vector>

#include "bytes.h"
#include "fuzz.h"
#include "listline.h"

namespace {

using tth::cli::format_line;
using tth::cli::format_options;
using tth::cli::line_form;
using tth::cli::line_style;
using tth::cli::list_entry;
using tth::cli::parse_line;
using tth::cli::parse_status;

bool same(const list_entry& a, const list_entry& b) {
    return a.name == b.name && std::memcmp(a.root, b.root, 24) == 0 && a.has_size == b.has_size && a.size == b.size;
}

void check_parse(const uint8_t* data, size_t size, bool first) {
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    list_entry e{};
    line_style style;
    const parse_status status = parse_line(std::string_view(copy.get(), size), first, &e, &style);
    if (status != parse_status::entry && status != parse_status::misfit) return;
    // Written again in the style it had, it reads as the same entry in the same style.
    if (status == parse_status::entry) {
        list_entry g{};
        line_style again_style;
        FUZZ_REQUIRE(parse_line(format_line(style, e), style.bom, &g, &again_style) == parse_status::entry);
        // A magnet without xl comes back with xl=0, as below.
        if (e.form == line_form::magnet && !e.has_size && g.size == 0) g.has_size = false;
        FUZZ_REQUIRE(same(e, g) && g.level == e.level && g.has_mtime == e.has_mtime && g.mtime_ns == e.mtime_ns);
        FUZZ_REQUIRE(again_style.form == style.form && again_style.star == style.star &&
                     again_style.tag_gap == style.tag_gap && again_style.crlf == style.crlf &&
                     again_style.mtime == style.mtime && again_style.leaves == style.leaves);
    }
    FUZZ_REQUIRE(!e.name.empty() && e.name.find('\0') == std::string::npos);
    // Leaves that do not fit: the name, root and size of a line that has them.
    if (status == parse_status::misfit) {
        FUZZ_REQUIRE(e.has_size && e.level.empty());
        return;
    }
    if (e.form != line_form::magnet && !e.level.empty()) return;
    if (e.form != line_form::magnet && e.has_mtime) return;
    FUZZ_REQUIRE(e.form != line_form::magnet ? !e.has_size && e.size == 0 : e.has_size || e.size == 0);
    const format_options options{e.form, false, false};
    const std::string again = format_line(options, e.root, e.name, e.size, false);
    list_entry f{};
    FUZZ_REQUIRE(parse_line(again, false, &f) == parse_status::entry);
    // A magnet without xl comes back with xl=0.
    if (e.form == line_form::magnet) f.has_size = e.has_size;
    FUZZ_REQUIRE(same(e, f) && f.form == e.form);
}

// Byte 0: the form and the case; bytes 1..24: the root; 25..32: the size;
// the rest: the name, NULs turned into 0x01 (no file name holds one).
void check_round_trip(const uint8_t* data, size_t size) {
    if (size < 34) return;
    const format_options options{static_cast<line_form>(data[0] % 3), (data[0] & 4) != 0, false};
    // Read as little-endian, so that an input means one size on every machine.
    const uint64_t length = tth::load_le64(data + 25);
    std::string name(reinterpret_cast<const char*>(data + 33), size - 33);
    for (char& c : name)
        if (c == '\0') c = '\x01';
    const std::string line = format_line(options, data + 1, name, length, false);
    FUZZ_REQUIRE(line.find('\0') == std::string::npos && line.find('\n') == std::string::npos);
    list_entry e{};
    FUZZ_REQUIRE(parse_line(line, (data[0] & 8) != 0, &e) == parse_status::entry);
    FUZZ_REQUIRE(e.name == name && std::memcmp(e.root, data + 1, 24) == 0 && e.form == options.form);
    if (options.form == line_form::magnet) FUZZ_REQUIRE(e.has_size && e.size == length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_parse(data, size, false);
    check_parse(data, size, true);
    check_round_trip(data, size);
    return 0;
}
