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
constexpr std::string_view mtime_key = "x.mtime";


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
    // Indexed by the whole range of a byte, so a lookup needs no range check, but a char must be
    // cast to unsigned char first.
    int8_t v[256];
    constexpr base32_values() : v() {
        for (int c = 0; c < 256; ++c) v[c] = -1;
        for (int c = 0; c < 26; ++c) v['A' + c] = v['a' + c] = static_cast<int8_t>(c);
        // The digits after Z are '2' to '7', worth 26 to 31; '0', '1', '8' and '9' stay at -1.
        for (int c = 0; c < 6; ++c) v['2' + c] = static_cast<int8_t>(26 + c);
    }
};
constexpr base32_values base32_value;

// 39 base32 digits into 24 bytes, as the library reads them (the last
// digit's 3 spare bits ignored), at the speed a line of a million leaves needs.
bool decode_base32_hash(const char* text, uint8_t out[24]) {
    // Only the low held bits still matter. Older ones drop off the top of the unsigned word
    // harmlessly, since held never passes 12.
    uint64_t bits = 0;
    unsigned held = 0;
    size_t at = 0;
    for (size_t i = 0; i < base32_length; ++i) {
        const int v = base32_value.v[static_cast<unsigned char>(text[i])];
        // Bytes before the bad digit are already written, so out is not to be used after false.
        if (v < 0) return false;
        bits = bits << 5 | static_cast<uint64_t>(v);
        held += 5;
        if (held >= 8) {
            held -= 8;
            // The first two digits give 10 bits: the upper 8 go out as a byte and 2 wait for the
            // next digit. After all 39, 24 bytes are out and 3 bits are left.
            if (at < 24) out[at++] = static_cast<uint8_t>(bits >> held);
        }
    }
    return true;
}

// A root as 39 base32 or 48 hex digits, either case, and nothing else.
bool decode_root(std::string_view text, uint8_t root[24]) {
    // The length alone picks the encoding, so a text of 39 hex digits is read as base32 and fails
    // if it holds a 0, 1, 8 or 9.
    if (text.size() == base32_length) return decode_base32_hash(text.data(), root);
    if (text.size() == hex_length && all_of(text, is_hex_digit)) {
        // The high half of each byte comes first: "A5" gives 10 << 4 | 5 = 165.
        for (size_t i = 0; i < 24; ++i)
            root[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
        return true;
    }
    return false;
}

bool needs_escape(std::string_view name, bool backslash_separates) {
    return name.find_first_of(backslash_separates ? "\n\r" : "\\\n\r") != std::string_view::npos;
}

// The inverse of unescape: a new case here needs its counterpart there, or the line will be
// refused when read.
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
        // Steps onto the character after the backslash; the loop's own increment then passes it.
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

// Ranges spelled out keep the locale out of it; bytes from 0x80 up match none, so UTF-8 names are
// encoded byte by byte.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// "%XX" in upper case, or in lower case as rhash writes it.
void append_percent_encoded(std::string& out, std::string_view text, bool lowercase) {
    const char* digits = lowercase ? "0123456789abcdef" : "0123456789ABCDEF";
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
        // i is below the size, so the subtraction cannot wrap; at least 3 characters must remain
        // for '%' and both digits. A '+' is kept as it is, not read as a space.
        if (text.size() - i < 3 || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2])) return false;
        out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
        i += 2;
    }
    return true;
}

