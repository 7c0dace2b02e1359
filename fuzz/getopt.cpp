// getopt over an argument vector and an option string taken from the input:
// it never reads out of bounds (each element and the vector are exact-size
// heap blocks), returns only what the option string allows, ends within one
// call per option character, and afterwards every element is still present
// exactly once, element 0 in its place, and the operands from optind on keep
// their order.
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

}  // namespace

// Input: the option string, then the elements after the program name, each
// ended by a zero byte (the last one by the end of the input).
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
    size_t calls = 0;
    for (;;) {
        const int c = tth::getopt(argc, argv.get(), optstring.text.get());
        FUZZ_REQUIRE(++calls <= option_chars + 1);
        FUZZ_REQUIRE(tth::optind >= 1 && tth::optind <= argc);
        if (c == -1) break;
        if (c == '?') continue;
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
    return 0;
}
