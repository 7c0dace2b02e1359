// The progress line and the --speed lines, in one set of units: MiB, MiB/s.
#include "progress_line.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

namespace tth::cli {

namespace {

constexpr uint64_t mib = uint64_t{1} << 20;
// The terminal's width is not asked for: a line that wraps would leave its
// first rows behind at each redraw, so the line keeps to the narrowest usual.
constexpr size_t line_columns = 79;
constexpr size_t least_name_columns = 24;

// Tenths of a MiB, rounded down: a figure never shows a file done early.
std::string mib_text(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64, bytes / mib, bytes % mib * 10 / mib);
    return text;
}

// Tenths of a percent of done in total (done <= total, total > 0), rounded
// down, so that 100% is all of it.
std::string percent_text(uint64_t done, uint64_t total) {
    uint64_t permille = 1000;
    if (done < total) {
        permille = static_cast<uint64_t>(static_cast<double>(done) * 1000.0 / static_cast<double>(total));
        if (permille > 999) permille = 999;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 "%%", permille / 10, permille % 10);
    return text;
}

// "M:SS" or "H:MM:SS", rounded up so that 0:00 is never left while work is;
// empty past 99 hours, which is no estimate.
std::string duration_text(double seconds) {
    if (!(seconds >= 0) || seconds >= 100.0 * 3600) return "";
    const auto s = static_cast<unsigned>(std::ceil(seconds));
    char text[24];
    if (s < 3600) std::snprintf(text, sizeof text, "%u:%02u", s / 60, s % 60);
    else std::snprintf(text, sizeof text, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    return text;
}

// Columns of UTF-8 text, a column a character.
size_t columns_of(std::string_view text) {
    size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The end of text in at most room columns, "..." in front of what is cut:
// the end of a path says most about it.
std::string fitted(const std::string& text, size_t room) {
    size_t columns = columns_of(text);
    if (columns <= room) return text;
    size_t at = 0;
    for (; columns > room - 3; ++at) columns -= (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return "..." + text.substr(at);
}

std::string line_text(const progress_view& view) {
    // A stream's bytes count in bytes_done as they are read, in no total:
    // what is known of the run is at least what has been read.
    const bool stream = view.item_total == ~uint64_t{0};
    uint64_t known = view.bytes_total + (stream ? view.item_done : 0);
    const bool final = view.all_known && !stream && !view.open_ended && view.bytes_done <= known;
    if (known < view.bytes_done) known = view.bytes_done;
    std::string text = "[";
    text += std::to_string(view.delivered) + "/" + std::to_string(view.known) + (view.all_known ? "" : "+") +
            " files, " + mib_text(view.bytes_done) + " of " + mib_text(known) + (final ? "" : "+") + " MiB";
    if (final && known > 0) {
        text += ", " + percent_text(view.bytes_done, known);
        // The rate so far says little in the first second.
        if (view.seconds >= 1 && view.bytes_done > 0 && view.bytes_done < known) {
            const double left =
                static_cast<double>(known - view.bytes_done) * view.seconds / static_cast<double>(view.bytes_done);
            const std::string shown = duration_text(left);
            if (!shown.empty()) text += ", " + shown + " left";
        }
    }
    text += "] ";
    const size_t used = columns_of(text);
    const size_t room = used + least_name_columns < line_columns ? line_columns - used : least_name_columns;
    return text + fitted(diag_name(view.name), room);
}

// "R MiB/s" when the time is long enough to tell.
std::string rate_text(uint64_t bytes, double seconds) {
    if (!(seconds > 0)) return "";
    char text[48];
    std::snprintf(text, sizeof text, ", %.1f MiB/s", static_cast<double>(bytes) / static_cast<double>(mib) / seconds);
    return text;
}

std::string amount_text(uint64_t bytes, double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, " MiB in %.3f s", seconds);
    return mib_text(bytes) + text + rate_text(bytes, seconds);
}

void progress_draw(void* context, const progress_view& view) {
    progress_put(static_cast<console*>(context), line_text(view));
}

void progress_end(void* context, const run_totals&) { clear_progress(static_cast<console*>(context)); }

void speed_file(void* context, const item& it, const result& r) {
    if (!read_and_hashed(it, r)) return;
    err_write(static_cast<console*>(context), diag_name(it.name) + ": " + amount_text(r.size, r.seconds) + "\n");
}

void speed_total(void* context, const run_totals& totals) {
    if (totals.ended_early) return;
    err_write(static_cast<console*>(context), "total: " + std::to_string(totals.files) +
                                                  (totals.files == 1 ? " file, " : " files, ") +
                                                  amount_text(totals.bytes, totals.seconds) + "\n");
}

}  // namespace

run_observer progress_observer(console* con) { return {con, progress_draw, nullptr, progress_end}; }

run_observer speed_observer(console* con) { return {con, nullptr, speed_file, speed_total}; }

}  // namespace tth::cli
