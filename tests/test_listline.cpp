#include "listline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base32.h"
#include "support.h"

namespace {

using tth::cli::format_line;
using tth::cli::format_options;
using tth::cli::line_style;
using tth::cli::line_form;
using tth::cli::list_entry;
using tth::cli::parse_line;
using tth::cli::parse_status;

// The root of "abc", in the forms rhash 1.4.3 writes it too.
constexpr const char* R = "ASD4UJSEH5M47PDYB46KBTSQTSGDKLBHYXOMUIA";
// All four constants stand for the same 24 bytes: 192 bits make 39 base32 digits or 48 hex digits.
constexpr const char* r = "asd4ujseh5m47pdyb46kbtsqtsgdklbhyxomuia";
constexpr const char* HEX = "0487CA26443F59CFBC780F3CA0CE509C8C352C27C5DCCA20";
constexpr const char* hex = "0487ca26443f59cfbc780f3ca0ce509c8c352c27c5dcca20";

// Turns 39 base32 digits into the raw root that format_line takes. A failed decoding is recorded
// as a test failure, but the zero-filled bytes are still returned, so the caller goes on.
std::vector<uint8_t> root_bytes(const std::string& base32) {
    std::vector<uint8_t> bytes(24, 0);
    EXPECT_EQ(tth::base32touint8(base32.c_str(), bytes.data(), 24), 0) << base32;
    return bytes;
}

std::string root_text(const uint8_t root[24]) {
    // 39 digits and the terminator fill this exactly.
    char text[40];
    tth::uint8tobase32(root, 24, text);
    return text;
}

// A std::string, so that the tables can join it to literals with +.
const std::string abc = R;

TEST(FormatLine, Golden) {
    const format_options plain{}, tag{line_form::tag}, magnet{line_form::magnet};
    const format_options lower{line_form::plain, true}, lower_tag{line_form::tag, true},
        lower_magnet{line_form::magnet, true};
    const format_options zero{line_form::plain, false, true}, zero_tag{line_form::tag, false, true};
    format_options windows = plain, windows_tag = tag;  // '\' a separator
    windows.backslash_separates = windows_tag.backslash_separates = true;
    struct row {
        const char* what;
        format_options options;
        std::string name;
        bool is_stdin;
        std::string line;
    };
    const row rows[] = {
        {"plain", plain, "plain.txt", false, abc + "  plain.txt"},
        {"a space is kept", plain, "sp ace", false, abc + "  sp ace"},
        {"LF escapes the line", plain, "new\nline", false, "\\" + abc + "  new\\nline"},
        {"CR escapes the line", plain, "c\rr", false, "\\" + abc + "  c\\rr"},
        {"a backslash escapes the line", plain, "back\\slash", false, "\\" + abc + "  back\\\\slash"},
        {"all three", plain, "\\\n\r", false, "\\" + abc + "  \\\\\\n\\r"},
        {"UTF-8 as it is", plain, "\xC3\xBCn\xC3\xAF.txt", false, abc + "  \xC3\xBCn\xC3\xAF.txt"},
        {"a leading dash", plain, "-dash", false, abc + "  -dash"},
        {"other controls as they are", plain, "t\tb\x1b", false, abc + "  t\tb\x1b"},
        {"standard input", plain, "-", true, abc + "  -"},
        {"lower case", lower, "plain.txt", false, std::string(r) + "  plain.txt"},
        {"tag", tag, "sp ace", false, "TTH (sp ace) = " + abc},
        {"tag escaped", tag, "new\nline\\", false, "\\TTH (new\\nline\\\\) = " + abc},
        {"tag with ) = in the name", tag, "a) = b", false, "TTH (a) = b) = " + abc},
        {"tag lower case", lower_tag, "x", false, "TTH (x) = " + std::string(r)},
        {"magnet", magnet, "plain.txt", false, "magnet:?xt=urn:tree:tiger:" + abc + "&xl=3&dn=plain.txt"},
        {"magnet percent-encodes", magnet, "sp ace&a=b%c+d/e", false,
         "magnet:?xt=urn:tree:tiger:" + abc + "&xl=3&dn=sp%20ace%26a%3Db%25c%2Bd%2Fe"},
        {"magnet keeps the unreserved", magnet, "Az09-._~", false,
         "magnet:?xt=urn:tree:tiger:" + abc + "&xl=3&dn=Az09-._~"},
        {"magnet encodes UTF-8 and controls", magnet, "\xC3\xBC\n\r\\", false,
         "magnet:?xt=urn:tree:tiger:" + abc + "&xl=3&dn=%C3%BC%0A%0D%5C"},
        {"magnet for standard input has no dn", magnet, "-", true, "magnet:?xt=urn:tree:tiger:" + abc + "&xl=3"},
        {"magnet stays upper case", lower_magnet, "x", false, "magnet:?xt=urn:tree:tiger:" + abc + "&xl=3&dn=x"},
        {"zero: names raw", zero, "new\nline\\", false, abc + "  new\nline\\"},
        {"zero: tag names raw", zero_tag, "c\r", false, "TTH (c\r) = " + abc},
        {"separator: a backslash as it is", windows, ".\\sub\\x", false, abc + "  .\\sub\\x"},
        {"separator: a leading backslash", windows, "\\sub\\", false, abc + "  \\sub\\"},
        {"separator: tag as it is", windows_tag, "a\\b", false, "TTH (a\\b) = " + abc},
        {"separator: LF escapes, backslash doubled", windows, "a\\b\nc", false, "\\" + abc + "  a\\\\b\\nc"},
        {"separator: CR escapes a tag", windows_tag, "\\\r", false, "\\TTH (\\\\\\r) = " + abc},
    };
    const std::vector<uint8_t> root = root_bytes(R);
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        EXPECT_EQ(format_line(w.options, root.data(), w.name, 3, w.is_stdin), w.line);
    }
    EXPECT_EQ(format_line(magnet, root.data(), "big", 18446744073709551615u, false),
              "magnet:?xt=urn:tree:tiger:" + abc + "&xl=18446744073709551615&dn=big");
}

