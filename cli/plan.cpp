// The plan: hash mode's walk and check mode's list reader, each handing out
// one item at a time. They run on the engine's plan thread; what they call in
// the library (the list's handle, the name converter) may set its error
// state, which nothing else touches during a run.
#include "plan.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "bytes.h"
#include "listline.h"
#include "pattern.h"
#include "records.h"
#include "thex_level.h"
#include "platform.h"
#include "system.h"

namespace tth::cli {

namespace fs = std::filesystem;

// Where the devices of names are found, and whether they seek; for one thread.
struct device_cache {
    std::string dir;  // the last directory asked about, and its device
    bool known = false;
    uint64_t device = 0;
    bool rotational = false;
    std::vector<std::pair<uint64_t, bool>> seeks;  // devices met, and whether they seek
};

namespace {

bool seeks(device_cache* cache, uint64_t device) {
    for (const auto& [d, r] : cache->seeks)
        if (d == device) return r;
    const bool r = platform::device_rotational(device) == 1;
    cache->seeks.emplace_back(device, r);
    return r;
}

// The device of a directory; 0 (unknown, so never held back) when it cannot be found.
void device_of_dir(device_cache* cache, const std::string& dir, uint64_t* device, bool* rotational) {
    if (!cache->known || cache->dir != dir) {
        cache->dir = dir;
        cache->known = true;
        cache->device = 0;
        cache->rotational = false;
        uint64_t d = 0;
        if (platform::path_device(dir.c_str(), &d) == 0) {
            cache->device = d;
            cache->rotational = seeks(cache, d);
        }
    }
    *device = cache->device;
    *rotational = cache->rotational;
}

std::string text_of(const std::error_code& ec) { return fs_error_text(ec); }

// The size now, for the progress line's totals only; a FIFO or a device
// has none to give.
void size_hint_of(const std::string& name, item* it) {
    std::error_code ec;
    const fs::path path = system_path(name);
    const uintmax_t size = fs::file_size(path, ec);
    it->size_hint = ec ? 0 : static_cast<uint64_t>(size);
    if (ec) {
        const fs::file_type type = fs::status(path, ec).type();
        it->no_size = !ec && type != fs::file_type::regular && type != fs::file_type::directory;
    }
}

item named(const std::string& name, bool dash_is_stdin, bool sizes, device_cache* devices) {
    item it;
    it.name = name;
    if (dash_is_stdin && name == "-") {
        it.kind = item_kind::standard_input;
        return it;
    }
    it.bad_name = !name_usable(name);
    if (it.bad_name) return it;
    // A file lies on its directory's device, unless something is mounted
    // over the file itself, which only costs a schedule, never a root.
    const bool backslash = fs::path::preferred_separator == '\\';
    const size_t at = name.find_last_of(backslash ? "\\/" : "/");
    const std::string dir = at == std::string::npos ? "." : at == 0 ? name.substr(0, 1) : name.substr(0, at);
    device_of_dir(devices, dir, &it.device, &it.rotational);
    if (sizes) size_hint_of(name, &it);
    return it;
}

item diagnostic(const std::string& name, std::string text) {
    item it;
    it.kind = item_kind::diagnostic;
    it.name = name;
    it.text = std::move(text);
    return it;
}

}  // namespace

// The walk

namespace {

struct entry {
    std::string name;
    fs::file_type type;
    std::string error;  // why its type could not be read
};

struct walk_frame {
    std::string dir;
    std::string below;  // --exclude: its path below the operand, '/' between names; "" for the operand
    int depth = 0;      // the operand's is 0, its entries' 1
    std::vector<entry> entries;
    size_t next = 0;
    uint64_t device = 0;
    bool rotational = false;
    bool has_id = false;  // -L: its identity, to tell a loop by
    platform::file_id id;
};

// A name of files0_from longer than this is no name any system opens; it is
// told without being held in memory.
constexpr size_t max_listed_name = 64 * 1024;

// files0_from: names ended by NUL, read as the walk goes, so that a list of
// millions is never held whole.
struct name_list {
    std::string from;
    bool from_stdin = false;
    int fd = -1;
    int old_mode = platform::MODE_BINARY;
    std::string open_error;
    bool done = false;
    record_reader names;
    bool regular = false;  // a file: reading it waits for no writer

