// getopt and getopt_long over an argument vector and an option string taken
// from the input: they never read out of bounds (each element and the vector
// are exact-size heap blocks), return only what the option string and the
// long option table allow, end within one call per option character, and
// afterwards every element is still present exactly once, element 0 in its
// place, and the operands from optind on keep their order.
#include <algorithm>
#include <vector>

#include "fuzz.h"
#include "getopt.h"

namespace {

constexpr size_t max_elements = 64;

struct element {
    std::unique_ptr<char[]> text;
    size_t len;
};

element make_element(const uint8_t* data, size_t len) {
    element e{std::unique_ptr<char[]>(new char[len + 1]), len};
    if (len) std::memcpy(e.text.get(), data, len);
    e.text[len] = '\0';
    return e;
}

// Long options return values above any byte, so that they cannot pass for a
// short option; names that are prefixes of each other, aliases, each kind of
// argument and a flag.
int flag = 0;
constexpr int flag_val = 7;
const tth::option long_options[] = {
    {"verbose", tth::no_argument, nullptr, 0x100},
    {"verb", tth::no_argument, nullptr, 0x101},
    {"output", tth::required_argument, nullptr, 0x102},
    {"o", tth::required_argument, nullptr, 0x103},
    {"color", tth::optional_argument, nullptr, 0x104},
    {"colour", tth::optional_argument, nullptr, 0x104},
    {"quiet", tth::no_argument, &flag, flag_val},
    {"", tth::no_argument, nullptr, 0x105},
    {nullptr, 0, nullptr, 0},
};
constexpr int long_count = static_cast<int>(std::size(long_options)) - 1;

// One parse of the input's vector, by getopt (longopts null) or getopt_long.
void parse(const element& optstring, const std::vector<element>& elements, const tth::option* longopts) {
    const int argc = static_cast<int>(elements.size());
    std::unique_ptr<char*[]> argv(new char*[elements.size() + 1]);
    size_t option_chars = 0;
    for (size_t i = 0; i < elements.size(); ++i) {
        argv[i] = elements[i].text.get();
        option_chars += elements[i].len;
    }
    argv[elements.size()] = nullptr;

    auto original_index = [&](const char* text) -> size_t {
        for (size_t i = 0; i < elements.size(); ++i)
            if (elements[i].text.get() == text) return i;
        return elements.size();
    };
    auto inside_an_element = [&](const char* q) {
        for (const element& e : elements)
            if (q >= e.text.get() && q <= e.text.get() + e.len) return true;
        return false;
    };

    tth::optind = 0;  // the parser's state is process-wide: start anew
    tth::opterr = 0;
    tth::optarg = nullptr;
    tth::optopt = 0;
    flag = 0;
    size_t calls = 0;
    for (;;) {
        int longindex = -1;
        tth::optarg = nullptr;
        const int c = longopts ? tth::getopt_long(argc, argv.get(), optstring.text.get(), longopts, &longindex)
                               : tth::getopt(argc, argv.get(), optstring.text.get());
        FUZZ_REQUIRE(++calls <= option_chars + 1);
        FUZZ_REQUIRE(tth::optind >= 1 && tth::optind <= argc);
        if (c == -1) break;
        if (c == '?') {
            FUZZ_REQUIRE(longindex == -1);
            continue;
        }
        if (longindex != -1) {
            FUZZ_REQUIRE(longopts != nullptr && longindex >= 0 && longindex < long_count);
            const tth::option& o = longopts[longindex];
            FUZZ_REQUIRE(o.name[0] != '\0');  // an empty name matches nothing
            FUZZ_REQUIRE(o.flag ? c == 0 && *o.flag == o.val : c == o.val);
            if (o.has_arg == tth::required_argument) FUZZ_REQUIRE(tth::optarg && inside_an_element(tth::optarg));
            if (o.has_arg == tth::no_argument) FUZZ_REQUIRE(tth::optarg == nullptr);
            if (tth::optarg) FUZZ_REQUIRE(inside_an_element(tth::optarg));
            continue;
        }
        FUZZ_REQUIRE(c > 0 && c <= 0xFF);
        const char* entry = static_cast<const char*>(std::memchr(optstring.text.get(), c, optstring.len));
        FUZZ_REQUIRE(entry != nullptr);
        if (entry[1] == ':' && tth::optarg) FUZZ_REQUIRE(inside_an_element(tth::optarg));
    }

    FUZZ_REQUIRE(argv[0] == elements[0].text.get());
    FUZZ_REQUIRE(argv[elements.size()] == nullptr);
    std::vector<bool> seen(elements.size(), false);
    for (size_t i = 0; i < elements.size(); ++i) {
        const size_t orig = original_index(argv[i]);
        FUZZ_REQUIRE(orig < elements.size() && !seen[orig]);
        seen[orig] = true;
    }
    for (int i = tth::optind + 1; i < argc; ++i)
        FUZZ_REQUIRE(original_index(argv[i - 1]) < original_index(argv[i]));
}

}  // namespace

// Input: the option string, then the elements after the program name, each
// ended by a zero byte (the last one by the end of the input). Both parsers
// get the same vector.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* end = data + size;
    const uint8_t* p = std::find(data, end, 0);
    const element optstring = make_element(data, static_cast<size_t>(p - data));

    std::vector<element> elements;
    elements.push_back(make_element(reinterpret_cast<const uint8_t*>("fuzz"), 4));
    while (p != end && elements.size() < max_elements) {
        const uint8_t* start = p + 1;
        p = std::find(start, end, 0);
        elements.push_back(make_element(start, static_cast<size_t>(p - start)));
    }
    parse(optstring, elements, nullptr);
    parse(optstring, elements, long_options);
    return 0;
}