struct accepted {
    const char* what;
    std::string line;
    // Whether the line is the first of its list, where a byte order mark is allowed.
    bool first;
    std::string name;
    const char* root;  // base32, upper case
    line_form form;
    bool has_size;
    // Expected to be 0 when has_size is false.
    uint64_t size;
};

void check_accepted(const std::vector<accepted>& rows) {
    for (const accepted& a : rows) {
        SCOPED_TRACE(a.what);
        // A new, zeroed entry for each row, so that nothing left from the previous line can
        // satisfy a check.
        list_entry e{};
        // A row that does not parse ends the whole check here, and the rows after it are not
        // tried.
        ASSERT_EQ(parse_line(a.line, a.first, &e), parse_status::entry);
        EXPECT_EQ(e.name, a.name);
        // The root is compared as upper-case base32, so a row may give it in lower case or as hex
        // and still expect the same text.
        EXPECT_EQ(root_text(e.root), a.root);
        EXPECT_EQ(e.form, a.form);
        EXPECT_EQ(e.has_size, a.has_size);
        EXPECT_EQ(e.size, a.size);
    }
}

constexpr line_form P = line_form::plain, T = line_form::tag, M = line_form::magnet;

TEST(ParseLine, OurForms) {
    // In the plain form exactly two characters part root and name, a space and then a space or
    // "*"; a third space belongs to the name. Backslashes are decoded only if the line starts with
    // one. A tag's name ends at the last ") = ", so "TTH (a) = b) = " gives the name "a) = b". In
    // a magnet's dn a "+" stays a plus sign, and xt, xl and dn may come in any order.
    check_accepted({
        {"plain", abc + "  plain.txt", false, "plain.txt", R, P, false, 0},
        {"binary marker", abc + " *plain.txt", false, "plain.txt", R, P, false, 0},
        {"spaces in the name are kept", abc + "   x  ", false, " x  ", R, P, false, 0},
        {"escaped", "\\" + abc + "  new\\nline\\rback\\\\slash", false, "new\nline\rback\\slash", R, P, false, 0},
        {"escaped without escapes", "\\" + abc + "  x", false, "x", R, P, false, 0},
        {"unescaped backslashes are raw", abc + "  a\\b\\n", false, "a\\b\\n", R, P, false, 0},
        {"a raw CR inside the name", abc + "  c\rr", false, "c\rr", R, P, false, 0},
        {"UTF-8 and not UTF-8", abc + "  \xC3\xBC\xFF\xC0", false, "\xC3\xBC\xFF\xC0", R, P, false, 0},
        {"a leading dash", abc + "  -dash", false, "-dash", R, P, false, 0},
        {"tag", "TTH (sp ace) = " + abc, false, "sp ace", R, T, false, 0},
        {"tag escaped", "\\TTH (a\\\\b\\n) = " + abc, false, "a\\b\n", R, T, false, 0},
        {"tag with ) = in the name", "TTH (a) = b) = " + abc, false, "a) = b", R, T, false, 0},
        {"tag with ( in the name", "TTH ((x) = " + abc, false, "(x", R, T, false, 0},
        {"magnet", "magnet:?xt=urn:tree:tiger:" + abc + "&xl=3&dn=sp%20ace", false, "sp ace", R, M, true, 3},
        {"magnet without xl", "magnet:?xt=urn:tree:tiger:" + abc + "&dn=x", false, "x", R, M, false, 0},
        {"magnet's largest xl", "magnet:?xt=urn:tree:tiger:" + abc + "&xl=18446744073709551615&dn=x", false, "x", R,
         M, true, 18446744073709551615u},
        {"magnet decodes every byte", "magnet:?dn=%C3%bc%0a%0D%5C+%25&xt=urn:tree:tiger:" + abc, false,
         "\xC3\xBC\n\r\\+%", R, M, false, 0},
    });
}

