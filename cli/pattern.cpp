// Shell patterns matched by a set of positions in the pattern that the text
// so far can have reached, advanced one character at a time: stars never
// make it try again from an earlier place, so '*a*a*a...b' costs what 'ab' does
// per character and position.
#include "pattern.h"

#include <algorithm>

namespace tth::cli {

namespace {

// Characters beyond Unicode's: a byte that starts no valid UTF-8 sequence.
constexpr uint32_t stray = 0x110000;

// The character at *at, which moves past it: a code point of a valid UTF-8
// sequence (no overlong forms, no surrogates), or stray plus a lone byte.
uint32_t next_char(std::string_view s, size_t* at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = byte(*at);
    size_t length = 0;
    uint32_t c = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
        ++*at;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1Fu, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0Fu, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07u, least = 0x10000;
    }
    bool valid = length != 0 && s.size() - *at >= length;
    for (size_t i = 1; valid && i < length; ++i) {
        const uint8_t b = byte(*at + i);
        valid = (b & 0xC0) == 0x80;
        c = c << 6 | (b & 0x3Fu);
    }
    if (!valid || c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++*at;
        return stray + lead;
    }
    *at += length;
    return c;
}

// A member of a set: a character, or the one a '\' makes plain.
uint32_t set_member(std::string_view text, size_t* at) {
    if (text[*at] == '\\' && *at + 1 < text.size()) ++*at;
    return next_char(text, at);
}

// The set whose '[' stands before *at: true with *at past its ']', or false
// (no ']' closes it) with *at as it was.
bool parse_set(std::string_view text, size_t* at, pattern_token* t) {
    size_t i = *at;
    bool negated = false;
    if (i < text.size() && (text[i] == '!' || text[i] == '^')) {
        negated = true;
        ++i;
    }
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (bool first = true;; first = false) {
        if (i >= text.size()) return false;
        if (text[i] == ']' && !first) break;
        const uint32_t low = set_member(text, &i);
        uint32_t high = low;
        if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
            ++i;
            high = set_member(text, &i);
        }
        ranges.emplace_back(low, high);
    }
    *at = i + 1;
    t->kind = pattern_token::set;
    t->negated = negated;
    t->ranges = std::move(ranges);
    return true;
}

bool in_set(const pattern_token& t, uint32_t c) {
    const bool in = std::any_of(t.ranges.begin(), t.ranges.end(),
                                [c](const auto& r) { return r.first <= c && c <= r.second; });
    return in != t.negated;
}

}  // namespace

pattern pattern_compile(std::string_view text) {
    pattern p;
    size_t at = 0;
    while (at < text.size()) {
        pattern_token t;
        const uint32_t c = next_char(text, &at);
        if (c == '*') {
            size_t stars = 1;
            for (; at < text.size() && text[at] == '*'; ++at) ++stars;
            t.kind = stars == 1 ? pattern_token::star : pattern_token::any_run;
            const bool whole_component =
                p.tokens.empty() || (p.tokens.back().kind == pattern_token::plain && p.tokens.back().c == '/');
            t.may_skip_dir = t.kind == pattern_token::any_run && whole_component && at < text.size() &&
                             text[at] == '/';
        } else if (c == '?') {
            t.kind = pattern_token::one;
        } else if (c != '[' || !parse_set(text, &at, &t)) {
            t.c = c == '\\' && at < text.size() ? next_char(text, &at) : c;
        }
        p.tokens.push_back(std::move(t));
    }
    return p;
}

bool pattern_match(const pattern& p, std::string_view text) {
    const std::vector<pattern_token>& tokens = p.tokens;
    const size_t m = tokens.size();
    // reached[i]: the text so far matches the first i tokens.
    std::vector<uint8_t> reached(m + 1, 0);
    std::vector<uint8_t> next(m + 1, 0);
    // What matching nothing adds: past a star, and past "**/" as a whole.
    const auto close = [&](std::vector<uint8_t>& r) {
        for (size_t i = 0; i < m; ++i) {
            if (r[i] == 0) continue;
            const pattern_token& t = tokens[i];
            if (t.kind == pattern_token::star || t.kind == pattern_token::any_run) r[i + 1] = 1;
            if (t.may_skip_dir) r[i + 2] = 1;
        }
    };
    reached[0] = 1;
    close(reached);
    size_t at = 0;
    while (at < text.size()) {
        const uint32_t c = next_char(text, &at);
        std::fill(next.begin(), next.end(), uint8_t{0});
        bool alive = false;
        for (size_t i = 0; i < m; ++i) {
            if (reached[i] == 0) continue;
            const pattern_token& t = tokens[i];
            size_t to = m + 1;  // none
            switch (t.kind) {
            case pattern_token::plain: to = t.c == c ? i + 1 : to; break;
            case pattern_token::one: to = c != '/' ? i + 1 : to; break;
            case pattern_token::set: to = c != '/' && in_set(t, c) ? i + 1 : to; break;
            case pattern_token::star: to = c != '/' ? i : to; break;
            case pattern_token::any_run: to = i; break;
            }
            if (to <= m) {
                next[to] = 1;
                alive = true;
            }
        }
        if (!alive) return false;
        close(next);
        reached.swap(next);
    }
    return reached[m] != 0;
}

}  // namespace tth::cli
