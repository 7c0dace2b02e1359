/*
 * Tests tth::getopt and tth::getopt_long, mostly through tables. Each table row is copied into a
 * writable vector_of_args, parse calls the parser until it reports the end, and call turns each
 * result into a short text; the row then states the expected texts, the final optind and the order
 * of the vector afterwards. The parser keeps its position and settings in globals (optind, optarg,
 * optopt, opterr), so each parse begins by setting optind to 0, and a test that changes opterr
 * sets it back to 1.
 */
#include "getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A writable argument vector over its own copies of the texts.
struct vector_of_args {
    std::vector<std::string> texts;
    // Points into texts, so texts must not change after construction, and a copied object would
    // still point at the strings of the one it was copied from. No null pointer follows the last
    // element: argc alone tells the parser where to stop.
    std::vector<char*> argv;

    explicit vector_of_args(const std::vector<std::string>& args) : texts(args) {
        for (std::string& t : texts) argv.push_back(t.data());
    }
    int argc() const { return static_cast<int>(argv.size()); }
    // Builds a new string from each pointer, so it shows the order the parser has left in argv,
    // while texts keeps the order given.
    std::vector<std::string> elements() const { return {argv.begin(), argv.end()}; }
};

// A marker known by its address: if optarg still points here after a call, the parser has not
// touched it. That tells "left alone" apart from "set to null".
char stale[] = "stale";

// One call as text: "o", "o=file" (optarg set), "o=(null)" (optarg cleared),
// "?x" ('?' with optopt x; "?" alone for optopt 0), "end" (-1). With long
// options, getopt_long is called instead: "0" is a flag stored, and "@i"
// follows when *longindex was set to i.
std::string call(vector_of_args& v, const char* optstring, const tth::option* longopts = nullptr) {
    tth::optarg = stale;
    tth::optopt = 0;
    // No table entry has index -1, so any other value afterwards was stored by getopt_long.
    int longindex = -1;
    const int c = longopts ? tth::getopt_long(v.argc(), v.argv.data(), optstring, longopts, &longindex)
                           : tth::getopt(v.argc(), v.argv.data(), optstring);
    if (c == -1) return "end";
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap in
    // operator+(const char*, std::string&&).
    std::string s(1, c == 0 ? '0' : static_cast<char>(c));
    // A '?' result leaves out optarg and adds optopt, which call cleared beforehand. So "?o" names
    // the option at fault, while a plain "?" means that the parser gave none, as for an unknown or
    // ambiguous long name.
    if (c == '?') {
        if (tth::optopt != 0) s += static_cast<char>(tth::optopt);
        if (longindex != -1) s += "@set";  // never on a failure
        return s;
    }
    // Compares addresses. An empty argument gives "o=" and a cleared optarg "o=(null)", so the two
    // cannot be confused in a table.
    if (tth::optarg != stale) {
        s += '=';
        s += tth::optarg != nullptr ? tth::optarg : "(null)";
    }
    if (longindex != -1) {
        s += '@';
        s += std::to_string(longindex);
    }
    return s;
}

// Calls until -1 (or a bound, for a parser that never ends).
std::vector<std::string> parse(vector_of_args& v, const char* optstring, const tth::option* longopts = nullptr) {
    // The value 0 makes the parser start anew; otherwise it would go on from where the previous
    // vector left it. optind is not restored at the end, because the callers check its final
    // value.
    tth::optind = 0;
    std::vector<std::string> course;
    // The check for an empty course must come first, as back() needs an element. A parser that
    // never ends stops after 20 texts and then fails the comparison with the expected course.
    while (course.size() < 20 && (course.empty() || course.back() != "end"))
        course.push_back(call(v, optstring, longopts));
    return course;
}

// One row for getopt. The name goes into the failure trace; args includes the program name as
// element 0.
struct parse_case {
    const char* name;
    std::vector<std::string> args;
    const char* optstring;
    // The texts made by call, in order, with the closing "end" included.
    std::vector<std::string> course;
    // Index of the first operand in the rearranged vector, or the argument count when none is
    // left. For prog a -x b -y c it is 3, where "a" stands after the two options.
    int optind;
    std::vector<std::string> after;  // the vector when parsing has ended
};