// Roots in each case and as hex; line ends, byte order marks; the forms
// rhash 1.4.3 writes (--tth, --bsd, --magnet, --uppercase, --hex), copied from its output.
TEST(ParseLine, OtherWritersForms) {
    // One CR at the end of a line is dropped as part of the line end, while a CR inside the name
    // is kept. Any number of blanks, or none, may stand before a tag's "(". Without the "(", "TTH"
    // does not make a tag: the last row is a plain line whose root begins with these letters. A
    // magnet may carry parameters the parser has no use for, such as tr or an xt of another hash.
    check_accepted({
        {"lower-case base32", std::string(r) + "  plain.txt", false, "plain.txt", R, P, false, 0},
        {"mixed-case base32", "AsD4UJSEH5M47PDYB46KBTSQTSGDKLBHYXOMUIa  x", false, "x", R, P, false, 0},
        {"hex", std::string(HEX) + "  x", false, "x", R, P, false, 0},
        {"lower-case hex", std::string(hex) + " *x", false, "x", R, P, false, 0},
        {"hex in a tag", "TTH (x) = " + std::string(hex), false, "x", R, T, false, 0},
        {"CRLF", abc + "  x\r", false, "x", R, P, false, 0},
        {"a BOM on the first line", "\xEF\xBB\xBF" + abc + "  x", true, "x", R, P, false, 0},
        {"a BOM and CRLF on a tag", "\xEF\xBB\xBFTTH (x) = " + abc + "\r", true, "x", R, T, false, 0},
        {"rhash --tth", "asd4ujseh5m47pdyb46kbtsqtsgdklbhyxomuia  plain.txt", false, "plain.txt", R, P, false, 0},
        {"rhash --tth --uppercase", "ASD4UJSEH5M47PDYB46KBTSQTSGDKLBHYXOMUIA  sp ace.txt", false, "sp ace.txt", R, P,
         false, 0},
        {"rhash --tth --hex", "0487ca26443f59cfbc780f3ca0ce509c8c352c27c5dcca20  plain.txt", false, "plain.txt", R, P,
         false, 0},
        {"rhash --tth --bsd", "TTH   (plain.txt) = asd4ujseh5m47pdyb46kbtsqtsgdklbhyxomuia", false, "plain.txt", R, T,
         false, 0},
        {"rhash --tth --bsd, a raw CR", "TTH   (c\rr) = asd4ujseh5m47pdyb46kbtsqtsgdklbhyxomuia", false, "c\rr", R, T,
         false, 0},
        {"tabs before (", "TTH\t \t(x) = " + abc, false, "x", R, T, false, 0},
        {"nothing before (", "TTH(x) = " + abc, false, "x", R, T, false, 0},
        {"rhash --tth --magnet", "magnet:?xl=3&dn=plain.txt&xt=urn:tree:tiger:asd4ujseh5m47pdyb46kbtsqtsgdklbhyxomuia",
         false, "plain.txt", R, M, true, 3},
        {"rhash --magnet, lower-case %xx",
         "magnet:?xl=1&dn=%c3%bcn%c3%af.txt&xt=urn:tree:tiger:asd4ujseh5m47pdyb46kbtsqtsgdklbhyxomuia", false,
         "\xC3\xBCn\xC3\xAF.txt", R, M, true, 1},
        {"rhash --magnet --sha1",
         "magnet:?xl=3&dn=plain.txt&xt=urn:sha1:vgmt4nsha2awvor6evyxqugcnsonbwe5&xt=urn:tree:tiger:"
         "asd4ujseh5m47pdyb46kbtsqtsgdklbhyxomuia",
         false, "plain.txt", R, M, true, 3},
        {"rhash --magnet --hex",
         "magnet:?xl=3&dn=plain.txt&xt=urn:tree:tiger:0487ca26443f59cfbc780f3ca0ce509c8c352c27c5dcca20", false,
         "plain.txt", R, M, true, 3},
        {"magnet with a tracker and an upper-case URN", "magnet:?tr=udp%3A%2F%2Fx&xt=URN:TREE:TIGER:" + abc + "&dn=x",
         false, "x", R, M, false, 0},
        {"a root that starts like a tag", "TTHAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA  x", false, "x",
         "TTHAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", P, false, 0},
    });
}

