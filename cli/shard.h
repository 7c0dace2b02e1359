// --shard=K/N: the K-th of N disjoint shards of a run's files, for runs on
// many machines that share no coordinator. A file's shard is a function of
// its name alone, the bytes as the walk builds it or as a list spells it
// (unescaped), so it is the same on every system, in every version, whatever
// the walk's order or the thread count:
//
//   shard(name) = 1 + (T mod N), T = the first 8 bytes of Tiger(name) read
//   little-endian (Tiger's first word; Tiger of the original 1996 padding)
//
// "t/a" and "./t/a" are two names: a collection is split as one spelling.
#pragma once

#include <cstdint>
#include <string_view>

namespace tth::cli {

// What --shard asks: shard k of n, 1 <= k <= n; 1 of 1 takes every file.
struct shard_choice {
    uint64_t k = 1;
    uint64_t n = 1;
};

// The shard of name among n (n >= 1): 1 to n. Names are shorter than 4 GiB.
uint64_t shard_of(std::string_view name, uint64_t n);

// Whether name falls in the part chosen.
bool in_shard(const shard_choice& s, std::string_view name);

// "K/N" read into *out: true, or false (out untouched) unless K and N are
// decimal whole numbers (digits only) with 1 <= K <= N < 2^64.
bool parse_shard(std::string_view text, shard_choice* out);

}  // namespace tth::cli