    name_list() = default;
    name_list(const name_list&) = delete;
    name_list& operator=(const name_list&) = delete;
    ~name_list() {
        if (fd < 0) return;
        if (from_stdin) {
            if (old_mode != platform::MODE_BINARY) platform::fd_set_mode(fd, old_mode);
        } else {
            platform::fd_close(fd);
        }
    }
};

}  // namespace

struct walk_state {
    std::vector<std::string> operands;
    size_t next_operand = 0;
    bool recursive = false;
    bool sizes = false;
    bool follow = false;
    int max_depth = -1;
    special_files special = special_files::warn;
    std::vector<pattern> excludes;
    std::unique_ptr<name_list> names;  // files0_from, when given
    std::vector<walk_frame> stack;     // the operand's directory down to the one being listed
    std::deque<item> ready;            // what listing a directory found to say
    device_cache devices;
    uint64_t links_not_followed = 0;
    int (*open_fault)(const std::string& dir) = nullptr;
};

namespace {

item warning(const std::string& name, std::string text) {
    item it = diagnostic(name, std::move(text));
    it.kind = item_kind::warning;
    return it;
}

void list_dir(walk_state* w, walk_frame frame);

// Lists dir, its entries in byte order of their names (the path is built by
// hand: a name is never reinterpreted). A directory too big for the memory
// left is said to be so, and the walk goes on.
void enter(walk_state* w, walk_frame frame) {
    const std::string dir = frame.dir;
    try {
        list_dir(w, std::move(frame));
    } catch (const std::bad_alloc&) {
        w->ready.push_back(diagnostic(dir, os_text(platform::error_out_of_memory())));
    }
}

// An entry's own type (a link as a link), from what the listing said where
// the system says it: a stat an entry would double what a cached run costs.
fs::file_type listed_type(const fs::directory_entry& e, std::error_code& ec) {
    if (e.is_symlink(ec)) return fs::file_type::symlink;
    if (ec) return fs::file_type::none;
    // Not a link: these ask the listing, or the entry itself when it did not say.
    if (e.is_regular_file(ec)) return fs::file_type::regular;
    if (!ec && e.is_directory(ec)) return fs::file_type::directory;
    if (ec) return ec == std::errc::no_such_file_or_directory ? (ec.clear(), fs::file_type::not_found) : fs::file_type::none;
    return e.symlink_status(ec).type();
}

// The entries of dir into *entries, and what is to be said of those that
// cannot be named into *said; ec set when the listing failed, from its open
// or mid-way.
void list_entries(const walk_state* w, const std::string& dir, std::vector<entry>* entries,
                  std::vector<item>* said, std::error_code& ec) {
    const int fault = w->open_fault != nullptr ? w->open_fault(dir) : 0;
    if (fault != 0) {
        ec.assign(fault, std::generic_category());
        return;
    }
    fs::directory_iterator it(system_path(dir), ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name;
        if (!entry_name(it->path().filename(), &name)) {
            said->push_back(diagnostic(join_path(dir, name), why_text(why::not_utf16)));
            continue;
        }
        std::error_code type_ec;
        const fs::file_type type = listed_type(*it, type_ec);
        entries->push_back({std::move(name), type, type_ec ? text_of(type_ec) : std::string()});
    }
}

// A signal that interrupts the system's open or read of a directory is
// handed back by std::filesystem, which ends the listing there: the listing
// starts again, as the files' opens and reads are tried again.
void list_dir(walk_state* w, walk_frame frame) {
    const std::string& dir = frame.dir;
    std::vector<item> said;
    std::error_code ec;
    do {
        frame.entries.clear();
        said.clear();
        ec.clear();
        list_entries(w, dir, &frame.entries, &said, ec);
    } while (ec == std::errc::interrupted);
    for (item& it : said) w->ready.push_back(std::move(it));
    if (ec && frame.entries.empty() && said.empty()) {
        w->ready.push_back(diagnostic(dir, text_of(ec)));
        return;
    }
    if (ec) w->ready.push_back(diagnostic(dir, text_of(ec)));
    std::sort(frame.entries.begin(), frame.entries.end(),
              [](const entry& a, const entry& b) { return a.name < b.name; });
    device_of_dir(&w->devices, dir, &frame.device, &frame.rotational);
    w->stack.push_back(std::move(frame));
}

// Whether a directory is one of those the walk stands in: entering it would
// walk the same names again and again.
bool on_the_way(const walk_state* w, const platform::file_id& id) {
    return std::any_of(w->stack.begin(), w->stack.end(), [&](const walk_frame& f) {
        return f.has_id && f.id.device == id.device && f.id.inode == id.inode;
    });
}

// A directory's frame, its identity looked up under -L.
walk_frame frame_of(const walk_state* w, std::string dir, std::string below, int depth) {
    walk_frame f;
    f.dir = std::move(dir);
    f.below = std::move(below);
    f.depth = depth;
    f.has_id = w->follow && platform::path_identity(f.dir.c_str(), &f.id) == 0;
    return f;
}

bool excluded(const walk_state* w, const std::string& name, const std::string& below) {
    return std::any_of(w->excludes.begin(), w->excludes.end(), [&](const pattern& p) {
        return pattern_match(p, name) || (below.size() != name.size() && pattern_match(p, below));
    });
}

void file_item(const walk_state* w, const std::string& path, uint64_t device, bool rotational, item* out) {
    out->kind = item_kind::file;
    out->name = path;
    out->bad_name = false;  // the walk built it from names the system gave
    out->device = device;
    out->rotational = rotational;
    out->size_hint = 0;
    out->no_size = false;
    if (w->sizes) size_hint_of(path, out);
}

// What -r says of a FIFO, socket or device: true with *out, or false for nothing.
bool special_item(const walk_state* w, const std::string& path, item* out) {
    switch (w->special) {
    case special_files::skip: return false;
    case special_files::warn: *out = warning(path, why_text(why::not_regular)); return true;
    case special_files::fail: break;
    }
    *out = diagnostic(path, why_text(why::not_regular));
    return true;
}

// The next entry of the innermost directory: true with *out, or false when
// it said nothing (passed over, or a directory entered).
bool walk_entry(walk_state* w, item* out) {
    walk_frame& f = w->stack.back();
    const entry e = std::move(f.entries[f.next++]);
    const std::string path = join_path(f.dir, e.name);
    const bool patterns = !w->excludes.empty();
    const std::string below = !patterns ? std::string() : f.below.empty() ? e.name : f.below + "/" + e.name;
    const int depth = f.depth + 1;
    if (patterns && excluded(w, e.name, below)) return false;
    if (!e.error.empty()) {
        *out = diagnostic(path, e.error);
        return true;
    }
    fs::file_type type = e.type;
    const bool link = type == fs::file_type::symlink;
    uint64_t device = f.device;
    bool rotational = f.rotational;
    if (link) {
        if (!w->follow) {
            ++w->links_not_followed;
            return false;
        }
        std::error_code ec;
        type = fs::status(system_path(path), ec).type();
        if (ec) {
            // Dangling, or a chain of links that never ends.
            *out = diagnostic(path, text_of(ec));
            return true;
        }
        // What the link leads to may lie on another device than the link.
        uint64_t d = 0;
        if (type == fs::file_type::regular && platform::path_device(path.c_str(), &d) == 0) {
            device = d;
            rotational = seeks(&w->devices, d);
        }
    }
    switch (type) {
    case fs::file_type::directory: {
        if (w->max_depth >= 0 && depth >= w->max_depth) return false;
        walk_frame sub = frame_of(w, path, below, depth);
        if (sub.has_id && on_the_way(w, sub.id)) {
            *out = warning(path, link ? "symbolic link loop, not followed" : "directory loop, not entered");
            return true;
        }
        enter(w, std::move(sub));  // f is gone now
        return false;
    }
    case fs::file_type::not_found: return false;  // gone since the listing
    case fs::file_type::regular: file_item(w, path, device, rotational, out); return true;
    default: return special_item(w, path, out);
    }
}

enum class taken { name, told, end };

// The next name of files0_from: taken::name with *name, taken::told with a
// diagnostic in *out (F unreadable, or a name no file has), or taken::end.
taken take_listed_name(name_list* l, record& r, std::string* name, item* out) {
    const std::string where = l->from + ":" + std::to_string(r.number);
    if (r.overlong) {
        *out = diagnostic(where, text_of(std::make_error_code(std::errc::filename_too_long)));
        return taken::told;
    }
    if (r.text.empty()) {
        *out = diagnostic(where, "invalid zero-length file name");
        return taken::told;
    }
    // Standard input is the list itself, read already.
    if (l->from_stdin && r.text == "-") {
        *out = diagnostic(where, "when reading file names from standard input, no file name of '-' allowed");
        return taken::told;
    }
    *name = std::move(r.text);
    return taken::name;
}

taken next_listed_name(name_list* l, std::string* name, item* out) {
    if (l->done) return taken::end;
    if (l->fd < 0) {
        l->done = true;
        *out = diagnostic(l->from, l->open_error);
        return taken::told;
    }
    record r;
    int error = 0;
    switch (records_read(&l->names, l->fd, &r, &error)) {
        case record_read::record: return take_listed_name(l, r, name, out);
        case record_read::error:
            l->done = true;
            *out = diagnostic(l->from, os_text(error));
            return taken::told;
        case record_read::end: break;
    }
    l->done = true;
    return taken::end;
}

std::unique_ptr<name_list> open_names(const std::string& from) {
    auto l = std::make_unique<name_list>();
    l->from = from;
    l->from_stdin = from == "-";
    records_start(&l->names, '\0', max_listed_name);
    l->fd = l->from_stdin ? 0 : platform::fd_open_read_utf8(from.c_str());
    if (l->fd >= 0) {
        l->old_mode = platform::fd_set_mode(l->fd, platform::MODE_BINARY);
        if (l->old_mode < 0 && !l->from_stdin) platform::fd_close(l->fd);
        if (l->old_mode < 0) l->fd = -1;
    }
    uint64_t size = 0;
    if (l->fd < 0) l->open_error = os_text(platform::last_error());
    else l->regular = platform::fd_size(l->fd, &size) == 0;
    return l;
}

bool name_ready(const name_list* l) {
    return l->done || l->fd < 0 || l->regular || records_ready(&l->names);
}

}  // namespace

std::shared_ptr<walk_state> walk_start(const std::vector<std::string>& operands, const walk_options& options) {
    auto w = std::make_shared<walk_state>();
    w->operands = operands;
    w->recursive = options.recursive;
    w->sizes = options.sizes;
    w->follow = options.follow;
    w->max_depth = options.max_depth;
    w->special = options.special;
    w->open_fault = options.open_fault;
    for (const std::string& p : options.excludes) w->excludes.push_back(pattern_compile(p));
    if (!options.files0_from.empty()) w->names = open_names(options.files0_from);
    return w;
}

uint64_t walk_links_not_followed(const walk_state* w) { return w->links_not_followed; }

bool walk_ready(const walk_state* w) {
    if (w->names == nullptr || !w->ready.empty()) return true;
    const bool entries_left = std::any_of(w->stack.begin(), w->stack.end(),
                                          [](const walk_frame& f) { return f.next < f.entries.size(); });
    return entries_left || name_ready(w->names.get());
}

bool walk_next(walk_state* w, item* out) {
    for (;;) {
        if (!w->ready.empty()) {
            *out = std::move(w->ready.front());
            w->ready.pop_front();
            return true;
        }
        if (!w->stack.empty()) {
            const walk_frame& f = w->stack.back();
            if (f.next == f.entries.size()) {
                w->stack.pop_back();
                continue;
            }
            if (walk_entry(w, out)) return true;
            continue;
        }
        std::string name;
        if (w->names != nullptr) {
            const taken t = next_listed_name(w->names.get(), &name, out);
            if (t == taken::end) return false;
            if (t == taken::told) return true;
        } else {
            if (w->next_operand == w->operands.size()) return false;
            name = w->operands[w->next_operand++];
        }
        // An operand is never excluded, and a link named is followed.
        std::error_code ec;
        if (w->recursive && name != "-" && fs::is_directory(system_path(name), ec)) {
            if (w->max_depth != 0) enter(w, frame_of(w, name, std::string(), 0));
            continue;
        }
        *out = named(name, true, w->sizes, &w->devices);
        return true;
    }
}

bool is_among(const platform::file_id& id, const std::vector<known_file>& files) {
    return std::any_of(files.begin(), files.end(),
                       [&](const known_file& f) { return f.id.device == id.device && f.id.inode == id.inode; });
}

bool item_is_among(const item& it, const std::vector<known_file>& files) {
    if (it.kind != item_kind::file || it.bad_name) return false;
    // A file lies on its directory's device (a file mounted over another
    // one alone would pass unseen).
    const bool may = std::any_of(files.begin(), files.end(), [&](const known_file& f) {
        return it.device == 0 || f.device == 0 || f.device == it.device;
    });
    platform::file_id id;
    return may && platform::path_identity(it.name.c_str(), &id) == 0 && is_among(id, files);
}

void add_known_file(std::vector<known_file>* files, const std::string& name) {
    known_file f;
    if (platform::path_identity(name.c_str(), &f.id) != 0) return;
    if (platform::path_device(name.c_str(), &f.device) != 0) f.device = 0;
    files->push_back(f);
}

void add_known_fd(std::vector<known_file>* files, int fd, const std::string& name) {
    known_file f;
    if (platform::fd_identity(fd, &f.id) != 0) return;
    const int found = name.empty() ? platform::fd_device(fd, &f.device) : platform::path_device(name.c_str(), &f.device);
    if (found != 0) f.device = 0;
    files->push_back(f);
}

// The list reader

namespace {

// A longer line is no TTH line: names are at most a few KiB, even escaped
// (a longer one is no name either), and leaves take 40 bytes a block (4 Mi
// of them: a file of 256 GiB in blocks of 64 KiB). It is counted as
// improperly formatted without being held in memory.
constexpr size_t max_name = 64 * 1024;
constexpr size_t max_line = sizeof(void*) >= 8 ? size_t{160} << 20 : size_t{32} << 20;

std::string last_error_text() { return os_text(platform::last_error()); }

}  // namespace

struct list_state {
    std::string list;
    int fd = -1;
    int old_mode = platform::MODE_BINARY;
    bool from_stdin = false;
    bool sizes = false;
    bool readable = true;
    std::string open_error;
    bool open_reported = false;
    record_reader lines;
    device_cache devices;