TEST(ParseLine, SkippedLines) {
    // The byte order mark is taken off before the line is judged, so a first line that holds
    // nothing else counts as empty, and one with "#" behind it as a comment.
    const std::pair<std::string, bool> rows[] = {
        {"", false},      {"\r", false},          {"# comment", false},  {"; comment", false},
        {"#", false},     {"\xEF\xBB\xBF", true}, {"\xEF\xBB\xBF# x\r", true},
    };
    for (const auto& [line, first] : rows) {
        // Prints control bytes as escapes, so that a row with just a CR can be told apart in the
        // trace.
        SCOPED_TRACE(testing::PrintToString(line));
        list_entry e{};
        EXPECT_EQ(parse_line(line, first, &e), parse_status::skip);
    }
}

TEST(ParseLine, BadLines) {
    const std::string mag = "magnet:?xt=urn:tree:tiger:" + abc;
    struct row {
        const char* what;
        std::string line;
    };
    const row rows[] = {
        {"38 base32 digits", abc.substr(1) + "  x"},
        {"40 base32 digits", abc + "A  x"},
        {"47 hex digits", std::string(HEX).substr(1) + "  x"},
        {"49 hex digits", std::string(HEX) + "0  x"},
        {"a digit outside base32", "ASD4UJSEH5M47PDYB46KBTSQTSGDKLBHYXOMUI1  x"},
        {"a letter outside hex", std::string(HEX).substr(0, 47) + "G  x"},
        {"one space", abc + " x"},
        {"a tab", abc + "\t\tx"},
        {"no name", abc + "  "},
        {"no name, CRLF", abc + "  \r"},
        {"no separator", abc},
        {"a leading blank", " " + abc + "  x"},
        {"an escaped empty name", "\\" + abc + "  "},
        {"an unknown escape", "\\" + abc + "  a\\tb"},
        {"an octal escape", "\\" + abc + "  a\\012"},
        {"a lone backslash at the end", "\\" + abc + "  a\\"},
        {"a NUL in the name", abc + "  a" + std::string(1, '\0') + "b"},
        {"a NUL in a comment", "# a" + std::string(1, '\0')},
        {"a BOM on a later line", "\xEF\xBB\xBF" + abc + "  x"},
        {"binary garbage", "\x7f\x45\x4c\x46\x02\x01\x01"},
        {"tag with an empty name", "TTH () = " + abc},
        {"tag without spaces around =", "TTH (x)=" + abc},
        {"tag in lower case", "tth (x) = " + abc},
        {"tag with a short root", "TTH (x) = " + abc.substr(1)},
        {"tag without (", "TTH x) = " + abc},
        {"tag escaped badly", "\\TTH (a\\x) = " + abc},
        {"tag with a trailing blank", "TTH (x) = " + abc + " "},
        {"another hash's tag", "SHA1 (x) = " + abc},
        {"magnet without xt", "magnet:?xl=3&dn=x"},
        {"magnet with another hash's xt only", "magnet:?xt=urn:sha1:vgmt4nsha2awvor6evyxqugcnsonbwe5&dn=x"},
        {"magnet without dn", mag + "&xl=3"},
        {"magnet with an empty dn", mag + "&dn="},
        {"magnet with %00 in dn", mag + "&dn=a%00"},
        {"magnet with a bad %", mag + "&dn=a%G0"},
        {"magnet with a cut %", mag + "&dn=a%4"},
        {"magnet with a short root", "magnet:?xt=urn:tree:tiger:" + abc.substr(1) + "&dn=x"},
        {"magnet with two roots", mag + "&xt=urn:tree:tiger:" + abc + "&dn=x"},
        {"magnet with two names", mag + "&dn=x&dn=y"},
        {"magnet with xl not a number", mag + "&xl=3k&dn=x"},
        {"magnet with a negative xl", mag + "&xl=-3&dn=x"},
        {"magnet with xl past 64 bits", mag + "&xl=18446744073709551616&dn=x"},
        {"magnet with two sizes", mag + "&xl=3&xl=3&dn=x"},
        {"magnet with a parameter without =", mag + "&dn=x&"},
        {"magnet with nothing", "magnet:?"},
        {"an escaped magnet", "\\" + mag + "&dn=x"},
        {"leaves in hex", abc + " 3 " + HEX + "  x"},
        {"no leaves after the size", abc + " 3  x"},
        {"leaves without the size", abc + " " + abc + "  x"},
        {"leaves joined by a space", abc + " 2049 " + abc + " " + abc + "  x"},
        {"a tag's leaves without the size", "TTH (x) = " + abc + " " + abc},
        {"a magnet's leaves without xl", mag + "&x.tthl=" + abc + "&dn=x"},
        {"a magnet's leaves twice", mag + "&xl=3&x.tthl=" + abc + "&x.tthl=" + abc + "&dn=x"},
        {"too many leaves, one not base32", abc + " 3 " + abc + "," + abc.substr(1) + "1  x"},
        {"too many leaves, no name", abc + " 3 " + abc + "," + abc + "  "},
        {"a tag's leaves too many, no name", "TTH () = " + abc + " 3 " + abc + "," + abc},
        {"a magnet's leaves too many, no dn", mag + "&xl=3&x.tthl=" + abc + "," + abc},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        list_entry e{};
        EXPECT_EQ(parse_line(w.line, false, &e), parse_status::bad) << testing::PrintToString(w.line);
    }
}

