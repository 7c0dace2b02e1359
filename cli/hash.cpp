// Hash mode: plan the operands (walking directories under -r), run them,
// write one record per file in operand order.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base32.h"
#include "command.h"
#include "platform.h"

namespace tth::cli {

namespace fs = std::filesystem;

namespace {

// One stat for a regular file, the common case; a second to tell the rest.
void stat_one(item* it) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(it->name, ec);
    if (!ec) {
        it->size = static_cast<uint64_t>(size);
        return;
    }
    switch (fs::status(it->name, ec).type()) {
    case fs::file_type::fifo:
    case fs::file_type::character:
    case fs::file_type::block:
    case fs::file_type::socket: it->stream = true; break;
    default:
        // Missing, a directory, unreadable: the open or the first read
        // tells why, in the system's words.
        break;
    }
}

// Depth first, each directory's entries in byte order of their names (the
// path is built by hand: a name is bytes, never reinterpreted). Symlinks are
// not followed; FIFOs, devices and sockets are not hashed.
void walk(console* con, const std::string& dir, std::vector<item>* items, int* status) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        diag(con, dir, os_text(ec.value()));
        *status = exit_failed;
        return;
    }
    struct entry {
        std::string name;
        fs::file_type type;
    };
    std::vector<entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        entries.push_back({it->path().filename().native(), it->symlink_status(type_ec).type()});
    }
    if (ec) {
        diag(con, dir, os_text(ec.value()));
        *status = exit_failed;
    }
    std::sort(entries.begin(), entries.end(),
              [](const entry& a, const entry& b) { return a.name < b.name; });
    const std::string prefix = dir.back() == '/' ? dir : dir + "/";
    for (const entry& e : entries) {
        const std::string path = prefix + e.name;
        switch (e.type) {
        case fs::file_type::directory: walk(con, path, items, status); break;
        case fs::file_type::symlink:
        case fs::file_type::not_found: break;  // not followed; or gone since the listing
        case fs::file_type::regular: items->push_back(plan_one(path, false)); break;
        default:
            diag(con, path, "not a regular file, not hashed");
            *status = exit_failed;
        }
    }
}

std::string base32_of(const uint8_t hash[24], bool lowercase) {
    char text[40];
    uint8tobase32(hash, 24, text);
    std::string s = text;
    if (lowercase) {
        for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return s;
}

}  // namespace

item plan_one(const std::string& name, bool dash_is_stdin) {
    item it;
    it.name = name;
    if (dash_is_stdin && name == "-") {
        it.is_stdin = true;
        it.stream = true;
    }
    return it;
}

void stat_items(std::vector<item>* items, unsigned threads) {
    // Ten thousand stats are most of what one thread would do for ten
    // thousand small files: they are spread too.
    const size_t n = items->size();
    const size_t workers = std::min<size_t>(threads, (n + 255) / 256);
    auto stat_range = [items](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (!(*items)[i].is_stdin) stat_one(&(*items)[i]);
        }
    };
    if (workers <= 1) {
        stat_range(0, n);
        return;
    }
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w) pool.emplace_back(stat_range, n * w / workers, n * (w + 1) / workers);
    for (std::thread& t : pool) t.join();
}

int hash_mode(console* con, const options& opts) {
    std::vector<std::string> operands = opts.operands;
    if (operands.empty()) operands.emplace_back("-");

    int status = exit_ok;
    std::vector<item> items;
    for (const std::string& name : operands) {
        std::error_code ec;
        if (opts.recursive && name != "-" && fs::is_directory(name, ec)) {
            walk(con, name, &items, &status);
        } else {
            items.push_back(plan_one(name, true));
        }
    }

    run_settings settings;
    settings.threads = resolve_threads(opts.threads);
    stat_items(&items, settings.threads);
    settings.progress = opts.progress && con->err_tty;
    settings.speed = opts.speed;
    settings.leaves_block = opts.leaves ? opts.leaves_block : 0;
    const char end = opts.format.zero ? '\0' : '\n';

    run_items(con, items, settings, [&](size_t i, const result& r) {
        const item& it = items[i];
        if (!r.ok) {
            diag(con, it.name, r.error);
            status = exit_failed;
            return true;
        }
        if (opts.leaves_raw) {
            return out_write(con, std::string_view(reinterpret_cast<const char*>(r.level.data()),
                                                   r.level.size()));
        }
        if (opts.format.form == line_form::magnet && r.size == ~uint64_t{0}) {
            diag(con, it.name, "the size of a stream is not known with --leaves");
            status = exit_failed;
            return true;
        }
        std::string out = format_line(opts.format, r.root, it.name, r.size, it.is_stdin);
        out += end;
        for (size_t k = 0; k + 24 <= r.level.size(); k += 24) {
            out += base32_of(r.level.data() + k, opts.format.lowercase);
            out += end;
        }
        return out_write(con, out);
    });
    return out_finish(con, status);
}

}  // namespace tth::cli