void check_parses(const std::vector<parse_case>& cases) {
    // Several rows make the parser fail on purpose, and this keeps its messages off standard
    // error. The value is global, so it goes back to 1 below for the tests that follow.
    tth::opterr = 0;
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        vector_of_args v(c.args);
        // parse has to run before the two checks below, which look at the optind and the order
        // that it leaves behind.
        EXPECT_EQ(parse(v, c.optstring), c.course);
        EXPECT_EQ(tth::optind, c.optind);
        EXPECT_EQ(v.elements(), c.after);
    }
    tth::opterr = 1;
}

TEST(Getopt, OptionsAndTheirArguments) {
    // An attached argument uses up one element and a separate one two, which the final optind
    // shows: 2 for "-ofile", 3 for "-o file". A required argument is taken whatever it looks like,
    // even "-y" or "--". Within a group, the first letter that takes an argument takes the rest of
    // the element: "-vofile" gives v, then o with "file".
    check_parses({
        {"only the program name", {"prog"}, "o", {"end"}, 1, {"prog"}},
        {"-ofile", {"prog", "-ofile"}, "o:", {"o=file", "end"}, 2, {"prog", "-ofile"}},
        {"-o file", {"prog", "-o", "file"}, "o:", {"o=file", "end"}, 3, {"prog", "-o", "file"}},
        {"an argument that looks like an option", {"prog", "-o", "-y", "-y"}, "o:y", {"o=-y", "y", "end"}, 4,
         {"prog", "-o", "-y", "-y"}},
        {"the end marker as an argument", {"prog", "-o", "--", "-y"}, "o:y", {"o=--", "y", "end"}, 4,
         {"prog", "-o", "--", "-y"}},
        {"-o alone lacks its argument", {"prog", "-o"}, "o:", {"?o", "end"}, 2, {"prog", "-o"}},
        {"-: is the option ':'", {"prog", "-:"}, "o:", {":", "end"}, 2, {"prog", "-:"}},
        // The plain search finds the ':' that marks o's argument, and one ':'
        // follows it: ':' is an option with a required argument, not an optional one.
        {"with o::, -: takes the next element", {"prog", "-:", "x"}, "o::", {":=x", "end"}, 3, {"prog", "-:", "x"}},
        {"with o::, -: alone lacks its argument", {"prog", "-:"}, "o::", {"?:", "end"}, 2, {"prog", "-:"}},
        {"with o::, -: moves with its argument", {"prog", "in", "-:", "x"}, "o::", {":=x", "end"}, 3,
         {"prog", "-:", "x", "in"}},
        {"a group, unknown letters included", {"prog", "-ghi"}, "g", {"g", "?h", "?i", "end"}, 2, {"prog", "-ghi"}},
        {"a group ending in an attached argument", {"prog", "-vofile"}, "vo:", {"v", "o=file", "end"}, 2,
         {"prog", "-vofile"}},
        {"a group whose last option takes the next element", {"prog", "-vo", "file"}, "vo:", {"v", "o=file", "end"},
         3, {"prog", "-vo", "file"}},
        {"optional argument attached", {"prog", "-ofile"}, "o::", {"o=file", "end"}, 2, {"prog", "-ofile"}},
        {"optional argument never from the next element", {"prog", "-o", "file"}, "o::", {"o=(null)", "end"}, 2,
         {"prog", "-o", "file"}},
    });
}

TEST(Getopt, OperandsMoveBehindTheOptions) {
    // In the first row -x moves before a, then -y before a and b, which gives prog -x -y a b c.
    // The last two rows differ in where "--" stands: reached among the options it ends them and is
    // counted in optind; behind an operand it is passed over, -a after it is still found, and it
    // stays among the operands.
    check_parses({
        {"operands keep their order", {"prog", "a", "-x", "b", "-y", "c"}, "xy", {"x", "y", "end"}, 3,
         {"prog", "-x", "-y", "a", "b", "c"}},
        {"operands only", {"prog", "a", "b"}, "x", {"end"}, 1, {"prog", "a", "b"}},
        {"a lone - is an operand", {"prog", "-", "-a"}, "a", {"a", "end"}, 2, {"prog", "-a", "-"}},
        {"-- ends the options", {"prog", "-a", "--", "-b"}, "ab", {"a", "end"}, 3, {"prog", "-a", "--", "-b"}},
        {"-- after an operand is passed over and stays", {"prog", "x", "--", "-a", "y"}, "a", {"a", "end"}, 2,
         {"prog", "-a", "x", "--", "y"}},
    });
}