// Leaves well formed but too many or too few for the size: the record is
// told apart from garbage, with its name, root and size, so that its file
// fails instead of going unchecked.
TEST(ParseLine, LeavesThatDoNotFitTheSize) {
    const std::string two = abc + "," + abc;
    const std::string three = two + "," + abc;
    const std::string mag = "magnet:?xt=urn:tree:tiger:" + abc;
    const accepted rows[] = {
        {"a leaf too many", abc + " 3 " + two + "  x", false, "x", R, P, true, 3},
        {"a leaf too few: four for five blocks", abc + " 5120 " + three + "," + abc + "  x", false, "x", R, P, true,
         5120},
        {"three leaves for two blocks", abc + " 1025 " + three + "  x", false, "x", R, P, true, 1025},
        {"two leaves for no byte", abc + " 0 " + two + "  x", false, "x", R, P, true, 0},
        {"two leaves past every block size", abc + " 18446744073709551615 " + two + "  x", false, "x", R, P, true,
         18446744073709551615u},
        {"hex root, binary marker", std::string(HEX) + " 3 " + two + " *x", false, "x", R, P, true, 3},
        {"escaped name", "\\" + abc + " 3 " + two + "  a\\nb", false, "a\nb", R, P, true, 3},
        {"BOM, CRLF", "\xEF\xBB\xBF" + abc + " 3 " + two + "  x\r", true, "x", R, P, true, 3},
        {"tag", "TTH (x) = " + abc + " 3 " + two, false, "x", R, T, true, 3},
        {"magnet", mag + "&xl=1025&x.tthl=" + three + "&dn=x", false, "x", R, M, true, 1025},
    };
    for (const accepted& a : rows) {
        SCOPED_TRACE(a.what);
        list_entry e{};
        ASSERT_EQ(parse_line(a.line, a.first, &e), parse_status::misfit) << testing::PrintToString(a.line);
        EXPECT_EQ(e.name, a.name);
        EXPECT_EQ(root_text(e.root), a.root);
        EXPECT_EQ(e.form, a.form);
        EXPECT_EQ(e.has_size, a.has_size);
        EXPECT_EQ(e.size, a.size);
        EXPECT_TRUE(e.level.empty());
    }
}

