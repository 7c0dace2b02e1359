// Hash mode: plan the operands, run them, write one record per file in
// operand order.
#include "base32.h"
#include "command.h"

namespace tth::cli {

namespace {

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

int hash_mode(console* con, const options& opts) {
    std::vector<std::string> operands = opts.operands;
    if (operands.empty()) operands.emplace_back("-");

    int status = exit_ok;
    std::vector<item> items = plan_operands(con, operands, opts.recursive, &status);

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
