#include "outcome.h"

#include "base32.h"

namespace tth::cli {

change judge_change(bool matches, int64_t listed_mtime_ns, int64_t mtime_now_ns) {
    if (matches) return change::same;
    return mtime_now_ns == listed_mtime_ns ? change::corrupt : change::modified;
}

namespace {

const char* status_word(status s) {
    switch (s) {
    case status::ok: return "ok";
    case status::failed: return "failed";
    case status::missing: return "missing";
    case status::unlisted: return "unlisted";
    case status::moved: return "moved";
    case status::unreadable: return "unreadable";
    case status::hashed: return "hashed";
    case status::repaired: return "repaired";
    }
    return "";
}

const char* reason_word(reason r) {
    switch (r) {
    case reason::none: return "";
    case reason::root: return "root";
    case reason::corrupt: return "corrupt";
    case reason::modified: return "modified";
    case reason::size: return "size";
    case reason::tree: return "tree";
    case reason::leaves_misfit: return "leaves-misfit";
    case reason::changed_while_read: return "changed-while-read";
    case reason::missing: return "missing";
    case reason::error: return "error";
    }
    return "";
}

std::string root_json(const uint8_t root[24]) {
    char text[40];
    uint8tobase32(root, 24, text);
    // Appended, not "\"" + ...: GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
    std::string out(1, '"');
    out.append(text).push_back('"');
    return out;
}

std::string ranges_json(const std::vector<byte_range>& ranges) {
    std::string out = "[";
    for (size_t k = 0; k < ranges.size(); ++k) {
        if (k != 0) out += ',';
        out += '[';  // appended: "[" + std::to_string(...) trips GCC 12's -Wrestrict at -O3
        out += std::to_string(ranges[k].first);
        out += ',';
        out += std::to_string(ranges[k].last);
        out += ']';
    }
    return out + "]";
}

// The length of the valid UTF-8 sequence at text[i], or 0: no overlong
// form, no surrogate, nothing past U+10FFFF.
size_t utf8_length(std::string_view text, size_t i) {
    auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned c = byte(0);
    if (c < 0x80) return 1;
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c == 0xE0) length = 3, low = 0xA0;
    else if (c == 0xED) length = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) length = 3;
    else if (c == 0xF0) length = 4, low = 0x90;
    else if (c == 0xF4) length = 4, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) length = 4;
    else return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((byte(k) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

std::string json_string(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    auto unit = [&](unsigned prefix, unsigned v) {
        out += "\\u";
        out += digits[(prefix >> 4) & 15];
        out += digits[prefix & 15];
        out += digits[v >> 4];
        out += digits[v & 15];
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8_length(text, i);
        if (length == 0) {
            unit(0xdc, c);  // a byte of no character: U+DC80..U+DCFF
            ++i;
            continue;
        }
        if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            unit(0, static_cast<unsigned char>(text[i + 1]));  // C1
        } else if (length > 1) {
            out.append(text, i, length);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            unit(0, c);
        } else {
            out += static_cast<char>(c);
        }
        i += length;
    }
    return out + "\"";
}

std::string outcome_json(const outcome& o) {
    std::string out = "{\"name\":" + json_string(o.name) + ",\"status\":\"" + status_word(o.what) + "\"";
    if (o.why != reason::none) out += ",\"reason\":\"" + std::string(reason_word(o.why)) + "\"";
    if (o.has_root) out += ",\"root\":" + root_json(o.root);
    if (o.has_expected) out += ",\"expected\":" + root_json(o.expected);
    if (o.has_root) out += ",\"size\":" + std::to_string(o.size);
    if (o.has_listed_size) out += ",\"listed_size\":" + std::to_string(o.listed_size);
    if (o.located) out += ",\"ranges\":" + ranges_json(o.ranges);
    if (o.blocks_repaired > 0) {
        out += ",\"repaired\":" + ranges_json(o.repaired) + ",\"from\":[";
        for (size_t k = 0; k < o.from.size(); ++k) {
            if (k != 0) out += ',';
            out += json_string(o.from[k]);
        }
        out += "]";
    }
    if (!o.not_repaired.empty()) out += ",\"not_repaired\":" + json_string(o.not_repaired);
    if (!o.to.empty()) out += ",\"to\":" + json_string(o.to);
    if (!o.error.empty()) out += ",\"error\":" + json_string(o.error);
    return out + "}\n";
}

}  // namespace tth::cli