// A line of 100 MB parses in one pass: a name that long, escaped or not, and
// garbage of that length.
TEST(ParseLine, HundredMegabyteLines) {
    const size_t n = 100u << 20;
    std::string name(n, 'x');
    // Every seventh byte is a backslash. The first parse must keep them raw; the escaped line
    // doubles all 14979658 of them, so its name grows from 104857600 to 119837258 bytes.
    for (size_t i = 0; i < n; i += 7) name[i] = '\\';
    list_entry e{};
    ASSERT_EQ(parse_line(abc + "  " + name, false, &e), parse_status::entry);
    EXPECT_EQ(e.name.size(), n);
    const std::vector<uint8_t> root = root_bytes(R);
    const std::string escaped = format_line({}, root.data(), name, 0, false);
    ASSERT_EQ(parse_line(escaped, false, &e), parse_status::entry);
    // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print both names.
    EXPECT_TRUE(e.name == name);
    // Every byte is a valid base32 digit, so the length alone makes this line bad.
    EXPECT_EQ(parse_line(std::string(n, 'A'), false, &e), parse_status::bad);
    // Each ")" could be the end of the name, and no root follows. A parser that scanned the rest
    // of the line again from each of them would take quadratic time here.
    EXPECT_EQ(parse_line("TTH (" + std::string(n, ')') + ") = ", false, &e), parse_status::bad);
}

// Any name of bytes other than NUL comes back, with its root and size, from
// each form that carries it, '\' a separator or not. Raw names (-z) are left
// out: an LF in them would end the line.
TEST(ParseLine, RoundTrips) {
    std::mt19937_64 rng(test_support::test_seed());
    const char specials[] = {'\\', '\n', '\r', ' ', '%', '&', '=', ')', '(', '*', '#', ';', '\t', '\xEF', '\xBB',
                             '\xBF', '+', '~'};
    for (int i = 0; i < 20000; ++i) {
        std::string name(1 + rng() % 24, '\0');
        for (char& c : name) {
            c = rng() % 3 == 0 ? specials[rng() % sizeof specials] : static_cast<char>(rng());
            if (c == '\0') c = '\x01';
        }
        const std::vector<uint8_t> root = test_support::random_bytes(rng, 24);
        uint64_t size = rng() >> (rng() % 64);
        // A third with leaves: count blocks of some size that make up size.
        std::vector<uint8_t> level;
        if (rng() % 3 == 0) {
            const uint64_t count = 1 + rng() % 5;
            const uint64_t block = uint64_t{1024} << (rng() % 4);
            size = count == 1 ? rng() % (block + 1) : (count - 1) * block + 1 + rng() % block;
            level = test_support::random_bytes(rng, static_cast<size_t>(count) * 24);
        }
        format_options options{static_cast<line_form>(rng() % 3), rng() % 2 == 0, false};
        options.hex = options.form != line_form::magnet && rng() % 4 == 0;
        options.backslash_separates = rng() % 2 == 0;
        const bool first = rng() % 2 == 0;
        const std::string line = format_line(options, root.data(), name, size, false, level.data(), level.size() / 24);
        SCOPED_TRACE(testing::PrintToString(line));
        list_entry e{};
        ASSERT_EQ(parse_line(line, first, &e), parse_status::entry);
        ASSERT_EQ(e.name, name);
        ASSERT_EQ(std::vector<uint8_t>(e.root, e.root + 24), root);
        ASSERT_EQ(e.form, options.form);
        ASSERT_EQ(e.has_size, options.form == line_form::magnet || !level.empty());
        ASSERT_EQ(e.size, e.has_size ? size : 0);
        ASSERT_EQ(e.level, level);
    }
}

