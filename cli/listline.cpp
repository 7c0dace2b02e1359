#include "listline.h"

#include <cstring>

#include "base32.h"

namespace tth::cli {

namespace {

constexpr size_t base32_length = 39;  // 24 bytes, unpadded
constexpr size_t hex_length = 48;
constexpr std::string_view bom = "\xEF\xBB\xBF";
constexpr std::string_view tag_start = "TTH";
constexpr std::string_view tag_end = ") = ";
constexpr std::string_view magnet_start = "magnet:?";
constexpr std::string_view tiger_urn = "urn:tree:tiger:";

bool is_base32_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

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

// A root as 39 base32 or 48 hex digits, either case, and nothing else.
bool decode_root(std::string_view text, uint8_t root[24]) {
    if (text.size() == base32_length && all_of(text, is_base32_digit)) {
        char digits[base32_length + 1];
        std::memcpy(digits, text.data(), base32_length);
        digits[base32_length] = '\0';
        std::memset(root, 0, 24);
        return base32touint8(digits, root, 24) == 0;  // the library takes either case
    }
    if (text.size() == hex_length && all_of(text, is_hex_digit)) {
        for (size_t i = 0; i < 24; ++i)
            root[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
        return true;
    }
    return false;
}

bool needs_escape(std::string_view name) { return name.find_first_of("\\\n\r") != std::string_view::npos; }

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
    bool has_root = false, has_name = false;
    out->has_size = false;
    out->size = 0;
    std::string value;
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
        }
        if (amp == std::string_view::npos) break;
        params.remove_prefix(amp + 1);
    }
    if (!has_root || !has_name) return parse_status::bad;
    out->form = line_form::magnet;
    return parse_status::entry;
}

// "TTH", any spaces or tabs, "(NAME) = ROOT". The root is found from the end,
// so that a name may hold ") = " itself.
parse_status parse_tag(std::string_view line, bool escaped, list_entry* out) {
    line.remove_prefix(tag_start.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '(') return parse_status::bad;
    line.remove_prefix(1);
    for (size_t length : {base32_length, hex_length}) {
        if (line.size() < length + tag_end.size()) continue;
        const std::string_view rest = line.substr(0, line.size() - length);
        if (rest.substr(rest.size() - tag_end.size()) != tag_end) continue;
        if (!decode_root(line.substr(rest.size()), out->root)) continue;
        const std::string_view name = rest.substr(0, rest.size() - tag_end.size());
        if (escaped) {
            if (!unescape(name, out->name)) return parse_status::bad;
        } else {
            out->name.assign(name);
        }
        if (out->name.empty()) return parse_status::bad;
        out->has_size = false;
        out->size = 0;
        out->form = line_form::tag;
        return parse_status::entry;
    }
    return parse_status::bad;
}

// "ROOT  NAME" or "ROOT *NAME".
parse_status parse_plain(std::string_view line, bool escaped, list_entry* out) {
    for (size_t length : {base32_length, hex_length}) {
        if (line.size() < length + 3) continue;  // the name is never empty
        if (line[length] != ' ' || (line[length + 1] != ' ' && line[length + 1] != '*')) continue;
        if (!decode_root(line.substr(0, length), out->root)) continue;
        const std::string_view name = line.substr(length + 2);
        if (escaped) {
            if (!unescape(name, out->name) || out->name.empty()) return parse_status::bad;
        } else {
            out->name.assign(name);
        }
        out->has_size = false;
        out->size = 0;
        out->form = line_form::plain;
        return parse_status::entry;
    }
    return parse_status::bad;
}

}  // namespace

std::string format_line(const format_options& options, const uint8_t root[24], std::string_view name, uint64_t size,
                        bool is_stdin) {
    char digits[base32_length + 1];
    uint8tobase32(root, 24, digits);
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
        if (!is_stdin) {
            line += "&dn=";
            append_percent_encoded(line, name);
        }
        return line;
    }
    const bool escaped = !options.zero && needs_escape(name);
    if (escaped) line += '\\';
    if (options.form == line_form::tag) {
        line += tag_start;
        line += " (";
    } else {
        line += digits;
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
        if (status == parse_status::entry) return status;
    }
    return parse_plain(line, escaped, out);
}

}  // namespace tth::cli
