#include "listline.h"

#include <cstring>

#include "base32.h"
#include "thex_level.h"

namespace tth::cli {

namespace {

constexpr size_t base32_length = 39;  // 24 bytes, unpadded
constexpr size_t hex_length = 48;
constexpr std::string_view bom = "\xEF\xBB\xBF";
constexpr std::string_view tag_start = "TTH";
constexpr std::string_view tag_end = ") = ";
constexpr std::string_view magnet_start = "magnet:?";
constexpr std::string_view tiger_urn = "urn:tree:tiger:";
constexpr std::string_view leaves_key = "x.tthl";


int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool all_of(std::string_view text, bool (*pred)(char)) {
    for (char c : text)
        if (!pred(c)) return false;
    return true;
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// The value of a base32 digit in either case, or -1.
struct base32_values {
    int8_t v[256];
    constexpr base32_values() : v() {
        for (int c = 0; c < 256; ++c) v[c] = -1;
        for (int c = 0; c < 26; ++c) v['A' + c] = v['a' + c] = static_cast<int8_t>(c);
        for (int c = 0; c < 6; ++c) v['2' + c] = static_cast<int8_t>(26 + c);
    }
};
constexpr base32_values base32_value;

// 39 base32 digits into 24 bytes, as the library reads them (the last
// digit's 3 spare bits ignored), at the speed a line of a million leaves needs.
bool decode_base32_hash(const char* text, uint8_t out[24]) {
    uint64_t bits = 0;
    unsigned held = 0;
    size_t at = 0;
    for (size_t i = 0; i < base32_length; ++i) {
        const int v = base32_value.v[static_cast<unsigned char>(text[i])];
        if (v < 0) return false;
        bits = bits << 5 | static_cast<uint64_t>(v);
        held += 5;
        if (held >= 8) {
            held -= 8;
            if (at < 24) out[at++] = static_cast<uint8_t>(bits >> held);
        }
    }
    return true;
}

// A root as 39 base32 or 48 hex digits, either case, and nothing else.
bool decode_root(std::string_view text, uint8_t root[24]) {
    if (text.size() == base32_length) return decode_base32_hash(text.data(), root);
    if (text.size() == hex_length && all_of(text, is_hex_digit)) {
        for (size_t i = 0; i < 24; ++i)
            root[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
        return true;
    }
    return false;
}

bool needs_escape(std::string_view name, bool backslash_separates) {
    return name.find_first_of(backslash_separates ? "\n\r" : "\\\n\r") != std::string_view::npos;
}

void append_escaped(std::string& out, std::string_view name) {
    for (char c : name) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
}

// The name of an escaped line: only "\\", "\n" and "\r"; anything else after
// a backslash, or one at the end, makes the line bad.
bool unescape(std::string_view text, std::string& name) {
    name.clear();
    name.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            name += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\': name += '\\'; break;
            case 'n': name += '\n'; break;
            case 'r': name += '\r'; break;
            default: return false;
        }
    }
    return true;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void append_percent_encoded(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
}

// "%XX" in either case; a '%' without two hex digits makes the line bad.
bool percent_decode(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (text.size() - i < 3 || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2])) return false;
        out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
        i += 2;
    }
    return true;
}