// Found behind an operand, an option that takes the next element moves with
// it; otherwise it would be handed the operand that stood before it.
TEST(Getopt, MovedOptionBringsItsArgument) {
    // In the second row the pair "-vo out" moves in front of a and b together, so optind ends at
    // 3, where "a" now stands. When the argument is attached, optional or missing, one element
    // moves and optind ends at 2.
    check_parses({
        {"prog in.txt -o out.txt", {"prog", "in.txt", "-o", "out.txt"}, "o:", {"o=out.txt", "end"}, 3,
         {"prog", "-o", "out.txt", "in.txt"}},
        {"a group behind two operands", {"prog", "a", "b", "-vo", "out", "c"}, "vo:", {"v", "o=out", "end"}, 3,
         {"prog", "-vo", "out", "a", "b", "c"}},
        {"an argument that looks like an option", {"prog", "in", "-o", "-x"}, "o:x", {"o=-x", "end"}, 3,
         {"prog", "-o", "-x", "in"}},
        {"an attached argument moves alone", {"prog", "in", "-oout", "x"}, "o:", {"o=out", "end"}, 2,
         {"prog", "-oout", "in", "x"}},
        {"an optional argument moves alone", {"prog", "in", "-o", "x"}, "o::", {"o=(null)", "end"}, 2,
         {"prog", "-o", "in", "x"}},
        {"a missing argument moves alone", {"prog", "in", "-o"}, "o:", {"?o", "end"}, 2, {"prog", "-o", "in"}},
    });
}

// Its address is stored in long_options below, so it has to outlive each test. A table row that
// parses --quiet leaves 'q' in it, so a test that reads it must clear it first.
int quiet_flag = 0;

// Prefixes of each other ("verb" is also a prefix of "verbose"), two aliases
// of one meaning, each kind of argument and a flag.
const tth::option long_options[] = {
    {"verbose", tth::no_argument, nullptr, 'v'},
    {"verb", tth::no_argument, nullptr, 'V'},
    {"output", tth::required_argument, nullptr, 'o'},
    {"color", tth::optional_argument, nullptr, 'C'},
    {"colour", tth::optional_argument, nullptr, 'C'},
    {"check", tth::no_argument, nullptr, 'c'},
    {"quiet", tth::no_argument, &quiet_flag, 'q'},
    {nullptr, 0, nullptr, 0},
};

// One row for getopt_long, with the fields of parse_case. The option table is not part of the row,
// because check_long_parses passes long_options for all of them.
struct long_case {
    const char* name;
    std::vector<std::string> args;
    const char* optstring;
    std::vector<std::string> course;
    int optind;
    std::vector<std::string> after;
};

void check_long_parses(const std::vector<long_case>& cases) {
    tth::opterr = 0;
    for (const long_case& c : cases) {
        SCOPED_TRACE(c.name);
        vector_of_args v(c.args);
        // Passing the table makes call use getopt_long; optstring still holds the short options
        // and is empty in most rows.
        EXPECT_EQ(parse(v, c.optstring, long_options), c.course);
        EXPECT_EQ(tth::optind, c.optind);
        EXPECT_EQ(v.elements(), c.after);
    }
    tth::opterr = 1;
}

