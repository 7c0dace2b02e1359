// The progress line: "[k/N files, X of Y MiB] NAME (p%)", redrawn at most
// every redraw_interval; and the --speed lines.
#include "progress_line.h"

#include <cstdio>
#include <string>

#include "progress.h"

namespace tth::cli {

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);

}  // namespace

void progress_draw(console* con, progress_line* line, const progress_view& view) {
    if (!line->on) return;
    const auto now = std::chrono::steady_clock::now();
    if (line->drawn_once && now - line->last < redraw_interval) return;
    line->last = now;
    line->drawn_once = true;
    std::fputs("\r\033[K", stderr);
    const std::string name = shown_name(view.name, true, false);
    std::fprintf(stderr, "[%zu/%zu%s files, %.1f of %.1f MiB] %s ", view.delivered, view.known,
                 view.all_known ? "" : "+", static_cast<double>(view.bytes_done) / 1048576.0,
                 static_cast<double>(view.bytes_total) / 1048576.0, name.c_str());
    // An empty (or vanished) file has no share to show: 0 of 0 is no percentage.
    if (view.item_total == 0) std::fputc('\r', stderr);
    else show_progress(view.item_done, view.item_total);
    con->progress_drawn = true;
}

void speed_file(console* con, std::string_view name, uint64_t bytes, double seconds) {
    const std::string shown = shown_name(name, con->err_tty, false);
    out_flush(con);
    clear_progress(con);
    std::fprintf(stderr, "%s: %.1f MB/s (%llu bytes, %.3f s)\n", shown.c_str(),
                 seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0,
                 static_cast<unsigned long long>(bytes), seconds);
}

void speed_total(console* con, size_t files, uint64_t bytes, double seconds) {
    out_flush(con);
    clear_progress(con);
    std::fprintf(stderr, "total: %zu files, %llu bytes, %.3f s, %.1f MB/s\n", files,
                 static_cast<unsigned long long>(bytes), seconds,
                 seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0);
}

}  // namespace tth::cli
