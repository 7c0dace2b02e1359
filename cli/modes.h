// The two modes over one engine: hash mode writes a record per file, check
// mode reads lists and reports on what they name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cache.h"
#include "console.h"
#include "engine.h"
#include "options.h"

namespace tth::cli {

// What both modes run with, set up once for the whole run.
struct run_context {
    console* con = nullptr;
    engine* workers = nullptr;
    engine_settings settings;  // its observers: the progress line, --speed
    bool progress = false;     // a progress line is drawn: the plan looks up sizes for it
    source_ops sources;
    hash_cache* cache = nullptr;  // --cache: hash mode takes roots from it and keeps them there
    // What the run writes: -o's file and its new one, standard output when
    // it is a file (hash and check modes), --update's list and its new one.
    // No walk of the run names them: a list would hold a root its file no
    // longer has.
    std::vector<known_file> written;
    // A run ended with its plan stuck in a read (the output failed while a
    // list that never ends was read): the mode returns at once, touching
    // nothing its plan holds, and the process ends without cleaning up.
    bool plan_stuck = false;
};

// engine_run over the run's workers, settings and sources; a stuck end is
// noted in run->plan_stuck. True when the run went to its end.
bool run_engine(run_context* run, const std::function<bool(item*)>& next,
                const std::function<bool(const item&, const result&)>& deliver,
                const std::function<bool()>& next_ready = {},
                const std::function<bool(const item&, result*)>& known = {});

// The walk the options ask for.
walk_options walk_options_of(const options& opts, bool sizes);

// What hash mode writes, where, and which files it passes over.
struct hash_plan {
    format_options format;
    uint64_t level_block = 0;  // nonzero: leaves of this block (or level_dc)
    bool mtime = false;        // each file's modification time on its line
    bool json = false;         // a JSON record ("status": "hashed") instead of a line
    // Files not to hash; may be empty. It may mark a file it passes on (its
    // line), for put to find.
    std::function<bool(item* it)> skip;
    std::function<bool(std::string_view bytes)> write;   // false: the output failed, stop
    // When given, a file's line (with its end) goes here instead of write,
    // with the file and its result: false stops as write's does.
    std::function<bool(const item& it, const result& r, std::string_view line)> put;
    // On a worker, before the file is opened: true with *r filled in (ok,
    // root, size, id) when its result is had without reading; may be empty.
    std::function<bool(const item& it, result* r)> known;
};

// Hashes the operands' files as plan says: the exit status (what failed
// has been told).
int hash_files(run_context* run, const options& opts, const hash_plan& plan);

int hash_mode(run_context* run, const options& opts);
// --update: keeps the list true of the operands' files: new files' lines
// added, changed files' lines rewritten in place, moves renamed, gone files'
// lines dropped with --prune; the new list put in place whole.
int update_mode(run_context* run, const options& opts);
int check_mode(run_context* run, const options& opts);
// --part: the record of one part of the one FILE; --combine: the root line
// of the file whose parts the records are, or a failure for a gap, an
// overlap, or records of two files.
int part_mode(run_context* run, const options& opts);
int combine_mode(run_context* run, const options& opts);

}  // namespace tth::cli
