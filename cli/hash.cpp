// Hash mode: walk the operands, write one record per file in their order.
#include "base32.h"
#include "modes.h"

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

int hash_mode(run_context* run, const options& opts) {
    console* con = run->con;
    std::vector<std::string> operands = opts.operands;
    if (operands.empty()) operands.emplace_back("-");
    const auto walk = walk_start(operands, opts.recursive, run->settings.progress);
    const char end = opts.format.zero ? '\0' : '\n';

    int status = exit_ok;
    engine_run(run->workers, con, run->settings, run->sources, [&](item* out) { return walk_next(walk.get(), out); },
               [&](const item& it, const result& r) {
                   if (it.kind == item_kind::diagnostic) {
                       diag(con, it.name, it.text);
                       status = exit_failed;
                       return true;
                   }
                   if (!r.ok) {
                       diag(con, it.name, failure_text(r));
                       status = exit_failed;
                       return true;
                   }
                   if (opts.leaves_raw) {
                       return out_write(con, std::string_view(reinterpret_cast<const char*>(r.level.data()),
                                                              r.level.size()));
                   }
                   std::string out = format_line(opts.format, r.root, it.name, r.size,
                                                 it.kind == item_kind::standard_input);
                   out += end;
                   for (size_t k = 0; k + 24 <= r.level.size(); k += 24) {
                       out += base32_of(r.level.data() + k, opts.format.lowercase);
                       out += end;
                   }
                   return out_write(con, out);
               },
               [] { return true; });
    return out_finish(con, status);
}

}  // namespace tth::cli
