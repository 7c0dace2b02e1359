// What the command writes: records and reports on standard output, checked
// for write errors; diagnostics and the progress line on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "options.h"
#include "escape.h"
#include "platform.h"

namespace tth::cli {

void console_init(console* con) {
    // A reader that goes away (tthkit big | head -1) is no error of ours:
    // the failed write ends the run quietly instead of a signal.
    platform::ignore_broken_pipe();
    con->out_tty = platform::is_terminal(1) != 0;
    con->err_tty = platform::is_terminal(2) != 0;
    if (!con->out_tty) {
        static char buffer[1 << 16];
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    }
}

bool out_write(console* con, std::string_view bytes) {
    if (con->write_error != 0) return false;
    clear_progress(con);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        con->write_error = platform::last_error();
        if (con->write_error == 0) con->write_error = -1;
        return false;
    }
    return true;
}

bool out_flush(console* con) {
    if (con->write_error != 0) return false;
    if (std::fflush(stdout) != 0) {
        con->write_error = platform::last_error();
        if (con->write_error == 0) con->write_error = -1;
        return false;
    }
    return true;
}

int out_finish(console* con, int status) {
    clear_progress(con);
    if (con->write_error == 0 && std::fflush(stdout) != 0) {
        con->write_error = platform::last_error();
        if (con->write_error == 0) con->write_error = -1;
    }
    if (con->write_error == 0) return status;
    if (con->write_error != platform::error_broken_pipe()) {
        const std::string text = con->write_error > 0 ? os_text(con->write_error) : "Input/output error";
        std::fprintf(stderr, "tthkit: write error: %s\n", text.c_str());
    }
    return exit_trouble;
}

namespace {

// The controls strtoctrlesc leaves as they are: DEL, and C1 (0x80..0x9F), which
// terminals obey both as raw bytes and as U+0080..U+009F in UTF-8 (C2 80..9F;
// U+009B is a CSI). Each such byte becomes \xHH, which ctrlesctostr reads back.
std::string escape_del_and_c1(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    auto hex = [&](unsigned char c) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = byte(i);
        // A whole multi-byte sequence is copied as it is, bytes 0x80..0x9F
        // inside it included; only U+0080..U+009F are controls.
        const size_t length = c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 1;
        bool whole = length > 1;
        for (size_t k = 1; k < length && whole; ++k) whole = (byte(i + k) & 0xC0) == 0x80;
        if (whole && c == 0xC2 && byte(i + 1) <= 0x9F) {
            hex(c);
            hex(byte(i + 1));
        } else if (whole) {
            out.append(text, i, length);
        } else if (c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
            hex(c);
        } else {
            out += text[i];
        }
        i += whole ? length : 1;
    }
    return out;
}

}  // namespace

std::string shown_name(std::string_view name, bool tty, bool report_style) {
    if (tty) {
        const std::string raw(name.substr(0, name.find('\0')));
        std::vector<char> escaped(4 * raw.size() + 1);
        strtoctrlesc(raw.c_str(), escaped.data());
        return escape_del_and_c1(escaped.data());
    }
    std::string out;
    bool escaped = false;
    for (const char c : name) {
        switch (c) {
        case '\\': out += "\\\\"; escaped = true; break;
        case '\n': out += "\\n"; escaped = true; break;
        case '\r': out += "\\r"; escaped = true; break;
        default: out += c;
        }
    }
    return escaped && report_style ? "\\" + out : out;
}

void diag(console* con, std::string_view name, std::string_view text) {
    out_flush(con);
    clear_progress(con);
    const std::string shown = shown_name(name, con->err_tty, false);
    std::fprintf(stderr, "tthkit: %s: %.*s\n", shown.c_str(), static_cast<int>(text.size()), text.data());
}

void message(console* con, std::string_view text) {
    out_flush(con);
    clear_progress(con);
    std::fprintf(stderr, "tthkit: %.*s\n", static_cast<int>(text.size()), text.data());
}

int usage_error(std::string_view text) {
    if (!text.empty()) std::fprintf(stderr, "tthkit: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fputs("Try 'tthkit --help' for more information.\n", stderr);
    return exit_trouble;
}

void clear_progress(console* con) {
    if (!con->progress_drawn) return;
    std::fputs("\r\033[K", stderr);
    con->progress_drawn = false;
}

std::string os_text(int code) {
    char buf[256];
    if (platform::error_message(code, buf, sizeof buf) == 0) {
        return "Unknown error (" + std::to_string(code) + ")";
    }
    return buf;
}

std::string fs_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category()) return os_text(ec.value());
    return ec.message();
}

}  // namespace tth::cli