bool parse_decimal(std::string_view text, uint64_t* value) {
    // UINT64_MAX has 20 digits; anything longer is refused, even when it is only leading zeros.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as the product could wrap. With v at 1844674407370955161 a
        // next digit 5 just fits (UINT64_MAX), while 6 lowers the limit to ...160 and is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

constexpr size_t time_length = 30;  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ"
constexpr int64_t ns_per_second = 1'000'000'000;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

void append_digits(std::string& out, uint64_t value, int width) {
    char text[20];
    for (int i = width - 1; i >= 0; --i) {
        text[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(text, static_cast<size_t>(width));
}

void append_time(std::string& out, int64_t ns) {
    int64_t seconds = ns / ns_per_second;
    int64_t fraction = ns % ns_per_second;
    if (fraction < 0) {
        fraction += ns_per_second;
        --seconds;
    }
    int64_t days = seconds / 86400;
    int64_t in_day = seconds % 86400;
    if (in_day < 0) {
        in_day += 86400;
        --days;
    }
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    append_digits(out, static_cast<uint64_t>(y), 4);
    out += '-';
    append_digits(out, m, 2);
    out += '-';
    append_digits(out, d, 2);
    out += 'T';
    append_digits(out, static_cast<uint64_t>(in_day / 3600), 2);
    out += ':';
    append_digits(out, static_cast<uint64_t>(in_day / 60 % 60), 2);
    out += ':';
    append_digits(out, static_cast<uint64_t>(in_day % 60), 2);
    out += '.';
    append_digits(out, static_cast<uint64_t>(fraction), 9);
    out += 'Z';
}

// The digits of text[at, at + width) as a number, or -1.
int64_t digits_at(std::string_view text, size_t at, size_t width) {
    int64_t v = 0;
    for (size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// A TIME exactly as append_time writes it, and within int64_t nanoseconds.
bool parse_time(std::string_view text, int64_t* ns) {
    if (text.size() != time_length || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[29] != 'Z')
        return false;
    const int64_t y = digits_at(text, 0, 4), m = digits_at(text, 5, 2), d = digits_at(text, 8, 2);
    const int64_t h = digits_at(text, 11, 2), mi = digits_at(text, 14, 2), s = digits_at(text, 17, 2);
    const int64_t fraction = digits_at(text, 20, 9);
    if (y < 0 || m < 1 || m > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 ||
        fraction < 0)
        return false;
    static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > month_days[m - 1] || (m == 2 && d == 29 && !leap)) return false;
    int64_t seconds =
        days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
    int64_t part = fraction;
    // Before 1970 the fraction is counted back from the next second, so that the earliest time fits.
    if (seconds < 0 && part > 0) {
        ++seconds;
        part -= ns_per_second;
    }
    int64_t whole;
    return !__builtin_mul_overflow(seconds, ns_per_second, &whole) && !__builtin_add_overflow(whole, part, ns);
}

bool looks_like_time(std::string_view text) { return text.size() == time_length && text.back() == 'Z'; }

// Whether count blocks of some size 1024 * 2^k make up size bytes: the
// smallest such block that covers size, with no block left empty.
bool leaves_fit(uint64_t count, uint64_t size) {
    // For 5000 bytes, 5 hashes fit: blocks of 1024 give 4999 / 1024 + 1 = 5. 4 hashes do not: 4 *
    // 1024 is too little, and blocks of 2048 give only 3.
    const uint64_t block = thex_level_blocksize(count, size);
    if (block == 0) return false;
    // An empty file still has one leaf, and its size - 1 would wrap. Rounding up this way cannot
    // overflow for sizes near 2^64, as adding block first could.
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
        // The append below reads digits up to a NUL, so the encoder has to end its 39 digits with
        // one, which is what the extra byte is for.
        uint8tobase32(level + i * 24, 24, digits);
        if (lowercase) {
            for (char& c : digits)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        out += digits;
    }
}

// How a root was written: its case and digits.
void note_root(std::string_view text, line_style* style) {
    style->hex = text.size() == hex_length;
    style->lowercase = false;
    for (char c : text)
        if (c >= 'a' && c <= 'z') style->lowercase = true;
}

// What follows a root in plain and tag lines, split at single spaces: none,
// or "SIZE LEAVES", "SIZE TIME", "SIZE LEAVES TIME". Entry, misfit (leaves
// that do not fit SIZE) or bad.
parse_status parse_after_root(const std::string_view* parts, size_t count, list_entry* out) {
    out->has_size = false;
    out->size = 0;
    out->level.clear();
    out->has_mtime = false;
    out->mtime_ns = 0;
    if (count == 0) return parse_status::entry;
    if (count == 1 || count > 3 || !parse_decimal(parts[0], &out->size)) return parse_status::bad;
    out->has_size = true;
    const bool timed = count == 3 || looks_like_time(parts[1]);
    if (timed && !parse_time(parts[count - 1], &out->mtime_ns)) return parse_status::bad;
    out->has_mtime = timed;
    if (count == 2 && timed) return parse_status::entry;
    return decode_leaves(parts[1], out->size, out->level);
}

// "ROOT" then " PART" up to three times, as a tag's ") = " leaves it.
parse_status parse_root_and_rest(std::string_view text, list_entry* out, line_style* style) {
    std::string_view parts[4];
    size_t count = 0;
    size_t space = text.find(' ');
    const std::string_view root = text.substr(0, space);
    while (space != std::string_view::npos) {
        if (count == 4) return parse_status::bad;
        text.remove_prefix(space + 1);
        space = text.find(' ');
        parts[count] = text.substr(0, space);
        if (parts[count++].empty()) return parse_status::bad;
    }
    if (!decode_root(root, out->root)) return parse_status::bad;
    note_root(root, style);
    return parse_after_root(parts, count, out);
}

// Only text is folded, so prefix must be given in lower case.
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
// tree:tiger xt, at most one xl, x.tthl, x.mtime and dn (required: a name
// to check), others (more xt of other hashes, trackers) passed over. Values
// are percent-decoded.
parse_status parse_magnet(std::string_view params, list_entry* out, line_style* style) {
    bool has_root = false, has_name = false, has_leaves = false;
    out->has_size = false;
    out->size = 0;
    out->level.clear();
    out->has_mtime = false;
    out->mtime_ns = 0;
    std::string value;
    std::string leaves;
    // The keys in their order, one letter each, to tell rhash's order.
    std::string order;
    while (true) {
        const size_t amp = params.find('&');
        const std::string_view param = params.substr(0, amp);
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos) return parse_status::bad;
        const std::string_view key = param.substr(0, eq);
        if (!percent_decode(param.substr(eq + 1), value)) return parse_status::bad;
        if (key == "xt" && starts_with_ignoring_case(value, tiger_urn)) {
            const std::string_view root = std::string_view(value).substr(tiger_urn.size());
            if (has_root || !decode_root(root, out->root)) return parse_status::bad;
            note_root(root, style);
            has_root = true;
            order += 't';
        } else if (key == "xl") {
            if (out->has_size || !parse_decimal(value, &out->size)) return parse_status::bad;
            out->has_size = true;
            order += 'l';
        } else if (key == "dn") {
            if (has_name || value.empty() || value.find('\0') != std::string::npos) return parse_status::bad;
            out->name = value;
            has_name = true;
            order += 'n';
        } else if (key == leaves_key) {
            if (has_leaves) return parse_status::bad;
            leaves = value;
            has_leaves = true;
            order += 'h';
        } else if (key == mtime_key) {
            if (out->has_mtime || !parse_time(value, &out->mtime_ns)) return parse_status::bad;
            out->has_mtime = true;
            order += 'm';
        } else {
            order += '?';
        }
        if (amp == std::string_view::npos) break;
        params.remove_prefix(amp + 1);
    }
    if (!has_root || !has_name || ((has_leaves || out->has_mtime) && !out->has_size)) return parse_status::bad;
    const parse_status status = has_leaves ? decode_leaves(leaves, out->size, out->level) : parse_status::entry;
    out->form = line_form::magnet;
    std::string rhash = "l";
    if (has_leaves) rhash += 'h';
    if (out->has_mtime) rhash += 'm';
    style->rhash_magnet = order == rhash + "nt";
    return status;
}

// "TTH", any spaces or tabs, "(NAME) = ROOT", and " SIZE ..." after it or
// not. None of these holds ") = ", so the last one ends the name, which may
// hold it itself.
parse_status parse_tag(std::string_view line, bool escaped, list_entry* out, line_style* style) {
    line.remove_prefix(tag_start.size());
    const size_t gap = line.find_first_not_of(" \t");
    if (gap == std::string_view::npos || line[gap] != '(') return parse_status::bad;
    style->tag_gap.assign(line.substr(0, gap));
    line.remove_prefix(gap + 1);
    const size_t end = line.rfind(tag_end);
    if (end == std::string_view::npos) return parse_status::bad;
    const parse_status status = parse_root_and_rest(line.substr(end + tag_end.size()), out, style);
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

// "ROOT  NAME" or "ROOT *NAME", the root followed by " SIZE ..." or not. The
// parts hold no space, and none starts with one or a star, so the first
// space followed by a space or a star ends them.
parse_status parse_plain(std::string_view line, bool escaped, list_entry* out, line_style* style) {
    for (size_t length : {base32_length, hex_length}) {
        if (line.size() < length + 3 || line[length] != ' ') continue;  // the name is never empty
        std::string_view parts[4];
        size_t count = 0;
        size_t at = length;  // a space
        bool cut = false;
        while (count < 4 && at + 1 < line.size() && line[at + 1] != ' ' && line[at + 1] != '*') {
            const size_t next = line.find(' ', at + 1);
            if (next == std::string_view::npos) {
                cut = true;
                break;
            }
            parts[count++] = line.substr(at + 1, next - at - 1);
            at = next;
        }
        if (cut || count == 4 || line.size() < at + 3 || (line[at + 1] != ' ' && line[at + 1] != '*')) continue;
        const std::string_view root = line.substr(0, length);
        if (!decode_root(root, out->root)) continue;
        const parse_status status = parse_after_root(parts, count, out);
        if (status == parse_status::bad) continue;
        note_root(root, style);
        style->star = line[at + 1] == '*';
        const std::string_view name = line.substr(at + 2);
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

void append_root(std::string& line, const uint8_t root[24], bool hex, bool lowercase) {
    char digits[hex_length + 1];
    if (hex) {
        static constexpr char hex_digits[] = "0123456789ABCDEF";
        for (size_t i = 0; i < 24; ++i) {
            digits[2 * i] = hex_digits[root[i] >> 4];
            digits[2 * i + 1] = hex_digits[root[i] & 15];
        }
        digits[hex_length] = '\0';
    } else {
        uint8tobase32(root, 24, digits);
    }
    if (lowercase) {
        for (char& c : digits)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    line += digits;
}

// " SIZE[ LEAVES][ TIME]" of plain and tag lines.
void append_after_root(std::string& line, uint64_t size, const uint8_t* level, uint64_t level_count, bool lowercase,
                       bool has_mtime, int64_t mtime_ns) {
    if (level_count == 0 && !has_mtime) return;
    line += ' ';
    line += std::to_string(size);
    if (level_count != 0) {
        line += ' ';
        append_leaves(line, level, level_count, lowercase);
    }
    if (has_mtime) {
        line += ' ';
        append_time(line, mtime_ns);
    }
}

}  // namespace

std::string format_line(const line_style& style, const uint8_t root[24], std::string_view name, uint64_t size,
                        bool is_stdin, const uint8_t* level, uint64_t level_count, bool has_mtime, int64_t mtime_ns) {
    std::string line;
    line.reserve(name.size() + 128 + level_count * (base32_length + 1));
    if (style.bom) line += bom;
    if (style.form == line_form::magnet) {
        // Ours upper case always; rhash's in the case and digits it had.
        const bool lowercase = style.rhash_magnet && style.lowercase;
        std::string xt = "xt=";
        xt += tiger_urn;
        append_root(xt, root, style.rhash_magnet && style.hex, lowercase);
        line += magnet_start;
        if (!style.rhash_magnet) {
            line += xt;
            line += '&';
        }
        line += "xl=";
        line += std::to_string(size);
        if (level_count != 0) {
            line += '&';
            line += leaves_key;
            line += '=';
            append_leaves(line, level, level_count, lowercase);
        }
        if (has_mtime) {
            line += '&';
            line += mtime_key;
            line += '=';
            append_time(line, mtime_ns);
        }
        if (!is_stdin) {
            line += "&dn=";
            append_percent_encoded(line, name, style.rhash_magnet);
        }
        if (style.rhash_magnet) {
            line += '&';
            line += xt;
        }
    } else {
        const bool escaped = !style.zero && needs_escape(name, style.backslash_separates);
        if (escaped) line += '\\';
        if (style.form == line_form::tag) {
            line += tag_start;
            line += style.tag_gap;
            line += '(';
        } else {
            append_root(line, root, style.hex, style.lowercase);
            append_after_root(line, size, level, level_count, style.lowercase, has_mtime, mtime_ns);
            line += style.star ? " *" : "  ";
        }
        if (escaped) {
            append_escaped(line, name);
        } else {
            line += name;
        }
        if (style.form == line_form::tag) {
            line += tag_end;
            append_root(line, root, style.hex, style.lowercase);
            append_after_root(line, size, level, level_count, style.lowercase, has_mtime, mtime_ns);
        }
    }
    if (style.crlf) line += '\r';
    return line;
}

std::string format_line(const line_style& style, const list_entry& e) {
    return format_line(style, e.root, e.name, e.size, false, e.level.data(), e.level.size() / 24, e.has_mtime,
                       e.mtime_ns);
}

parse_status parse_line(std::string_view line, bool first, list_entry* out, line_style* style) {
    bool had_bom = false, had_cr = false;
    if (first && line.substr(0, bom.size()) == bom) {
        line.remove_prefix(bom.size());
        had_bom = true;
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        had_cr = true;
    }
    const parse_status status = parse_record(line, out, style);
    if (style != nullptr) {
        style->bom = had_bom;
        style->crlf = had_cr;
    }
    return status;
}

parse_status parse_record(std::string_view line, list_entry* out, line_style* style) {
    line_style told;
    if (style == nullptr) style = &told;
    *style = line_style{};
    // A NUL is no part of any name, nor of a text list: binary garbage, even in a comment.
    if (line.find('\0') != std::string_view::npos) return parse_status::bad;
    if (line.empty() || line.front() == '#' || line.front() == ';') return parse_status::skip;
    parse_status status = parse_status::bad;
    if (line.substr(0, magnet_start.size()) == magnet_start) {
        status = parse_magnet(line.substr(magnet_start.size()), out, style);
    } else {
        const bool escaped = line.front() == '\\';
        if (escaped) line.remove_prefix(1);
        if (line.substr(0, tag_start.size()) == tag_start) status = parse_tag(line, escaped, out, style);
        if (status == parse_status::bad) {
            style->tag_gap.assign(1, ' ');  // not = " ": GCC 12 at -O3 sees an overlapping copy there
            status = parse_plain(line, escaped, out, style);
        }
    }
    if (status == parse_status::bad) return status;
    style->form = out->form;
    style->mtime = out->has_mtime;
    const uint64_t count = out->level.size() / 24;
    style->leaves = status == parse_status::misfit || count != 0;
    if (count > 1) style->block = thex_level_blocksize(count, out->size);
    return status;
}

}  // namespace tth::cli
