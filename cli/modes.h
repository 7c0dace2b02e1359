// The two modes over one engine: hash mode writes a record per file, check
// mode reads lists and reports on what they name.
#pragma once

#include "console.h"
#include "engine.h"
#include "options.h"

namespace tth::cli {

// What both modes run with, set up once for the whole run.
struct run_context {
    console* con = nullptr;
    engine* workers = nullptr;
    engine_settings settings;
    source_ops sources;
};

// The walk the options ask for.
walk_options walk_options_of(const options& opts, bool sizes);

int hash_mode(run_context* run, const options& opts);
int check_mode(run_context* run, const options& opts);

}  // namespace tth::cli