bool parse_decimal(std::string_view text, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// Whether count blocks of some size 1024 * 2^k make up size bytes: the
// smallest such block that covers size, with no block left empty.
bool leaves_fit(uint64_t count, uint64_t size) {
    const uint64_t block = thex_level_blocksize(count, size);
    if (block == 0) return false;
    return count == (size == 0 ? 1 : (size - 1) / block + 1);
}

// Base32 hashes joined by ',': entry when as many as fit size, misfit (and
// level emptied) when the hashes are sound but their count does not fit.
parse_status decode_leaves(std::string_view text, uint64_t size, std::vector<uint8_t>& level) {
    constexpr size_t step = base32_length + 1;
    if ((text.size() + 1) % step != 0) return parse_status::bad;
    const size_t count = (text.size() + 1) / step;
    level.resize(count * 24);
    for (size_t i = 0; i < count; ++i) {
        if (i + 1 < count && text[i * step + base32_length] != ',') return parse_status::bad;
        const std::string_view hash = text.substr(i * step, base32_length);
        if (!decode_base32_hash(hash.data(), level.data() + i * 24)) return parse_status::bad;
    }
    if (leaves_fit(count, size)) return parse_status::entry;
    level.clear();
    return parse_status::misfit;
}

void append_leaves(std::string& out, const uint8_t* level, uint64_t count, bool lowercase) {
    out.reserve(out.size() + count * (base32_length + 1));
    char digits[base32_length + 1];
    for (uint64_t i = 0; i < count; ++i) {
        if (i != 0) out += ',';
        uint8tobase32(level + i * 24, 24, digits);
        if (lowercase) {
            for (char& c : digits)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        out += digits;
    }
}

// "ROOT SIZE LEAVES" after a tag's ") = ", or the part of a plain line
// before its name: entry, misfit (leaves that do not fit SIZE) or bad.
parse_status parse_root_and_leaves(std::string_view text, list_entry* out) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        out->has_size = false;
        out->size = 0;
        out->level.clear();
        return decode_root(text, out->root) ? parse_status::entry : parse_status::bad;
    }
    const std::string_view rest = text.substr(space + 1);
    const size_t gap = rest.find(' ');
    if (gap == std::string_view::npos || !decode_root(text.substr(0, space), out->root) ||
        !parse_decimal(rest.substr(0, gap), &out->size))
        return parse_status::bad;
    out->has_size = true;
    return decode_leaves(rest.substr(gap + 1), out->size, out->level);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// "magnet:?" then parameters joined by '&', in any order: exactly one
// tree:tiger xt, at most one xl and one dn (required: a name to check), others
// (more xt of other hashes, trackers) passed over. Values are percent-decoded.
parse_status parse_magnet(std::string_view params, list_entry* out) {
    bool has_root = false, has_name = false, has_leaves = false;
    out->has_size = false;
    out->size = 0;
    out->level.clear();
    std::string value;
    std::string leaves;
    while (true) {
        const size_t amp = params.find('&');
        const std::string_view param = params.substr(0, amp);
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos) return parse_status::bad;
        const std::string_view key = param.substr(0, eq);
        if (!percent_decode(param.substr(eq + 1), value)) return parse_status::bad;
        if (key == "xt" && starts_with_ignoring_case(value, tiger_urn)) {
            if (has_root || !decode_root(std::string_view(value).substr(tiger_urn.size()), out->root))
                return parse_status::bad;
            has_root = true;
        } else if (key == "xl") {
            if (out->has_size || !parse_decimal(value, &out->size)) return parse_status::bad;
            out->has_size = true;
        } else if (key == "dn") {
            if (has_name || value.empty() || value.find('\0') != std::string::npos) return parse_status::bad;
            out->name = value;
            has_name = true;
        } else if (key == leaves_key) {
            if (has_leaves) return parse_status::bad;
            leaves = value;
            has_leaves = true;
        }
        if (amp == std::string_view::npos) break;
        params.remove_prefix(amp + 1);
    }
    if (!has_root || !has_name || (has_leaves && !out->has_size)) return parse_status::bad;
    const parse_status status = has_leaves ? decode_leaves(leaves, out->size, out->level) : parse_status::entry;
    out->form = line_form::magnet;
    return status;
}

// "TTH", any spaces or tabs, "(NAME) = ROOT", or "ROOT SIZE LEAVES" at the
// end. Neither holds ") = ", so the last one ends the name, which may hold
// it itself.
parse_status parse_tag(std::string_view line, bool escaped, list_entry* out) {
    line.remove_prefix(tag_start.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '(') return parse_status::bad;
    line.remove_prefix(1);
    const size_t end = line.rfind(tag_end);
    if (end == std::string_view::npos) return parse_status::bad;
    const parse_status status = parse_root_and_leaves(line.substr(end + tag_end.size()), out);
    if (status == parse_status::bad) return status;
    const std::string_view name = line.substr(0, end);
    if (escaped) {
        if (!unescape(name, out->name)) return parse_status::bad;
    } else {
        out->name.assign(name);
    }
    if (out->name.empty()) return parse_status::bad;
    out->form = line_form::tag;
    return status;
}