TEST(GetoptLong, NamesAndPrefixes) {
    // The number behind @ is the position in long_options: 0 for verbose, 1 for verb, 5 for check.
    // An entry inserted in the middle of that table shifts these numbers. "--col" fits color and
    // colour, which agree in argument kind, flag and value, so the first of them, 3, is reported;
    // "--c" also fits check and is refused.
    check_long_parses({
        {"a full name", {"prog", "--check"}, "", {"c@5", "end"}, 2, {"prog", "--check"}},
        {"an unambiguous prefix", {"prog", "--ch"}, "", {"c@5", "end"}, 2, {"prog", "--ch"}},
        {"an exact match wins over a longer name", {"prog", "--verb"}, "", {"V@1", "end"}, 2, {"prog", "--verb"}},
        {"a prefix of the longer name only", {"prog", "--verbo"}, "", {"v@0", "end"}, 2, {"prog", "--verbo"}},
        {"a prefix of two meanings is ambiguous", {"prog", "--ver", "--c"}, "", {"?", "?", "end"}, 3,
         {"prog", "--ver", "--c"}},
        {"a prefix of two aliases is not ambiguous", {"prog", "--col"}, "", {"C=(null)@3", "end"}, 2,
         {"prog", "--col"}},
        {"an unknown name", {"prog", "--nope", "--checks"}, "", {"?", "?", "end"}, 3, {"prog", "--nope", "--checks"}},
        {"an empty name matches nothing", {"prog", "--=x"}, "", {"?", "end"}, 2, {"prog", "--=x"}},
        {"a flag is stored and 0 returned", {"prog", "--quiet"}, "", {"0@6", "end"}, 2, {"prog", "--quiet"}},
        {"case matters", {"prog", "--CHECK"}, "", {"?", "end"}, 2, {"prog", "--CHECK"}},
    });
}

TEST(GetoptLong, Arguments) {
    // A refused or missing argument reports the option's val through optopt, so "--check=yes"
    // gives "?c"; for quiet it is 'q' too, although a successful --quiet returns 0. An empty value
    // counts as an argument: "--output=" gives "o=@2", not a missing one.
    check_long_parses({
        {"--name=value", {"prog", "--output=f"}, "", {"o=f@2", "end"}, 2, {"prog", "--output=f"}},
        {"--name value", {"prog", "--output", "f"}, "", {"o=f@2", "end"}, 3, {"prog", "--output", "f"}},
        {"a prefix with =value", {"prog", "--out=f"}, "", {"o=f@2", "end"}, 2, {"prog", "--out=f"}},
        {"only the first = splits", {"prog", "--output=a=b"}, "", {"o=a=b@2", "end"}, 2, {"prog", "--output=a=b"}},
        {"an empty value", {"prog", "--output="}, "", {"o=@2", "end"}, 2, {"prog", "--output="}},
        {"the next element whatever it looks like", {"prog", "--output", "--check"}, "", {"o=--check@2", "end"}, 3,
         {"prog", "--output", "--check"}},
        {"the end marker as an argument", {"prog", "--output", "--", "-x"}, "x", {"o=--@2", "x", "end"}, 4,
         {"prog", "--output", "--", "-x"}},
        {"a missing argument at the end", {"prog", "--output"}, "", {"?o", "end"}, 2, {"prog", "--output"}},
        {"=value on a no_argument option", {"prog", "--check=yes", "--verbo="}, "", {"?c", "?v", "end"}, 3,
         {"prog", "--check=yes", "--verbo="}},
        {"an optional argument with =", {"prog", "--color=red"}, "", {"C=red@3", "end"}, 2, {"prog", "--color=red"}},
        {"an optional argument never from the next element", {"prog", "--color", "red"}, "", {"C=(null)@3", "end"}, 2,
         {"prog", "--color", "red"}},
        {"a flag option refuses =value", {"prog", "--quiet=1"}, "", {"?q", "end"}, 2, {"prog", "--quiet=1"}},
    });
}

