// What the command writes: records and reports on standard output, checked
// for write errors; diagnostics and the progress line on standard error.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "options.h"
#include "base32.h"
#include "escape.h"
#include "platform.h"

namespace tth::cli {

namespace {

// Read by a signal handler: it must not take a lock.
std::atomic<int> progress_mark{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The one place bytes go to stderr; callers have flushed stdout.
void to_stderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The stream's calls leave no error value where a write took nothing: the
// one there would be an older call's, so it is cleared before each.
void note_write_error(console* con) {
    con->write_error = platform::last_error();
    if (con->write_error == 0) con->write_error = error_wrote_nothing;
}

}  // namespace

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
    if (con->file != nullptr) {
        if (whole_write(con->file, bytes)) return true;
        con->write_error = con->file->error;
        return false;
    }
    platform::set_last_error(0);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        note_write_error(con);
        return false;
    }
    return true;
}

bool out_flush(console* con) {
    if (con->write_error != 0) return false;
    if (con->file != nullptr) return true;  // shown only once whole
    platform::set_last_error(0);
    if (std::fflush(stdout) != 0) {
        note_write_error(con);
        return false;
    }
    return true;
}

int out_finish(console* con, int status) {
    clear_progress(con);
    if (con->file != nullptr) {
        whole_file* f = con->file;
        con->file = nullptr;
        if (con->write_error != 0) whole_abandon(f);
        else if (!whole_commit(f)) con->write_error = f->error;
        if (con->write_error == 0) return status;
        to_stderr("tthkit: " + diag_name(f->target) + ": " + os_text(con->write_error) + "\n");
        return exit_trouble;
    }
    if (con->write_error == 0) {
        platform::set_last_error(0);
        if (std::fflush(stdout) != 0) note_write_error(con);
    }
    if (con->write_error == 0) return status;
    if (con->write_error != platform::error_broken_pipe())
        to_stderr("tthkit: write error: " + os_text(con->write_error) + "\n");
    return exit_trouble;
}

