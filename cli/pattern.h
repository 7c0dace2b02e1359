// Shell patterns, as --exclude takes them: '*' matches any run of characters
// but '/', '?' one character but '/', '[...]' one character of a set (ranges
// a-z; '!' or '^' first negates; ']' first is a member; never '/'), '\' makes
// the next character plain, and '**' matches any run, '/' included ("**/"
// at the start or after a '/' also matches no directory at all). A '[' without
// its ']' is plain. Characters are compared as bytes, a UTF-8 sequence being
// one character (a byte of no valid sequence is one by itself): no locale,
// no case folding. The whole text must match.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tth::cli {

struct pattern_token {
    enum kind_t : uint8_t { plain, one, set, star, any_run } kind = plain;
    bool negated = false;       // set: matches what is outside its ranges
    bool may_skip_dir = false;  // any_run followed by '/': both may match nothing
    uint32_t c = 0;             // plain: the character
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // set: first..last, inclusive
};

struct pattern {
    std::vector<pattern_token> tokens;
};

// The pattern of text; every text is one (there are no errors).
pattern pattern_compile(std::string_view text);

// Whether text matches p whole. Time is at most the text's length times the
// pattern's, whatever the stars: no backtracking.
bool pattern_match(const pattern& p, std::string_view text);

}  // namespace tth::cli
