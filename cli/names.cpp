#include "names.h"

#include <vector>

namespace tth::cli {

std::string lexical_name(std::string_view name, bool backslash_separates) {
    auto separator = [&](char c) { return c == '/' || (backslash_separates && c == '\\'); };
    const bool absolute = !name.empty() && separator(name.front());
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at < name.size()) {
        while (at < name.size() && separator(name[at])) ++at;
        size_t end = at;
        while (end < name.size() && !separator(name[end])) ++end;
        const std::string_view part = name.substr(at, end - at);
        at = end;
        if (part.empty() || part == ".") continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        // "/.." is "/"; a relative name may climb out of where it starts.
        if (part == ".." && absolute) continue;
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += '/';
        out.append(parts[i]);
    }
    return out.empty() ? "." : out;
}

}  // namespace tth::cli
