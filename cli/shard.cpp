#include "shard.h"

#include "tiger.h"

namespace tth::cli {

uint64_t shard_of(std::string_view name, uint64_t n) {
    uint64_t h[3];
    tiger(name.data(), static_cast<uint32_t>(name.size()), h);
    // h[0] is the hash's first 8 bytes read little-endian on any host.
    return 1 + h[0] % n;
}

bool in_shard(const shard_choice& s, std::string_view name) { return s.n == 1 || shard_of(name, s.n) == s.k; }

namespace {

bool parse_count(std::string_view text, uint64_t* out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

}  // namespace

bool parse_shard(std::string_view text, shard_choice* out) {
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    uint64_t k = 0;
    uint64_t n = 0;
    if (!parse_count(text.substr(0, slash), &k) || !parse_count(text.substr(slash + 1), &n)) return false;
    if (k < 1 || k > n) return false;
    *out = shard_choice{k, n};
    return true;
}

}  // namespace tth::cli
