// --exclude's shell patterns: a table of cases, then fnmatch(3) as the peer
// on random patterns without '**' (POSIX systems have it; Windows has none).
#include "pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#if __has_include(<fnmatch.h>)
#include <fnmatch.h>
// Marks that fnmatch is there to compare with; without the header the last test is left out and
// the two others still build and run.
#define TTHKIT_HAVE_FNMATCH 1
#endif

namespace {

using tth::cli::pattern_compile;
using tth::cli::pattern_match;

// Compiles the pattern afresh for each call, so no compiled state passes from one case to the
// next.
bool matches(const std::string& p, const std::string& text) { return pattern_match(pattern_compile(p), text); }

TEST(Pattern, Table) {
    struct row {
        const char* what;
        std::string pattern;
        std::string text;
        bool match;
    };
    const row rows[] = {
        {"plain, whole", "a.tmp", "a.tmp", true},
        {"plain is not a prefix", "a", "ab", false},
        {"plain is not a suffix", "b", "ab", false},
        {"empty matches empty", "", "", true},
        {"empty matches nothing else", "", "a", false},
        {"star: any run", "*.tmp", "x.y.tmp", true},
        {"star: none at all", "*.tmp", ".tmp", true},
        {"star at both ends", "*b*", "abc", true},
        {"star does not cross a slash", "*.tmp", "sub/x.tmp", false},
        {"star within a component", "sub/*.tmp", "sub/x.tmp", true},
        {"star stops at the next slash", "s*/x", "sub/deep/x", false},
        {"question mark: one character", "?.c", "a.c", true},
        {"question mark: not none", "?.c", ".c", false},
        {"question mark: not a slash", "a?b", "a/b", false},
        {"question mark: one UTF-8 character", "?.txt", "\xC3\xBC.txt", true},
        {"question mark: a lone byte", "?x", "\xFFx", true},
        {"question mark: a lead byte without its sequence", "?x", "\xC3x", true},
        {"question mark: not half a character", "??", "\xC3\xBC", false},
        {"set", "[abc]", "b", true},
        {"set: outside", "[abc]", "d", false},
        {"set: range", "[a-c]x", "bx", true},
        {"set: range end", "[a-c]", "d", false},
        {"set: ! negates", "[!x]", "y", true},
        {"set: ! negates, member", "[!x]", "x", false},
        {"set: ^ negates", "[^x]", "x", false},
        {"set: ] first is a member", "[]a]", "]", true},
        {"set: ] first after !", "[!]]", "]", false},
        {"set: - last is a member", "[a-]", "-", true},
        {"set: never a slash", "a[!x]b", "a/b", false},
        {"set: a UTF-8 member", "[\xC3\xBC]", "\xC3\xBC", true},
        {"set: a UTF-8 range", "[\xC3\xA0-\xC3\xBF]", "\xC3\xBC", true},
        {"set: no half characters", "[\xC3\xBC]", "\xC3", false},
        {"set: \\ quotes ]", "[\\]]", "]", true},
        {"set without ] is plain", "[ab", "[ab", true},
        {"set without ] matches no member", "[ab", "a", false},
        {"backslash quotes a star", "a\\*", "a*", true},
        {"quoted star is no star", "a\\*", "ab", false},
        {"backslash quotes a question mark", "\\?", "x", false},
        {"a quoted question mark is plain", "\\?", "?", true},
        {"backslash quotes a [", "\\[a]", "[a]", true},
        {"trailing backslash is plain", "a\\", "a\\", true},
        {"globstar crosses slashes", "**.tmp", "a/b/c.tmp", true},
        {"globstar in the middle", "a/**/z", "a/b/c/z", true},
        {"globstar/ may be no directory", "a/**/z", "a/z", true},
        {"leading globstar/ may be none", "**/x.tmp", "x.tmp", true},
        {"leading globstar/ or many", "**/x.tmp", "p/q/x.tmp", true},
        {"globstar/ still needs its end", "**/x.tmp", "p/y.tmp", false},
        {"globstar within a name is a run", "a**b", "a/x/b", true},
        {"globstar within a name takes no slash away", "a**/b", "ab", false},
        {"trailing globstar", "build/**", "build/x/y", true},
        {"trailing globstar not the directory", "build/**", "build", false},
        {"many stars, no match", std::string(40, '*') + "b", std::string(30, 'a'), false},
    };
    // EXPECT rather than ASSERT, so that a failing row is named by its text and the rows after it
    // still run.
    for (const row& r : rows) EXPECT_EQ(matches(r.pattern, r.text), r.match) << r.what;
}

// Patterns that make a backtracking matcher try every way to share the
// text out: this one ends, whatever the text's length.
TEST(Pattern, StarsDoNotBacktrack) {
    std::string p;
    // Forty times "*a" needs at least 40 letters; the text has 4000, which leaves a vast number of
    // ways to place them.
    for (int i = 0; i < 40; ++i) p += "*a";
    const std::string text(4000, 'a');
    EXPECT_TRUE(matches(p, text));
    // The text has no 'b', so this can only fail, and a matcher that goes back to every earlier
    // star would try all placements first.
    EXPECT_FALSE(matches(p + "b", text));
    std::string g;
    for (int i = 0; i < 40; ++i) g += "**/a";
    EXPECT_FALSE(matches(g + "b", std::string(2000, 'a') + "/" + std::string(2000, 'a')));
}

#ifdef TTHKIT_HAVE_FNMATCH
// fnmatch with FNM_PATHNAME means what we mean, in the C locale, for every
// pattern without two stars in a row.
TEST(Pattern, AgreesWithFnmatch) {
    // A new seed for each run; the failure message prints it, and setting it here brings the same
    // sequence back.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    // Joined pieces also form sets that no single piece holds: "[b" followed by "[ab]" reads as
    // one set with the members 'b', '[' and 'a'.
    const char* pieces[] = {"a", "b", "/", "*", "?", "[ab]", "[!a]", "[a-b]", "[]b]", "\\*", "\\a", "[b", "."};
    const char text_chars[] = {'a', 'b', '/', '*', '.', '[', ']'};
    for (int n = 0; n < 20000; ++n) {
        std::string p;
        // Zero to six pieces, so the empty pattern is tried too.
        const int count = static_cast<int>(rng() % 7);
        for (int i = 0; i < count; ++i) p += pieces[rng() % std::size(pieces)];
        // Here "**" crosses slashes, which it does not in fnmatch. The search goes by characters
        // alone, so a quoted star followed by a star, "\**", is dropped as well; fewer than 20000
        // pairs are therefore compared.
        if (p.find("**") != std::string::npos) continue;
        std::string text;
        // Short texts from a small alphabet match often enough by chance for both answers to be
        // tested.
        const int length = static_cast<int>(rng() % 7);
        for (int i = 0; i < length; ++i) text += text_chars[rng() % std::size(text_chars)];
        // fnmatch returns 0 for a match. Without FNM_PERIOD a leading dot is an ordinary character
        // that a star may take, as in the table's ".tmp" case.
        const bool want = fnmatch(p.c_str(), text.c_str(), FNM_PATHNAME) == 0;
        // ASSERT ends the test at the first disagreement instead of reporting thousands that share
        // one cause.
        ASSERT_EQ(matches(p, text), want) << "pattern '" << p << "' text '" << text << "' seed " << seed;
    }
}
#endif

}  // namespace
