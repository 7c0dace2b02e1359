// --repair-from: damaged blocks taken from other copies, checked, written in
// place, checked again.
#include "repair.h"

#include <algorithm>
#include <cstring>

#include "platform.h"
#include "system.h"
#include "thex_level.h"
#include "whole_file.h"

namespace tth::cli {

namespace {

// A block is held whole to be checked: past this a repair is refused rather
// than risk the memory (--leaves blocks go to 1 GiB, DC's pass it beyond
// 512 GiB files).
constexpr uint64_t max_block_held = uint64_t{1} << 30;

// The listed name below dir: its path below the current directory, "./" and
// doubled separators dropped. False for an absolute name or one with "..":
// no copy under dir is the same file's.
bool copy_name(const std::string& dir, const std::string& name, std::string* out) {
    auto separator = [](char c) { return c == '/' || (backslash_separates && c == '\\'); };
    if (name.empty() || separator(name.front())) return false;
    if (backslash_separates && name.size() >= 2 && name[1] == ':') return false;  // a drive
    std::string below;
    for (size_t start = 0; start <= name.size();) {
        size_t end = start;
        while (end < name.size() && !separator(name[end])) ++end;
        const std::string part = name.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") below += (below.empty() ? "" : "/") + part;
        start = end + 1;
    }
    if (below.empty()) return false;
    *out = join_path(dir, below);
    return true;
}

// Reads length bytes at offset whole: their number (fewer at the end), or -1.
int64_t read_whole(int fd, uint8_t* buf, uint64_t length, uint64_t offset) {
    uint64_t got = 0;
    while (got < length) {
        const int32_t n = platform::fd_pread(fd, buf + got, static_cast<uint32_t>(length - got), offset + got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(got);
}

// A copy of the file under one directory, opened when first asked for.
struct copy_file {
    std::string dir;
    std::string name;
    int fd = -1;
    bool tried = false;
    int error = 0;  // why it could not be opened
};

bool copy_open(console* con, copy_file* c) {
    if (!c->tried) {
        c->tried = true;
        c->fd = platform::fd_open_read_utf8(c->name.c_str());
        if (c->fd < 0) {
            c->error = platform::last_error();
            // A copy that is not there is no fault of it: a directory may hold some files alone.
            if (!platform::error_is_missing(c->error)) diag(con, c->name, os_text(c->error));
        }
    }
    return c->fd >= 0;
}

// The blocks of ranges (runs of whole blocks of block bytes) by index.
std::vector<uint64_t> block_indices(const std::vector<byte_range>& ranges, uint64_t block) {
    std::vector<uint64_t> out;
    for (const byte_range& r : ranges)
        for (uint64_t j = r.first / block; j <= r.last / block; ++j) out.push_back(j);
    return out;
}

// Ascending block indices joined into runs of bytes, the last one ending at size.
std::vector<byte_range> block_ranges(const std::vector<uint64_t>& blocks, uint64_t block, uint64_t size) {
    std::vector<byte_range> out;
    for (const uint64_t j : blocks) {
        const byte_range r{j * block, std::min((j + 1) * block, size) - 1};
        if (!out.empty() && out.back().last + 1 == r.first) out.back().last = r.last;
        else out.push_back(r);
    }
    return out;
}

struct written_block {
    uint64_t index = 0;
    size_t copy = 0;  // the one it came from
};

}  // namespace

void repair_file(console* con, const std::vector<std::string>& dirs, const item& it, const result& r, outcome* o) {
    if (dirs.empty() || it.kind != item_kind::file || it.bad_name || o->what != status::failed || !o->located ||
        o->blocks_differ == 0)
        return;
    if (o->why == reason::modified) {
        o->not_repaired = "its modification time moved";
        return;
    }
    const uint64_t count = it.level.empty() ? 1 : it.level.size() / 24;
    const uint64_t block = count == 1 ? it.size : it.level_block;
    const uint8_t* level = count == 1 ? it.root : it.level.data();
    if (!r.has_id || block == 0) return;
    if (block > max_block_held) {
        o->not_repaired = "its blocks are too large to hold";
        return;
    }
    std::vector<copy_file> copies;
    for (const std::string& dir : dirs) {
        copy_file c;
        c.dir = dir;
        if (!copy_name(dir, it.name, &c.name)) {
            o->not_repaired = "no copy is looked for by an absolute name or one with '..'";
            return;
        }
        copies.push_back(std::move(c));
    }

    // The file as the check read it, or nothing is done.
    const int ro = platform::fd_open_read_utf8(it.name.c_str());
    if (ro < 0) {
        o->not_repaired = os_text(platform::last_error());
        return;
    }
    platform::file_id now;
    if (platform::fd_identity(ro, &now) != 0 || !same_identity(now, r.id)) {
        platform::fd_close(ro);
        o->not_repaired = "it changed since it was checked";
        return;
    }

    std::vector<uint8_t> buf(static_cast<size_t>(block));
    std::vector<uint64_t> still_bad;
    std::vector<written_block> written;
    int rw = -1;
    bool stopped = false;  // a write or the open for it failed: the rest is left as it is
    bool looked = false;   // a block was looked for in the copies
    auto extent = [&](uint64_t j) { return std::min(block, it.size - j * block); };
    auto good_at = [&](int fd, uint64_t j) {
        const uint64_t length = extent(j);
        const int64_t got = read_whole(fd, buf.data(), length, j * block);
        return got == static_cast<int64_t>(length) && thex_block_matches(level, count, j, buf.data(), length) == 1;
    };
    for (const uint64_t j : block_indices(o->ranges, block)) {
        // Bytes past the listed size make a longer file's last block differ,
        // while its listed part may be good.
        if (stopped || good_at(ro, j)) {
            if (stopped) still_bad.push_back(j);
            continue;
        }
        looked = true;
        size_t from = copies.size();
        for (size_t k = 0; k < copies.size() && from == copies.size(); ++k)
            if (copy_open(con, &copies[k]) && good_at(copies[k].fd, j)) from = k;
        if (from == copies.size()) {
            still_bad.push_back(j);
            continue;
        }
        if (rw < 0) {
            rw = platform::fd_open_existing_rw_utf8(it.name.c_str());
            if (rw < 0 || platform::fd_identity(rw, &now) != 0 || !same_identity(now, r.id)) {
                o->not_repaired = rw < 0 ? os_text(platform::last_error()) : "it changed since it was checked";
                if (rw >= 0) platform::fd_close(rw);
                rw = -1;
                stopped = true;
                still_bad.push_back(j);
                continue;
            }
        }
        // One write of the block's good bytes: a kill within it leaves each byte old or new.
        const uint64_t length = extent(j);
        uint64_t put = 0;
        platform::set_last_error(0);
        while (put < length) {
            const int32_t n = platform::fd_pwrite(rw, buf.data() + put, static_cast<uint32_t>(length - put),
                                                  j * block + put);
            if (n <= 0) break;
            put += static_cast<uint64_t>(n);
        }
        if (put < length) {
            const int error = platform::last_error();
            o->not_repaired = os_text(error != 0 ? error : error_wrote_nothing);
            stopped = true;
        }
        written.push_back({j, from});  // checked back below, torn or not
        if (stopped) still_bad.push_back(j);
    }
    platform::fd_close(ro);
    for (copy_file& c : copies)
        if (c.fd >= 0) platform::fd_close(c.fd);

    std::vector<uint64_t> repaired;
    std::vector<bool> gave(copies.size(), false);
    if (rw >= 0) {
        // The time first, then one sync for the bytes and the time.
        if (it.has_mtime && platform::fd_set_mtime(rw, it.mtime_ns) != 0)
            diag(con, it.name, "cannot set its modification time back: " + os_text(platform::last_error()));
        if (platform::fd_sync(rw) != 0) {
            o->not_repaired = os_text(platform::last_error());
            for (const written_block& w : written) still_bad.push_back(w.index);
        } else {
            for (const written_block& w : written) {
                if (std::find(still_bad.begin(), still_bad.end(), w.index) != still_bad.end()) continue;
                if (good_at(rw, w.index)) {
                    repaired.push_back(w.index);
                    gave[w.copy] = true;
                } else {
                    o->not_repaired = "a block written reads back wrong";
                    still_bad.push_back(w.index);
                }
            }
        }
        uint64_t size_now = 0;
        if (platform::fd_size(rw, &size_now) == 0) o->size = size_now;
        platform::fd_close(rw);
    }

    bool any_copy = false;
    for (const copy_file& c : copies) any_copy = any_copy || c.fd >= 0;
    if (looked && !any_copy && o->not_repaired.empty()) {
        const copy_file& first = copies.front();
        o->not_repaired = "no copy to repair from (" + diag_name(first.name) + ": " + os_text(first.error) + ")";
    }
    std::sort(still_bad.begin(), still_bad.end());
    still_bad.erase(std::unique(still_bad.begin(), still_bad.end()), still_bad.end());
    o->every_copy = any_copy && o->not_repaired.empty();
    o->blocks_repaired = repaired.size();
    o->repaired = block_ranges(repaired, block, it.size);
    for (size_t k = 0; k < copies.size(); ++k)
        if (gave[k]) o->from.push_back(copies[k].dir);
    o->blocks_differ = still_bad.size();
    o->ranges = block_ranges(still_bad, block, it.size);
    std::erase_if(o->details, [&](const block_detail& d) {
        return !std::binary_search(still_bad.begin(), still_bad.end(), d.index);
    });
    if (still_bad.empty() && o->size == it.size && !repaired.empty()) {
        // Each block that differed is good now, and the rest were: the listed root.
        o->what = status::repaired;
        o->why = reason::none;
        o->has_root = true;
        std::memcpy(o->root, it.root, 24);
    }
}

}  // namespace tth::cli
