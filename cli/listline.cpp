#include "listline.h"

namespace tth::cli {

std::string format_line(const format_options&, const uint8_t[24], std::string_view, uint64_t, bool) {
    return {};
}

parse_status parse_line(std::string_view, bool, list_entry*) { return parse_status::bad; }

}  // namespace tth::cli
