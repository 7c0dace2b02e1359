#include "getopt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tth {

int optind = 0;
char* optarg = nullptr;
int opterr = 1;
int optopt = 0;

namespace {

int optpos = 0;  // offset of the next option character in argv[optind]; 0 at a new element
// The element at optind was moved in front of the operands without the argument
// it needs: what follows it now is an operand, not its argument.
bool argument_missing = false;

bool is_end_marker(const char* element) { return std::strcmp(element, "--") == 0; }

bool is_option_element(const char* element) {
    return element[0] == '-' && element[1] != '\0' && !is_end_marker(element);
}

// The option string's entry for c, or null. c is never the terminator, so the
// one or two ':' behind an entry can be read without running off the string.
const char* find_option(const char* optstring, int c) { return std::strchr(optstring, c); }

bool takes_argument(const char* entry) { return entry[1] == ':'; }
bool takes_optional_argument(const char* entry) { return entry[1] == ':' && entry[2] == ':'; }

// Whether parsing the option element would take the element after it as an
// argument: its last option needs one and nothing of it is attached.
bool wants_next_element(const char* element, const char* optstring) {
    for (const char* p = element + 1; *p != '\0'; ++p) {
        const char* entry = find_option(optstring, static_cast<unsigned char>(*p));
        if (entry == nullptr || !takes_argument(entry)) continue;
        return p[1] == '\0' && !takes_optional_argument(entry);
    }
    return false;
}

void advance(const char* element) {
    if (element[optpos + 1] != '\0') {
        ++optpos;
    } else {
        ++optind;
        optpos = 0;
    }
}

}  // namespace

int getopt(int argc, char** argv, const char* optstring) {
    if (optind <= 0) {
        optind = 1;
        optpos = 0;
    }
    if (optpos == 0) {
        argument_missing = false;
        if (optind >= argc) return -1;
        if (is_end_marker(argv[optind])) {
            ++optind;
            return -1;
        }
        if (!is_option_element(argv[optind])) {
            int j = optind + 1;
            while (j < argc && !is_option_element(argv[j])) ++j;
            if (j == argc) return -1;
            // An option that takes the next element as its argument brings it
            // along, or it would be handed the operand that stood before it.
            const bool wants_next = wants_next_element(argv[j], optstring);
            const int count = wants_next && j + 1 < argc ? 2 : 1;
            argument_missing = wants_next && j + 1 == argc;
            std::rotate(argv + optind, argv + j, argv + j + count);  // operands keep their order
        }
        optpos = 1;
    }

    const char* element = argv[optind];
    // As unsigned: bytes from 0x80 on must not come back negative, or as -1.
    const int c = static_cast<unsigned char>(element[optpos]);
    const char* entry = find_option(optstring, c);
    if (entry == nullptr) {
        optopt = c;
        advance(element);
        if (opterr) std::fprintf(stderr, "%s: invalid option -- %c\n", argv[0], c);
        return '?';
    }
    if (!takes_argument(entry)) {
        advance(element);
        return c;
    }
    if (element[optpos + 1] != '\0') {
        optarg = argv[optind] + optpos + 1;
        ++optind;
    } else if (takes_optional_argument(entry)) {
        optarg = nullptr;
        ++optind;
    } else if (optind + 1 >= argc || argument_missing) {
        optopt = c;
        if (opterr) std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
        ++optind;
        optpos = 0;
        return '?';
    } else {
        optarg = argv[optind + 1];
        optind += 2;
    }
    optpos = 0;
    return c;
}

}  // namespace tth