TEST(GetoptLong, AmongShortOptionsAndOperands) {
    // The first row has 8 elements and no operand, so nothing moves and optind ends at 8. A result
    // without @ came from a short option: "-c" gives "c", while "--check" gives "c@5". For "in
    // --out out" the short form must be matched to output before the move, or "out" would stay
    // behind as an operand.
    check_long_parses({
        {"mixed with short options", {"prog", "-v", "--check", "-of", "--output", "g", "-o", "h"}, "vo:",
         {"v", "c@5", "o=f", "o=g@2", "o=h", "end"}, 8, {"prog", "-v", "--check", "-of", "--output", "g", "-o", "h"}},
        {"short options keep their letters", {"prog", "-c"}, "c", {"c", "end"}, 2, {"prog", "-c"}},
        {"long options move before the operands", {"prog", "a", "--check", "b", "--verb", "c"}, "",
         {"c@5", "V@1", "end"}, 3, {"prog", "--check", "--verb", "a", "b", "c"}},
        {"a moved option brings its argument", {"prog", "in", "--output", "out", "x"}, "", {"o=out@2", "end"}, 3,
         {"prog", "--output", "out", "in", "x"}},
        {"a moved prefix brings its argument", {"prog", "in", "--out", "out"}, "", {"o=out@2", "end"}, 3,
         {"prog", "--out", "out", "in"}},
        {"=value moves alone", {"prog", "in", "--output=out", "x"}, "", {"o=out@2", "end"}, 2,
         {"prog", "--output=out", "in", "x"}},
        {"an optional argument moves alone", {"prog", "in", "--color", "x"}, "", {"C=(null)@3", "end"}, 2,
         {"prog", "--color", "in", "x"}},
        {"an ambiguous name moves alone", {"prog", "in", "--c", "x"}, "", {"?", "end"}, 2, {"prog", "--c", "in", "x"}},
        {"a missing argument moves alone", {"prog", "in", "--output"}, "", {"?o", "end"}, 2,
         {"prog", "--output", "in"}},
        {"-- ends the options", {"prog", "--check", "--", "--verbose"}, "", {"c@5", "end"}, 3,
         {"prog", "--check", "--", "--verbose"}},
        {"-- after an operand is passed over and stays", {"prog", "x", "--", "--check", "y"}, "", {"c@5", "end"}, 2,
         {"prog", "--check", "x", "--", "y"}},
        {"a lone - is an operand", {"prog", "-", "--check"}, "", {"c@5", "end"}, 2, {"prog", "--check", "-"}},
    });
}

// A flag option writes its val to the flag; the others leave it alone.
TEST(GetoptLong, FlagIsStored) {
    quiet_flag = 0;
    vector_of_args v({"prog", "--check", "--qu"});
    tth::optind = 0;
    // A null longindex is allowed; the table tests above pass a real one. These three calls share
    // one run: the position carries over from call to call, so optind is set to 0 only once.
    EXPECT_EQ(tth::getopt_long(v.argc(), v.argv.data(), "", long_options, nullptr), 'c');
    EXPECT_EQ(quiet_flag, 0);
    // The return value is 0, not 'q'; the value goes to quiet_flag instead.
    EXPECT_EQ(tth::getopt_long(v.argc(), v.argv.data(), "", long_options, nullptr), 0);
    EXPECT_EQ(quiet_flag, 'q');
    EXPECT_EQ(tth::getopt_long(v.argc(), v.argv.data(), "", long_options, nullptr), -1);
    quiet_flag = 0;
}

TEST(GetoptLong, MessagesOnStandardError) {
    // args needs at least two elements, because args[1] labels the trace.
    struct row {
        std::vector<std::string> args;
        const char* message;
    };
    // An unknown or ambiguous name is quoted as typed, with "=1" if there is one. Once a prefix
    // has been matched, the full name is quoted: "--verbo=1" is reported as '--verbose' and
    // "--out" as '--output'. The last row succeeds and must print nothing even with opterr 1.
    const row rows[] = {
        {{"prog", "--nope"}, "prog: unrecognized option '--nope'\n"},
        {{"prog", "--nope=1"}, "prog: unrecognized option '--nope=1'\n"},
        {{"prog", "--ver"}, "prog: option '--ver' is ambiguous; possibilities: '--verbose' '--verb'\n"},
        {{"prog", "--verbo=1"}, "prog: option '--verbose' doesn't allow an argument\n"},
        {{"prog", "--out"}, "prog: option '--output' requires an argument\n"},
        {{"prog", "-x"}, "prog: invalid option -- x\n"},
        {{"prog", "--out=f", "--col", "--check"}, ""},
    };
    for (const row& r : rows) {
        for (int opterr : {1, 0}) {
            SCOPED_TRACE(r.args[1] + " with opterr " + std::to_string(opterr));
            vector_of_args v(r.args);
            tth::opterr = opterr;
            // Capturing starts just before the parse and ends with GetCapturedStderr, so the text
            // compared is what the parser wrote during this one run.
            testing::internal::CaptureStderr();
            parse(v, "", long_options);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), opterr ? r.message : "");
        }
    }
    tth::opterr = 1;
}

