// --part: one part of a file hashed into a record; --combine: the records of
// a file's parts folded into the line hash mode writes for the whole file.
// A record is one line:
//   tthpart SIZE OFFSET+LENGTH LOG2:HASH,LOG2:HASH,...  NAME
// the nodes of the file's tree the part covers, first first (thex_part.h),
// and the name escaped as in list lines, with the '\' in front of the line.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base32.h"
#include "bytes.h"
#include "errors.h"
#include "modes.h"
#include "platform.h"
#include "thex_part.h"

namespace tth::cli {

namespace {

constexpr std::string_view record_word = "tthpart ";
constexpr int root_chars = 39;

// format_line is the one writer of names and parse_line the one reader: a
// record's name goes through them as a plain line's would, so that it is
// escaped and read back exactly as list lines do it.
std::string record_name(const options& opts, std::string_view name, bool* escaped) {
    format_options f;
    f.backslash_separates = opts.format.backslash_separates;
    const uint8_t root[24] = {};
    const std::string line = format_line(f, root, name, 0, false);
    *escaped = line.front() == '\\';
    return line.substr((*escaped ? 1 : 0) + root_chars + 2);
}

bool read_name(std::string_view text, bool escaped, std::string* name) {
    std::string line = escaped ? "\\" : "";
    line.append(root_chars, 'A');
    line += "  ";
    line += text;
    list_entry entry;
    if (parse_line(line, false, &entry) != parse_status::entry) return false;
    *name = std::move(entry.name);
    return true;
}

std::string record_of(const options& opts, const thex_part& part, std::string_view name) {
    bool escaped = false;
    const std::string shown = record_name(opts, name, &escaped);
    std::string out = escaped ? "\\" : "";
    out += record_word;
    out += std::to_string(part.size) + " " + std::to_string(part.offset) + "+" + std::to_string(part.length) + " ";
    for (uint32_t i = 0; i < part.count; ++i) {
        char text[root_chars + 1];
        uint8tobase32(part.cover[i].hash, 24, text);
        if (i > 0) out += ',';
        out += std::to_string(part.cover[i].log2) + ":" + text;
    }
    return out + "  " + shown + "\n";
}

// A decimal number up to its end or stop, without sign or blanks.
bool take_number(std::string_view* text, char stop, uint64_t* out) {
    const size_t end = stop == 0 ? text->size() : text->find(stop);
    if (end == 0 || end == std::string_view::npos) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < end; ++i) {
        const char c = (*text)[i];
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    text->remove_prefix(end == text->size() ? end : end + 1);
    return true;
}

// One record: the part, its nodes checked against the shape the file's
// size gives the range, and the name.
bool parse_record(std::string_view line, thex_part* part, std::string* name) {
    const bool escaped = !line.empty() && line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    if (line.substr(0, record_word.size()) != record_word) return false;
    line.remove_prefix(record_word.size());
    uint64_t size, offset, length;
    if (!take_number(&line, ' ', &size) || !take_number(&line, '+', &offset) || !take_number(&line, ' ', &length))
        return false;
    const size_t names_at = line.find("  ");
    if (names_at == std::string_view::npos) return false;
    std::string_view nodes = line.substr(0, names_at);
    if (thex_part_plan(size, offset, length, part) != 0) return false;
    for (uint32_t i = 0; i < part->count; ++i) {
        uint64_t log2;
        if (!take_number(&nodes, ':', &log2) || log2 != part->cover[i].log2 || nodes.size() < root_chars) return false;
        const std::string hash(nodes.substr(0, root_chars));
        std::memset(part->cover[i].hash, 0, 24);
        if (base32touint8(hash.c_str(), part->cover[i].hash, 24) != 0) return false;
        nodes.remove_prefix(root_chars);
        // 39 characters hold 195 bits: the last 3 of a hash's text are 0.
        char again[root_chars + 1];
        uint8tobase32(part->cover[i].hash, 24, again);
        if (hash != again) return false;
        if (i + 1 < part->count) {
            if (nodes.empty() || nodes.front() != ',') return false;
            nodes.remove_prefix(1);
        }
    }
    return nodes.empty() && read_name(line.substr(names_at + 2), escaped, name);
}

std::string library_failure() {
    if (errstate.is_os) return os_text(errstate.code);
    if (errstate.code == ERR_CHANGED) return why_text(why::changed);
    return errortext();
}

std::string range_text(uint64_t offset, uint64_t length) {
    return std::to_string(offset) + "+" + std::to_string(length);
}

struct record {
    thex_part part;
    std::string name;
    std::string where;  // "RECORDS:LINE"
};

// The records of one operand ("-": standard input), appended to *out: the
// status so far (what failed has been told).
int read_records(console* con, const std::string& from, std::vector<record>* out) {
    const bool is_stdin = from == "-";
    const int fd = is_stdin ? 0 : platform::fd_open_read_utf8(from.c_str());
    const std::string shown = is_stdin ? "standard input" : from;
    if (fd < 0) {
        diag(con, shown, os_text(platform::last_error()));
        return exit_failed;
    }
    platform::fd_set_mode(fd, platform::MODE_BINARY);
    std::string text;
    char buf[65536];
    int32_t n;
    while ((n = platform::fd_read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    const int error = n < 0 ? platform::last_error() : 0;
    if (!is_stdin) platform::fd_close(fd);
    if (n < 0) {
        diag(con, shown, os_text(error));
        return exit_failed;
    }
    int status = exit_ok;
    size_t line_no = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        record r;
        r.where = shown + ":" + std::to_string(line_no);
        if (!parse_record(line, &r.part, &r.name)) {
            diag(con, r.where, "improperly formatted part record");
            status = exit_failed;
            continue;
        }
        out->push_back(std::move(r));
    }
    return status;
}

}  // namespace

int part_mode(run_context* run, const options& opts) {
    console* con = run->con;
    const std::string& name = opts.operands.front();
    const int fd = platform::fd_open_read_utf8(name.c_str());
    if (fd < 0) {
        diag(con, name, os_text(platform::last_error()));
        return out_finish(con, exit_failed);
    }
    uint64_t size = 0;
    if (platform::fd_size(fd, &size) != 0) {
        platform::fd_close(fd);
        diag(con, name, why_text(why::not_regular));
        return out_finish(con, exit_failed);
    }
    const uint64_t offset = opts.part_offset;
    const uint64_t length = !opts.part_to_end ? opts.part_length : offset <= size ? size - offset : 0;
    const std::string asked = "--part=" + range_text(offset, length);
    std::string wrong;
    if (offset > size || length > size - offset)
        wrong = asked + " ends past the end of " + diag_name(name) + " (" + std::to_string(size) + " bytes)";
    else if (length % 1024 != 0 && offset + length != size)
        wrong = asked + ": LENGTH is no multiple of 1024 and the part does not end at the end of " +
                diag_name(name) + " (" + std::to_string(size) + " bytes)";
    else if (length == 0 && size != 0)
        wrong = asked + " holds no byte of " + diag_name(name);
    if (!wrong.empty()) {
        platform::fd_close(fd);
        return usage_error(wrong);
    }
    thex_part part;
    const int rc = thex_part_fd(fd, offset, length, opts.threads, nullptr, &part);
    platform::fd_close(fd);
    if (rc != 0) {
        diag(con, name, library_failure());
        return out_finish(con, exit_failed);
    }
    out_write(con, record_of(opts, part, name));
    return out_finish(con, exit_ok);
}

int combine_mode(run_context* run, const options& opts) {
    console* con = run->con;
    std::vector<std::string> operands = opts.operands;
    if (operands.empty()) operands.emplace_back("-");
    std::vector<record> records;
    int status = exit_ok;
    for (const std::string& from : operands) status = std::max(status, read_records(con, from, &records));
    if (status != exit_ok) return out_finish(con, status);
    if (records.empty()) {
        message(con, "no part records to combine");
        return out_finish(con, exit_failed);
    }
    const record& first = records.front();
    for (const record& r : records) {
        if (r.name == first.name && r.part.size == first.part.size) continue;
        message(con, "records of different files: " + diag_name(first.name) + " of " +
                         std::to_string(first.part.size) + " bytes (" + first.where + ") and " +
                         diag_name(r.name) + " of " + std::to_string(r.part.size) + " bytes (" + r.where + ")");
        return out_finish(con, exit_failed);
    }
    std::vector<thex_part> parts;
    for (const record& r : records) parts.push_back(r.part);
    uint64_t root[3];
    thex_part_fault fault{};
    if (thex_part_root(parts.data(), parts.size(), root, &fault) != 0) {
        std::string why;
        if (fault.problem == PART_GAP) {
            uint64_t end = first.part.size;
            for (const thex_part& p : parts)
                if (p.offset > fault.offset) end = std::min(end, p.offset);
            why = "bytes " + std::to_string(fault.offset) + " to " + std::to_string(end) + " are in no part";
        } else if (fault.problem == PART_OVERLAP) {
            const record& r = records[fault.index];
            why = "the record of bytes " + range_text(r.part.offset, r.part.length) + " (" + r.where +
                  ") overlaps another";
        } else if (fault.problem == PART_NONE || fault.problem == PART_SIZE || fault.problem == PART_BAD) {
            why = "the parts are not of one file";  // the records' checks make these unreachable
        } else {
            why = library_failure();
        }
        diag(con, first.name, why + ", no root");
        return out_finish(con, exit_failed);
    }
    uint8_t bytes[24];
    hash_to_bytes(root, bytes);
    std::string line = format_line(opts.format, bytes, first.name, first.part.size, false);
    line += opts.format.zero ? '\0' : '\n';
    out_write(con, line);
    return out_finish(con, exit_ok);
}

}  // namespace tth::cli