// "ROOT  NAME" or "ROOT *NAME", the root followed by " SIZE LEAVES" or not.
parse_status parse_plain(std::string_view line, bool escaped, list_entry* out) {
    for (size_t length : {base32_length, hex_length}) {
        if (line.size() < length + 3 || line[length] != ' ') continue;  // the name is never empty
        size_t name_at = length + 2;
        parse_status status;
        if (line[length + 1] >= '0' && line[length + 1] <= '9') {
            // Leaves hold no space: the first after the size ends them.
            const size_t size_end = line.find(' ', length + 1);
            const size_t leaves_end = size_end == std::string_view::npos ? size_end : line.find(' ', size_end + 1);
            if (leaves_end == std::string_view::npos || line.size() < leaves_end + 3) continue;
            status = parse_root_and_leaves(line.substr(0, leaves_end), out);
            name_at = leaves_end + 2;
        } else {
            status = parse_root_and_leaves(line.substr(0, length), out);
        }
        if (status == parse_status::bad) continue;
        if (line[name_at - 1] != ' ' && line[name_at - 1] != '*') continue;
        const std::string_view name = line.substr(name_at);
        if (escaped) {
            if (!unescape(name, out->name) || out->name.empty()) return parse_status::bad;
        } else {
            out->name.assign(name);
        }
        out->form = line_form::plain;
        return status;
    }
    return parse_status::bad;
}

}  // namespace

std::string format_line(const format_options& options, const uint8_t root[24], std::string_view name, uint64_t size,
                        bool is_stdin, const uint8_t* level, uint64_t level_count) {
    char digits[hex_length + 1];
    if (options.hex && options.form != line_form::magnet) {
        static constexpr char hex_digits[] = "0123456789ABCDEF";
        for (size_t i = 0; i < 24; ++i) {
            digits[2 * i] = hex_digits[root[i] >> 4];
            digits[2 * i + 1] = hex_digits[root[i] & 15];
        }
        digits[hex_length] = '\0';
    } else {
        uint8tobase32(root, 24, digits);
    }
    if (options.lowercase && options.form != line_form::magnet) {
        for (char& c : digits)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string line;
    line.reserve(name.size() + 96);
    if (options.form == line_form::magnet) {
        line += magnet_start;
        line += "xt=";
        line += tiger_urn;
        line += digits;
        line += "&xl=";
        line += std::to_string(size);
        if (level_count != 0) {
            line += '&';
            line += leaves_key;
            line += '=';
            append_leaves(line, level, level_count, false);
        }
        if (!is_stdin) {
            line += "&dn=";
            append_percent_encoded(line, name);
        }
        return line;
    }
    const bool escaped = !options.zero && needs_escape(name, options.backslash_separates);
    if (escaped) line += '\\';
    if (options.form == line_form::tag) {
        line += tag_start;
        line += " (";
    } else {
        line += digits;
        if (level_count != 0) {
            line += ' ';
            line += std::to_string(size);
            line += ' ';
            append_leaves(line, level, level_count, options.lowercase);
        }
        line += "  ";
    }
    if (escaped) {
        append_escaped(line, name);
    } else {
        line += name;
    }
    if (options.form == line_form::tag) {
        line += tag_end;
        line += digits;
        if (level_count != 0) {
            line += ' ';
            line += std::to_string(size);
            line += ' ';
            append_leaves(line, level, level_count, options.lowercase);
        }
    }
    return line;
}

parse_status parse_line(std::string_view line, bool first, list_entry* out) {
    if (first && line.substr(0, bom.size()) == bom) line.remove_prefix(bom.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A NUL is no part of any name, nor of a text list: binary garbage, even in a comment.
    if (line.find('\0') != std::string_view::npos) return parse_status::bad;
    if (line.empty() || line.front() == '#' || line.front() == ';') return parse_status::skip;
    if (line.substr(0, magnet_start.size()) == magnet_start)
        return parse_magnet(line.substr(magnet_start.size()), out);
    const bool escaped = line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    if (line.substr(0, tag_start.size()) == tag_start) {
        const parse_status status = parse_tag(line, escaped, out);
        if (status != parse_status::bad) return status;
    }
    return parse_plain(line, escaped, out);
}

}  // namespace tth::cli
