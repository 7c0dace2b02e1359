// The hash cache in a build without SQLite: nothing opens, and a run goes
// uncached. There is no default file, so that only a cache asked for by name
// brings a warning.
#include "cache.h"

namespace tth::cli {

bool cache_built() { return false; }

std::string cache_default_path() { return {}; }

std::string cache_default_shown() { return {}; }

hash_cache* cache_open(const std::string& path, std::string* warning) {
    if (warning != nullptr) *warning = "cache " + path + ": this tthkit is built without SQLite; going on without it";
    return nullptr;
}

void cache_close(hash_cache*, std::string* warning) {
    if (warning != nullptr) warning->clear();
}

bool cache_find(hash_cache*, const file_identity&, cached_hash*) { return false; }

void cache_store(hash_cache*, const file_identity&, const cached_hash&) {}

std::string cache_take_warning(hash_cache*) { return {}; }

}  // namespace tth::cli