TEST(Getopt, OptargPointsIntoTheVector) {
    vector_of_args attached({"prog", "-ofile"});
    tth::optind = 0;
    ASSERT_EQ(tth::getopt(attached.argc(), attached.argv.data(), "o:"), 'o');
    // A pointer comparison: optarg must be the address just behind "-o" in the caller's own
    // element, not a copy of the text.
    EXPECT_EQ(tth::optarg, attached.argv[1] + 2);

    vector_of_args separate({"prog", "-o", "file"});
    // Starts anew for the second vector, so that no position from the first one carries over.
    tth::optind = 0;
    ASSERT_EQ(tth::getopt(separate.argc(), separate.argv.data(), "o:"), 'o');
    EXPECT_EQ(tth::optarg, separate.argv[2]);
}

// Bytes from 0x80 on come back as their unsigned value: never negative, and
// 0xFF never as -1, the end.
TEST(Getopt, HighBytesAreUnsignedOptions) {
    // The first element is a group of two bytes, the second a single option. The option string
    // differs between calls, and each call looks its byte up in the string it is given: 0xff is
    // unknown to the second call and valid for the third.
    vector_of_args v({"prog", "-\xe9\xff", "-\xff"});
    tth::optind = 0;
    tth::opterr = 0;
    // As a signed char this byte would be -23 instead of 233.
    EXPECT_EQ(tth::getopt(v.argc(), v.argv.data(), "\xe9"), 0xe9);
    EXPECT_EQ(tth::getopt(v.argc(), v.argv.data(), "\xe9"), '?');
    EXPECT_EQ(tth::optopt, 0xff);
    EXPECT_EQ(tth::getopt(v.argc(), v.argv.data(), "\xff"), 0xff);
    EXPECT_EQ(tth::getopt(v.argc(), v.argv.data(), "\xff"), -1);
    tth::opterr = 1;
}

// optind 0 starts anew even in the middle of a group.
TEST(Getopt, ResetInsideAGroupStartsAtTheNewVector) {
    vector_of_args first({"prog", "-ab"});
    tth::optind = 0;
    // Stops with 'b' still unread in the group.
    ASSERT_EQ(tth::getopt(first.argc(), first.argv.data(), "ab"), 'a');
    vector_of_args second({"prog", "-c"});
    tth::optind = 0;
    // If the old position survived the reset, this call would go on with 'b', which is not in the
    // option string "c".
    EXPECT_EQ(tth::getopt(second.argc(), second.argv.data(), "c"), 'c');
    EXPECT_EQ(tth::getopt(second.argc(), second.argv.data(), "c"), -1);
    EXPECT_EQ(tth::optind, 2);
}

// The two messages name the program by element 0; opterr 0 silences them.
TEST(Getopt, MessagesOnStandardError) {
    struct row {
        std::vector<std::string> args;
        const char* optstring;
        const char* message;
    };
    // In the third row one element gives both messages: the parser reports x, goes on to o in the
    // same group and finds no argument for it. Element 0 is printed in full, "./tool" and not
    // "tool".
    const row rows[] = {
        {{"prog", "-x"}, "o:", "prog: invalid option -- x\n"},
        {{"prog", "-o"}, "o:", "prog: option requires an argument -- o\n"},
        {{"./tool", "-xo"}, "o:", "./tool: invalid option -- x\n./tool: option requires an argument -- o\n"},
        {{"prog", "-ofile", "-o", "x"}, "o:", ""},
    };
    for (const row& r : rows) {
        for (int opterr : {1, 0}) {
            SCOPED_TRACE(r.args[1] + " with opterr " + std::to_string(opterr));
            vector_of_args v(r.args);
            tth::opterr = opterr;
            testing::internal::CaptureStderr();
            parse(v, r.optstring);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), opterr ? r.message : "");
        }
    }
    tth::opterr = 1;
}

}  // namespace