// How a line was written comes back from the parse, and formatting the
// entry in it gives the line again byte for byte: the command's lines and
// rhash 1.4.3's (--tth with --bsd, --magnet, --uppercase, --hex, copied from
// its output), with CR LF and a BOM.
TEST(LineStyle, WrittenAgainAsItWas) {
    const std::string t = "2023-11-14T22:13:20.123456789Z";
    const std::string two = abc + "," + abc;
    struct row {
        const char* what;
        std::string line;
        bool first;
        line_form form;
        bool lowercase, hex, star, rhash_magnet, mtime, leaves;
        const char* tag_gap;
    };
    const row rows[] = {
        {"plain", abc + "  x", false, P, false, false, false, false, false, false, " "},
        {"star", abc + " *x", false, P, false, false, true, false, false, false, " "},
        {"lower", std::string(r) + "  x", false, P, true, false, false, false, false, false, " "},
        {"hex", std::string(HEX) + "  x", false, P, false, true, false, false, false, false, " "},
        {"rhash --hex", std::string(hex) + "  plain.txt", false, P, true, true, false, false, false, false, " "},
        {"escaped", "\\" + abc + "  a\\nb", false, P, false, false, false, false, false, false, " "},
        {"time", abc + " 3 " + t + "  x", false, P, false, false, false, false, true, false, " "},
        {"leaves and time, star", abc + " 2048 " + two + " " + t + " *x", false, P, false, false, true, false, true,
         true, " "},
        {"leaves", abc + " 3 " + abc + "  x", false, P, false, false, false, false, false, true, " "},
        {"CRLF", abc + "  x\r", false, P, false, false, false, false, false, false, " "},
        {"BOM and CRLF", "\xEF\xBB\xBF" + abc + "  x\r", true, P, false, false, false, false, false, false, " "},
        {"tag", "TTH (x) = " + abc, false, T, false, false, false, false, false, false, " "},
        {"tag, time", "TTH (x) = " + abc + " 3 " + t, false, T, false, false, false, false, true, false, " "},
        {"tag, leaves, time", "TTH (x) = " + abc + " 2048 " + two + " " + t, false, T, false, false, false, false,
         true, true, " "},
        {"rhash --bsd", "TTH   (plain.txt) = asd4ujseh5m47pdyb46kbtsqtsgdklbhyxomuia", false, T, true, false, false,
         false, false, false, "   "},
        {"rhash --bsd --uppercase", "TTH   (plain.txt) = " + abc, false, T, false, false, false, false, false, false,
         "   "},
        {"rhash --bsd --hex", "TTH   (plain.txt) = " + std::string(hex), false, T, true, true, false, false, false,
         false, "   "},
        {"tabs before (", "TTH\t \t(x) = " + abc + "\r", false, T, false, false, false, false, false, false, "\t \t"},
        {"no gap", "TTH(x) = " + abc, false, T, false, false, false, false, false, false, ""},
        {"magnet", "magnet:?xt=urn:tree:tiger:" + abc + "&xl=3&dn=sp%20ace", false, M, false, false, false, false,
         false, false, " "},
        {"magnet, leaves, time", "magnet:?xt=urn:tree:tiger:" + abc + "&xl=3&x.tthl=" + abc + "&x.mtime=" + t +
         "&dn=x", false, M, false, false, false, false, true, true, " "},
        {"rhash --magnet", "magnet:?xl=3&dn=sp%20ace%26a%3db%25c%2bd~e%28x%29%21%2a&xt=urn:tree:tiger:" +
         std::string(r), false, M, true, false, false, true, false, false, " "},
        {"rhash --magnet --uppercase", "magnet:?xl=3&dn=plain.txt&xt=urn:tree:tiger:" + abc, false, M, false, false,
         false, true, false, false, " "},
        {"rhash --magnet --hex", "magnet:?xl=3&dn=plain.txt&xt=urn:tree:tiger:" + std::string(hex), false, M, true,
         true, false, true, false, false, " "},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        list_entry e{};
        line_style style;
        ASSERT_EQ(parse_line(w.line, w.first, &e, &style), parse_status::entry);
        EXPECT_EQ(style.form, w.form);
        EXPECT_EQ(style.lowercase, w.lowercase);
        EXPECT_EQ(style.hex, w.hex);
        EXPECT_EQ(style.star, w.star);
        EXPECT_EQ(style.rhash_magnet, w.rhash_magnet);
        EXPECT_EQ(style.mtime, w.mtime);
        EXPECT_EQ(style.leaves, w.leaves);
        EXPECT_EQ(style.tag_gap, w.tag_gap);
        EXPECT_EQ(style.crlf, w.line.back() == '\r');
        EXPECT_EQ(style.bom, w.first);
        EXPECT_EQ(e.has_mtime, w.mtime);
        EXPECT_EQ(e.mtime_ns, w.mtime ? int64_t{1700000000123456789} : 0);
        EXPECT_EQ(format_line(style, e), w.line);
    }
}