int out_text(std::string_view text) {
    console con;
    console_init(&con);
    out_write(&con, text);
    return out_finish(&con, exit_ok);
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

// Every control of text escaped, so that nothing shown can move the cursor,
// recolour or clear the terminal. A NUL (a list line can spell one) is \x00,
// which ctrlesctostr reads back. keep_backslash leaves '\' single, for a
// text whose backslashes are only the separators of a Windows path.
std::string escape_controls(std::string_view text, bool keep_backslash) {
    std::string out;
    std::vector<char> escaped;
    for (size_t start = 0;;) {
        const size_t end = text.find_first_of(keep_backslash ? std::string_view("\0\\", 2) : std::string_view("\0", 1), start);
        const std::string part(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        escaped.assign(4 * part.size() + 1, '\0');
        strtoctrlesc(part.c_str(), escaped.data());
        out += escape_del_and_c1(escaped.data());
        if (end == std::string_view::npos) return out;
        out += text[end] == '\0' ? "\\x00" : "\\";
        start = end + 1;
    }
}

// What coreutils' shell-escape quoting leaves inside double quotes with the
// same meaning in C and in a shell.
bool double_quote_safe(unsigned char c) {
    if (c >= 0x80) return true;  // a character of UTF-8 (C1 is escaped already)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return std::string_view(" '@%+],:-./_").find(static_cast<char>(c)) != std::string_view::npos;
}

// 'TEXT' as coreutils quotes a name: "TEXT" when it holds a ' and nothing
// else a shell would read in double quotes, else each ' as '\''.
std::string quoted(const std::string& text) {
    bool apostrophe = false;
    bool double_safe = true;
    for (const char c : text) {
        apostrophe = apostrophe || c == '\'';
        double_safe = double_safe && double_quote_safe(static_cast<unsigned char>(c));
    }
    if (apostrophe && double_safe) return "\"" + text + "\"";
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string shown_name(std::string_view name, bool tty, bool report_style, bool backslash_separates) {
    if (!report_style) return diag_name(name);
    if (tty) return escape_controls(name, backslash_separates);
    if (backslash_separates && name.find_first_of("\n\r") == std::string_view::npos) return std::string(name);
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
    return escaped ? "\\" + out : out;
}

std::string diag_name(std::string_view name) {
    const std::string shown = escape_controls(name, false);
    // A blank at an edge would read as part of the message.
    if (name.empty() || blank(name.front()) || blank(name.back())) return quoted(shown);
    return shown;
}

void err_write(console* con, std::string_view text) {
    out_flush(con);
    clear_progress(con);
    to_stderr(text);
}

void diag(console* con, std::string_view name, std::string_view text) {
    err_write(con, "tthkit: " + diag_name(name) + ": " + std::string(text) + "\n");
}

void message(console* con, std::string_view text) { err_write(con, "tthkit: " + std::string(text) + "\n"); }

int usage_error(std::string_view text) {
    std::fflush(stdout);
    if (!text.empty()) to_stderr("tthkit: " + std::string(text) + "\n");
    to_stderr("Try 'tthkit --help' for more information.\n");
    return exit_trouble;
}

int usage_error(usage what, std::string_view a, std::string_view b) {
    const std::string first(a);
    std::string value = "'";
    value += escape_controls(a, false);
    value += '\'';
    switch (what) {
    case usage::excludes: return usage_error(first + " and " + std::string(b) + " exclude each other");
    case usage::checking_only: return usage_error("the " + first + " option is meaningful only when checking roots");
    case usage::hashing_only: return usage_error("the " + first + " option is meaningless when checking roots");
    case usage::leaf_block:
        return usage_error("invalid leaf block size " + value + ": a power-of-two multiple of 1024 up to " +
                           std::string(b) + ", dc or raw");
    case usage::thread_count:
        return usage_error("invalid thread count " + value + ": 0 (every processor) to " + std::string(b));
    case usage::raw_format: return usage_error("--leaves=raw takes no line format");
    case usage::raw_one_file: return usage_error("--leaves=raw takes one FILE");
    case usage::argument_utf16:
        return usage_error("argument " + first + " is not valid UTF-16 (a surrogate without its pair, shown as "
                           "<U+XXXX>): " + escape_controls(b, true));
    case usage::output_is_input:
        return usage_error(value + " is both an input and the output (-o), which would replace it");
    case usage::shard_value:
        return usage_error("invalid shard " + value + ": K/N, whole numbers with 1 <= K <= N");
    }
    return usage_error("");
}

void clear_progress(console* con) {
    if (!con->progress_drawn) return;
    to_stderr("\r\033[K");
    // Dropped after the clearing: a signal in between clears once more, harmlessly.
    progress_mark.store(0, std::memory_order_relaxed);
    con->progress_drawn = false;
}

void progress_put(console* con, std::string_view line) {
    out_flush(con);
    progress_mark.store(1, std::memory_order_relaxed);
    // From the line's start, whatever stands there: a record ended by NUL
    // leaves the cursor inside its line.
    to_stderr("\r\033[K" + std::string(line));
    con->progress_drawn = true;
}

bool console_progress_marked() { return progress_mark.load(std::memory_order_relaxed) != 0; }

std::string os_text(int code) {
    if (code == error_wrote_nothing) return "wrote nothing";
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

std::string why_text(why what) {
    switch (what) {
    case why::changed: return "file changed while it was read";
    case why::not_regular: return "not a regular file, not hashed";
    case why::not_utf16: return "name not valid UTF-16, not hashed";
    }
    return {};
}

std::string report_line(std::string_view name, verdict v) {
    std::string out(name);
    switch (v) {
    case verdict::ok: out += ": OK\n"; break;
    case verdict::failed: out += ": FAILED\n"; break;
    case verdict::size_differs: out += ": FAILED, size differs\n"; break;
    case verdict::unreadable: out += ": FAILED open or read\n"; break;
    case verdict::bad_tree: out += ": FAILED, listed tree does not match its root\n"; break;
    case verdict::leaves_misfit: out += ": FAILED, listed leaves do not fit the listed size\n"; break;
    case verdict::missing: out += ": missing\n"; break;
    case verdict::unlisted: out += ": not in list\n"; break;
    }
    return out;
}

namespace {

std::string root_text(const uint8_t root[24]) {
    char text[40];
    uint8tobase32(root, 24, text);
    return text;
}

std::string bytes_text(const byte_range& r) { return std::to_string(r.first) + "-" + std::to_string(r.last); }

// ", shorter than listed (A of B bytes), 3 of 16 blocks differ: bytes A-B, C-D":
// where a file that does not match its listed leaves differs.
std::string damage_text(const outcome& o) {
    std::string text;
    if (o.has_root && o.size != o.listed_size) {
        text += o.size < o.listed_size ? ", shorter" : ", longer";
        text += " than listed (" + std::to_string(o.size) + " of " + std::to_string(o.listed_size) + " bytes)";
    }
    if (o.blocks == 0) return text;  // no listed byte to differ
    if (o.blocks_differ == 0) return text + ", no listed block differs";
    const char* differ = o.every_copy ? (o.blocks == 1 ? " block bad in every copy" : " blocks bad in every copy")
                                      : (o.blocks == 1 ? " block differs" : " blocks differ");
    text += ", " + std::to_string(o.blocks_differ) + " of " + std::to_string(o.blocks) + differ + ": bytes ";
    for (size_t k = 0; k < o.ranges.size(); ++k) text += (k != 0 ? ", " : "") + bytes_text(o.ranges[k]);
    return text;
}

std::string block_count(uint64_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// "A, B": the directories --repair-from took blocks from.
std::string from_text(const outcome& o, bool tty, bool backslash_separates) {
    std::string text;
    for (size_t k = 0; k < o.from.size(); ++k)
        text += (k != 0 ? ", " : "") + shown_name(o.from[k], tty, true, backslash_separates);
    return text;
}

}  // namespace

std::string report_text(const outcome& o, bool tty, bool backslash_separates, bool verbose) {
    const std::string name = shown_name(o.name, tty, true, backslash_separates);
    std::string out;
    switch (o.what) {
    case status::ok: out = report_line(name, verdict::ok); break;
    case status::missing: return report_line(name, verdict::missing);
    case status::unlisted: return report_line(name, verdict::unlisted);
    case status::moved: return name + ": moved to " + shown_name(o.to, tty, true, backslash_separates) + "\n";
    case status::hashed: return {};  // hash mode writes list lines
    case status::repaired:
        out = name + ": repaired, " + block_count(o.blocks_repaired) + " from " +
              from_text(o, tty, backslash_separates) + "\n";
        break;
    case status::unreadable: out = report_line(name, verdict::unreadable); break;
    case status::failed:
        switch (o.why) {
        case reason::size: out = report_line(name, verdict::size_differs); break;
        case reason::tree: out = report_line(name, verdict::bad_tree); break;
        case reason::leaves_misfit: out = report_line(name, verdict::leaves_misfit); break;
        case reason::corrupt: out = name + ": FAILED, corrupt (changed with its modification time kept)\n"; break;
        case reason::modified: out = name + ": FAILED, modified (its modification time moved)\n"; break;
        default: out = report_line(name, verdict::failed); break;
        }
        if (o.located) {
            out.pop_back();
            out += damage_text(o);
            if (o.blocks_repaired > 0)
                out += "; " + block_count(o.blocks_repaired) + " repaired from " + from_text(o, tty, backslash_separates);
            if (!o.not_repaired.empty()) out += "; not repaired: " + o.not_repaired;
            out += "\n";
        }
        break;
    }
    if (!verbose) return out;
    out += "  expected " + root_text(o.expected);
    if (o.has_listed_size) out += " size " + std::to_string(o.listed_size);
    out += "\n";
    if (o.has_root) {
        out += "  computed " + root_text(o.root);
        if (o.has_listed_size) out += " size " + std::to_string(o.size);
        out += "\n";
    }
    for (const block_detail& b : o.details) {
        out += "  block " + std::to_string(b.index) + ", bytes " + bytes_text(b.bytes) + ": expected " +
               root_text(b.expected) + ", " + (b.has_computed ? "computed " + root_text(b.computed) : std::string("missing")) +
               "\n";
    }
    return out;
}

namespace {

// "1 line is" / "2 lines are", the coreutils wording.
std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void say_bad_line(console* con, std::string_view list, size_t line) {
    message(con, diag_name(list) + ":" + std::to_string(line) + ": improperly formatted TTH line");
}

void say_counts(console* con, const check_counts& c) {
    if (c.bad > 0) message(con, "WARNING: " + counted(c.bad, "line is", "lines are") + " improperly formatted");
    if (c.unreadable > 0)
        message(con, "WARNING: " + counted(c.unreadable, "listed file", "listed files") + " could not be read");
    if (c.mismatched > 0)
        message(con, "WARNING: " + counted(c.mismatched, "computed root", "computed roots") + " did NOT match");
    if (c.size_mismatched > 0)
        message(con, "WARNING: " + counted(c.size_mismatched, "computed size", "computed sizes") + " did NOT match");
    if (c.corrupt > 0)
        message(con, "WARNING: " + counted(c.corrupt, "file is corrupt (changed with its modification time kept)",
                                           "files are corrupt (changed with their modification time kept)"));
    if (c.modified > 0)
        message(con, "WARNING: " + counted(c.modified, "file was modified (its modification time moved)",
                                           "files were modified (their modification times moved)"));
    if (c.repaired > 0)
        message(con, "WARNING: " + counted(c.repaired, "file was repaired from another copy",
                                           "files were repaired from other copies"));
    if (c.moved > 0) message(con, "WARNING: " + counted(c.moved, "listed file was", "listed files were") + " moved");
    if (c.missing > 0) message(con, "WARNING: " + counted(c.missing, "listed file is", "listed files are") + " missing");
    if (c.unlisted > 0) message(con, "WARNING: " + counted(c.unlisted, "file is", "files are") + " not in any list");
    if (c.bad_trees > 0)
        message(con, "WARNING: " + counted(c.bad_trees, "listed tree", "listed trees") + " did NOT match " +
                         (c.bad_trees == 1 ? "its root" : "their roots"));
    if (c.leaves_misfits > 0)
        message(con, "WARNING: " + counted(c.leaves_misfits, "listed leaf list", "listed leaf lists") +
                         " did NOT fit " + (c.leaves_misfits == 1 ? "its listed size" : "their listed sizes"));
}

void say_no_lines(console* con, std::string_view list) {
    message(con, diag_name(list) + ": no properly formatted TTH lines found");
}

void say_links_not_followed(console* con, uint64_t count) {
    if (count == 0 || !out_flush(con)) return;
    message(con, counted(static_cast<size_t>(count), "symbolic link", "symbolic links") +
                     " not followed (-L follows them)");
}

void say_left_out(console* con, std::string_view name) {
    if (!out_flush(con)) return;
    diag(con, name, "left out: it is the file this run is writing");
}

void say_nothing_verified(console* con, std::string_view list) {
    message(con, diag_name(list) + ": no file was verified");
}

void say_update_counts(console* con, std::string_view list, const update_counts& c) {
    std::string text;
    for (const auto& [n, word] : {std::pair{c.added, "added"}, std::pair{c.updated, "updated"},
                                  std::pair{c.moved, "moved"}, std::pair{c.pruned, "pruned"}}) {
        if (n == 0) continue;
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + word;
    }
    if (!text.empty()) message(con, diag_name(list) + ": " + text);
}

void say_corrupt(console* con, std::string_view name, bool timed, bool replaced) {
    diag(con, name,
         std::string(timed ? "corrupt (changed with its modification time kept)"
                           : "corrupt (changed, and its line has no time to tell an edit)") +
             (replaced ? "; its line is replaced (--force)" : "; its line is kept (--force replaces it)"));
}

}  // namespace tth::cli
