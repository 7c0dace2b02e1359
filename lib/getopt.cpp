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

bool is_long_element(const char* element, const option* longopts) {
    return longopts != nullptr && element[0] == '-' && element[1] == '-' && element[2] != '\0';
}

// The long option that the name (up to '=' or the end of the element) stands
// for: the exact match, else the only option it is a prefix of; several
// prefixes of one meaning (same has_arg, flag and val: aliases) count as one.
// An empty name matches nothing.
struct long_match {
    const option* found;  // null: unknown, or ambiguous
    bool ambiguous;
};

long_match find_long_option(const option* longopts, const char* name, size_t length) {
    long_match m{nullptr, false};
    if (length == 0) return m;
    for (const option* o = longopts; o->name != nullptr; ++o) {
        if (std::strncmp(o->name, name, length) != 0) continue;
        if (o->name[length] == '\0') return {o, false};
        if (m.found == nullptr) {
            m.found = o;
        } else if (o->has_arg != m.found->has_arg || o->flag != m.found->flag || o->val != m.found->val) {
            m.ambiguous = true;
        }
    }
    if (m.ambiguous) m.found = nullptr;
    return m;
}

size_t long_name_length(const char* name) { return std::strcspn(name, "="); }

// Whether parsing the option element would take the element after it as an
// argument: its last option needs one and nothing of it is attached.
bool wants_next_element(const char* element, const char* optstring, const option* longopts) {
    if (is_long_element(element, longopts)) {
        const char* name = element + 2;
        const size_t length = long_name_length(name);
        const long_match m = find_long_option(longopts, name, length);
        return m.found != nullptr && m.found->has_arg == required_argument && name[length] == '\0';
    }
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

// One long option element, consumed whole. The messages follow GNU's: the
// element as given for an unknown or ambiguous name, the option's full name
// for a wrong or missing argument.
int parse_long_option(int argc, char** argv, const option* longopts, int* longindex) {
    char* name = argv[optind] + 2;
    const size_t length = long_name_length(name);
    const long_match m = find_long_option(longopts, name, length);
    ++optind;
    optpos = 0;
    if (m.found == nullptr) {
        optopt = 0;
        if (opterr && m.ambiguous) {
            std::fprintf(stderr, "%s: option '--%s' is ambiguous; possibilities:", argv[0], name);
            for (const option* o = longopts; o->name != nullptr; ++o)
                if (std::strncmp(o->name, name, length) == 0) std::fprintf(stderr, " '--%s'", o->name);
            std::fputc('\n', stderr);
        } else if (opterr) {
            std::fprintf(stderr, "%s: unrecognized option '--%s'\n", argv[0], name);
        }
        return '?';
    }
    const option& o = *m.found;
    if (name[length] == '=') {
        if (o.has_arg == no_argument) {
            optopt = o.val;
            if (opterr) std::fprintf(stderr, "%s: option '--%s' doesn't allow an argument\n", argv[0], o.name);
            return '?';
        }
        optarg = name + length + 1;
    } else if (o.has_arg == required_argument) {
        if (optind >= argc || argument_missing) {
            optopt = o.val;
            if (opterr) std::fprintf(stderr, "%s: option '--%s' requires an argument\n", argv[0], o.name);
            return '?';
        }
        optarg = argv[optind++];
    } else if (o.has_arg == optional_argument) {
        optarg = nullptr;  // only "--name=value" gives one
    }
    if (longindex != nullptr) *longindex = static_cast<int>(m.found - longopts);
    if (o.flag != nullptr) {
        *o.flag = o.val;
        return 0;
    }
    return o.val;
}

// getopt's steps, with long options when longopts is not null.
int next_option(int argc, char** argv, const char* optstring, const option* longopts, int* longindex) {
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
            const bool wants_next = wants_next_element(argv[j], optstring, longopts);
            const int count = wants_next && j + 1 < argc ? 2 : 1;
            argument_missing = wants_next && j + 1 == argc;
            std::rotate(argv + optind, argv + j, argv + j + count);  // operands keep their order
        }
        optpos = 1;
        if (is_long_element(argv[optind], longopts)) return parse_long_option(argc, argv, longopts, longindex);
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

}  // namespace

int getopt(int argc, char** argv, const char* optstring) {
    return next_option(argc, argv, optstring, nullptr, nullptr);
}

int getopt_long(int argc, char** argv, const char* optstring, const option* longopts, int* longindex) {
    return next_option(argc, argv, optstring, longopts, longindex);
}

}  // namespace tth