TEST(LineStyle, Times) {
    const std::vector<uint8_t> root = root_bytes(R);
    const std::pair<int64_t, const char*> rows[] = {
        {0, "1970-01-01T00:00:00.000000000Z"},
        {-1, "1969-12-31T23:59:59.999999999Z"},
        {951782400'000000000, "2000-02-29T00:00:00.000000000Z"},
        {INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
        {INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
    };
    for (const auto& [ns, text] : rows) {
        SCOPED_TRACE(text);
        const std::string line = format_line({}, root.data(), "x", 5, false, nullptr, 0, true, ns);
        EXPECT_EQ(line, abc + " 5 " + text + "  x");
        list_entry e{};
        ASSERT_EQ(parse_line(line, false, &e), parse_status::entry);
        EXPECT_EQ(e.mtime_ns, ns);
    }
    // Bad times on lines good in every other way.
    for (const char* t : {"2023-02-29T00:00:00.000000000Z", "2023-13-01T00:00:00.000000000Z",
                          "2023-01-01T24:00:00.000000000Z", "2023-01-01T00:00:60.000000000Z",
                          "2023-01-01T00:00:00.00000000Z", "2023-01-01 00:00:00.000000000Z",
                          "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z",
                          "2023-01-01T00:00:00.000000000z"}) {
        SCOPED_TRACE(t);
        list_entry e{};
        EXPECT_EQ(parse_line(abc + " 5 " + t + "  x", false, &e), parse_status::bad);
        EXPECT_EQ(parse_line("TTH (x) = " + abc + " 5 " + t, false, &e), parse_status::bad);
        EXPECT_EQ(parse_line("magnet:?xt=urn:tree:tiger:" + abc + "&xl=5&x.mtime=" + t + "&dn=x", false, &e),
                  parse_status::bad);
    }
    list_entry e{};
    EXPECT_EQ(parse_line("magnet:?xt=urn:tree:tiger:" + abc + "&x.mtime=2023-01-01T00:00:00.000000000Z&dn=x", false,
                         &e),
              parse_status::bad);
}

// Random names and styles: a line formatted in a style parses back to that
// style, and formats again to the same bytes.
TEST(LineStyle, RoundTrips) {
    std::mt19937_64 rng(test_support::test_seed());
    const char specials[] = {'\\', '\n', '\r', ' ', '%', '&', '=', ')', '(', '*', '#', '\t', '\xEF', '~', 'Z'};
    for (int i = 0; i < 20000; ++i) {
        std::string name(1 + rng() % 16, '\0');
        for (char& c : name) {
            c = rng() % 3 == 0 ? specials[rng() % sizeof specials] : static_cast<char>(rng());
            if (c == '\0') c = '\x01';
        }
        const std::vector<uint8_t> root = test_support::random_bytes(rng, 24);
        uint64_t size = rng() >> (rng() % 64);
        std::vector<uint8_t> level;
        if (rng() % 3 == 0) {
            const uint64_t count = 1 + rng() % 4;
            size = count == 1 ? rng() % 1025 : (count - 1) * 1024 + 1 + rng() % 1024;
            level = test_support::random_bytes(rng, static_cast<size_t>(count) * 24);
        }
        line_style style;
        style.form = static_cast<line_form>(rng() % 3);
        style.rhash_magnet = style.form == line_form::magnet && rng() % 2 == 0;
        const bool cased = style.form != line_form::magnet || style.rhash_magnet;
        style.lowercase = cased && rng() % 2 == 0;
        style.hex = cased && rng() % 3 == 0;
        style.star = style.form == line_form::plain && rng() % 2 == 0;
        if (style.form == line_form::tag) style.tag_gap = std::string(rng() % 4, rng() % 2 ? ' ' : '\t');
        style.crlf = rng() % 2 == 0;
        style.bom = rng() % 4 == 0;
        const bool timed = rng() % 2 == 0;
        const auto ns = static_cast<int64_t>(rng());
        const std::string line =
            format_line(style, root.data(), name, size, false, level.data(), level.size() / 24, timed, ns);
        SCOPED_TRACE(testing::PrintToString(line));
        list_entry e{};
        line_style got;
        ASSERT_EQ(parse_line(line, style.bom, &e, &got), parse_status::entry);
        ASSERT_EQ(e.name, name);
        ASSERT_EQ(e.has_mtime, timed);
        ASSERT_EQ(e.mtime_ns, timed ? ns : 0);
        ASSERT_EQ(got.form, style.form);
        ASSERT_EQ(got.star, style.star);
        ASSERT_EQ(got.tag_gap, style.form == line_form::tag ? style.tag_gap : " ");
        ASSERT_EQ(got.crlf, style.crlf);
        ASSERT_EQ(got.bom, style.bom);
        ASSERT_EQ(got.mtime, timed);
        ASSERT_EQ(got.leaves, !level.empty());
        ASSERT_EQ(format_line(got, e), line);
    }
}

}  // namespace
