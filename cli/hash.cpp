// Hash mode: walk the operands, write one record per file in their order.
#include "modes.h"

namespace tth::cli {

walk_options walk_options_of(const options& opts, bool sizes) {
    walk_options w;
    w.recursive = opts.recursive;
    w.sizes = sizes;
    w.follow = opts.follow;
    w.excludes = opts.excludes;
    w.max_depth = opts.max_depth;
    w.special = opts.special;
    w.files0_from = opts.files0_from;
    return w;
}

int hash_files(run_context* run, const options& opts, const hash_plan& plan) {
    console* con = run->con;
    std::vector<std::string> operands = opts.operands;
    if (operands.empty() && opts.files0_from.empty()) operands.emplace_back("-");
    const auto walk = walk_start(operands, walk_options_of(opts, run->settings.progress));
    const char end = plan.format.zero ? '\0' : '\n';

    int status = exit_ok;
    auto next = [&](item* out) {
        for (;;) {
            if (!walk_next(walk.get(), out)) return false;
            if (out->kind == item_kind::file && plan.skip && plan.skip(out->name)) continue;
            out->level_block = plan.level_block;
            return true;
        }
    };
    engine_run(run->workers, con, run->settings, run->sources, next,
               [&](const item& it, const result& r) {
                   if (it.kind == item_kind::diagnostic || it.kind == item_kind::warning) {
                       diag(con, it.name, it.text);
                       if (it.kind == item_kind::diagnostic) status = exit_failed;
                       return true;
                   }
                   if (!r.ok) {
                       diag(con, it.name, failure_text(r));
                       status = exit_failed;
                       return true;
                   }
                   if (opts.leaves_raw) {
                       return plan.write(std::string_view(reinterpret_cast<const char*>(r.level.data()),
                                                          r.level.size()));
                   }
                   std::string out = format_line(plan.format, r.root, it.name, r.size,
                                                 it.kind == item_kind::standard_input, r.level.data(),
                                                 r.level.size() / 24);
                   out += end;
                   return plan.write(out);
               },
               [] { return true; });
    say_links_not_followed(con, walk_links_not_followed(walk.get()));
    return status;
}

int hash_mode(run_context* run, const options& opts) {
    hash_plan plan;
    plan.format = opts.format;
    plan.level_block = opts.leaves ? opts.leaves_block : 0;
    plan.write = [run](std::string_view bytes) { return out_write(run->con, bytes); };
    return out_finish(run->con, hash_files(run, opts, plan));
}

}  // namespace tth::cli