    ~list_state() {
        if (fd < 0) return;
        if (from_stdin) {
            if (old_mode != platform::MODE_BINARY) platform::fd_set_mode(fd, old_mode);
        } else {
            platform::fd_close(fd);
        }
    }
};

std::shared_ptr<list_state> list_open(const std::string& list, bool sizes) {
    auto l = std::make_shared<list_state>();
    records_start(&l->lines, '\n', max_line);
    l->list = list;
    l->from_stdin = list == "-";
    l->sizes = sizes;
    l->fd = l->from_stdin ? 0 : platform::fd_open_read_utf8(list.c_str());
    if (l->fd >= 0) {
        // Untranslated, as every list is read on every system.
        l->old_mode = platform::fd_set_mode(l->fd, platform::MODE_BINARY);
        if (l->old_mode < 0 && !l->from_stdin) platform::fd_close(l->fd);
        if (l->old_mode < 0) l->fd = -1;
    }
    if (l->fd < 0) {
        l->readable = false;
        l->open_error = last_error_text();
    }
    return l;
}

bool list_readable(const list_state* l) { return l->readable; }

bool list_ready(const list_state* l) {
    return l->fd >= 0 && records_ready(&l->lines);
}

namespace {

// The line just ended: an item, or nothing for an empty line or a comment.
bool take_line(list_state* l, const record& r, item* out) {
    list_entry e{};
    parse_status st = r.overlong ? parse_status::bad : parse_record(r.text, &e);
    // A list read from standard input cannot name it again: that input is
    // the list, already read.
    const bool record = st == parse_status::entry || st == parse_status::misfit;
    if (record && l->from_stdin && e.name == "-") st = parse_status::bad;
    if (record && e.name.size() > max_name) st = parse_status::bad;
    if (st == parse_status::skip) return false;
    if (st == parse_status::bad) {
        *out = item{};
        out->kind = item_kind::bad_line;
        out->name = l->list;
        out->line = r.number;
        return true;
    }
    // Leaves that cannot be the file's at the listed size: the line fails
    // as it stands, and the file is not read for it.
    if (st == parse_status::misfit) {
        *out = item{};
        out->kind = item_kind::leaves_misfit;
        out->name = std::move(e.name);
        out->line = r.number;
        std::memcpy(out->root, e.root, 24);
        out->has_size = true;
        out->size = e.size;
        out->has_leaves = true;
        out->has_mtime = e.has_mtime;
        out->mtime_ns = e.mtime_ns;
        return true;
    }
    *out = named(e.name, true, l->sizes, &l->devices);
    out->line = r.number;
    std::memcpy(out->root, e.root, 24);
    out->has_size = e.has_size;
    out->size = e.size;
    out->has_leaves = !e.level.empty();
    out->has_mtime = e.has_mtime;
    out->mtime_ns = e.mtime_ns;
    if (out->has_leaves && out->kind == item_kind::file) {
        // One leaf is the root; more are folded only if the file does not
        // match: when it does, its own level is compared with them.
        const uint64_t count = e.level.size() / 24;
        if (count == 1 && std::memcmp(e.level.data(), e.root, 24) != 0) {
            out->kind = item_kind::bad_tree;
        } else if (count > 1) {
            out->level_block = thex_level_blocksize(count, e.size);
            out->level = std::move(e.level);
        }
    }
    return true;
}

}  // namespace

bool list_next(list_state* l, item* out) {
    if (l->fd < 0) {
        if (l->open_reported) return false;
        l->open_reported = true;
        *out = diagnostic(l->list, l->open_error);
        return true;
    }
    for (;;) {
        record r;
        int error = 0;
        switch (records_read(&l->lines, l->fd, &r, &error)) {
            case record_read::record:
                if (take_line(l, r, out)) return true;
                continue;
            case record_read::error:
                l->readable = false;
                *out = diagnostic(l->list, os_text(error));
                return true;
            case record_read::end: return false;
        }
    }
}

}  // namespace tth::cli
