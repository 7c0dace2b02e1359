// The plan: what each operand or list name is, found before anything is
// hashed, and the walk of directories under -r.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "command.h"

namespace tth::cli {

namespace fs = std::filesystem;

namespace {

// One stat for a regular file, the common case; a second to tell the rest.
void stat_one(item* it) {
    if (it->bad_name) return;
    const fs::path path = system_path(it->name);
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec) {
        it->size = static_cast<uint64_t>(size);
        return;
    }
    switch (fs::status(path, ec).type()) {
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
// path is built by hand: a name is never reinterpreted). Symlinks are not
// followed; FIFOs, devices and sockets are not hashed.
void walk(console* con, const std::string& dir, std::vector<item>* items, int* status) {
    std::error_code ec;
    fs::directory_iterator it(system_path(dir), ec);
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
        std::string name;
        if (!entry_name(it->path().filename(), &name)) {
            diag(con, join_path(dir, name), "name not valid UTF-16, not hashed");
            *status = exit_failed;
            continue;
        }
        entries.push_back({name, it->symlink_status(type_ec).type()});
    }
    if (ec) {
        diag(con, dir, os_text(ec.value()));
        *status = exit_failed;
    }
    std::sort(entries.begin(), entries.end(),
              [](const entry& a, const entry& b) { return a.name < b.name; });
    for (const entry& e : entries) {
        const std::string path = join_path(dir, e.name);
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

}  // namespace

item plan_one(const std::string& name, bool dash_is_stdin) {
    item it;
    it.name = name;
    if (dash_is_stdin && name == "-") {
        it.is_stdin = true;
        it.stream = true;
    }
    it.bad_name = !it.is_stdin && !name_usable(name);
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

std::vector<item> plan_operands(console* con, const std::vector<std::string>& operands, bool recursive,
                                int* status) {
    std::vector<item> items;
    for (const std::string& name : operands) {
        std::error_code ec;
        if (recursive && name != "-" && fs::is_directory(system_path(name), ec)) {
            walk(con, name, &items, status);
        } else {
            items.push_back(plan_one(name, true));
        }
    }
    return items;
}

}  // namespace tth::cli
