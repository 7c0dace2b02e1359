#include "records.h"

#include <cstring>

#include "platform.h"

namespace tth::cli {

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

void close_record(record_reader* r, bool ended, record* out) {
    out->number = ++r->number;
    out->overlong = r->overlong;
    out->ended = ended;
    out->text = std::move(r->text);
    out->cr = false;
    out->bom = false;
    r->text.clear();
    r->overlong = false;
    // Text lines only: NUL-ended names are raw bytes, those three too.
    if (r->end != '\n') return;
    if (out->number == 1 && out->text.compare(0, bom.size(), bom) == 0) {
        out->text.erase(0, bom.size());
        out->bom = true;
    }
    if (!out->text.empty() && out->text.back() == '\r') {
        out->text.pop_back();
        out->cr = true;
    }
}

}  // namespace

void records_start(record_reader* r, char end, size_t most) {
    *r = record_reader{};
    r->end = end;
    r->most = most;
}

void records_feed(record_reader* r, std::string_view bytes) { r->pending = bytes; }

bool records_take(record_reader* r, record* out) {
    while (!r->pending.empty()) {
        const size_t stop = r->pending.find(r->end);
        const size_t piece = stop != std::string_view::npos ? stop : r->pending.size();
        if (!r->overlong && r->text.size() + piece <= r->most) {
            r->text.append(r->pending.data(), piece);
        } else {
            r->overlong = true;
            r->text.clear();
        }
        r->pending.remove_prefix(piece + (stop != std::string_view::npos ? 1 : 0));
        if (stop != std::string_view::npos) {
            close_record(r, true, out);
            return true;
        }
    }
    return false;
}

bool records_finish(record_reader* r, record* out) {
    if (r->finished) return false;
    r->finished = true;
    // The last record may go without its end.
    if (r->text.empty() && !r->overlong) return false;
    close_record(r, false, out);
    return true;
}

bool records_ready(const record_reader* r) { return r->pending.find(r->end) != std::string_view::npos; }

record_read records_read(record_reader* r, int fd, record* out, int* error) {
    for (;;) {
        if (records_take(r, out)) return record_read::record;
        if (r->finished) return record_read::end;
        if (r->buffer.empty()) r->buffer.resize(64 * 1024);
        const int32_t n = platform::fd_read(fd, r->buffer.data(), static_cast<uint32_t>(r->buffer.size()));
        if (n > 0) {
            records_feed(r, std::string_view(r->buffer.data(), static_cast<size_t>(n)));
            continue;
        }
        if (n < 0) {
            *error = platform::last_error();
            r->finished = true;
            return record_read::error;
        }
        return records_finish(r, out) ? record_read::record : record_read::end;
    }
}

}  // namespace tth::cli
