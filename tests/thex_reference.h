// The tree hash built the slow, obvious way, for the tree hash tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "support.h"
#include "tiger.h"

#if TTHKIT_GCRYPT_TESTS
#include <gcrypt.h>
#endif

namespace test_support {

using digest = std::array<uint8_t, 24>;

// The Tiger of the reference tree: libgcrypt's TIGER1 when it is there; else
// our own, so that the tree's shape is still checked on its own.
inline digest oracle_tiger(const std::vector<uint8_t>& message) {
    digest d;
#if TTHKIT_GCRYPT_TESTS
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
    gcry_md_hash_buffer(GCRY_MD_TIGER1, d.data(), message.data(), message.size());
#else
    uint64_t hash[3];
    tth::tiger(message.data(), static_cast<uint32_t>(message.size()), hash);
    tth::hash_to_bytes(hash, d.data());
#endif
    return d;
}

// The level-by-level fold of a tree level's hashes: pairs from the left hashed
// after 0x01, an unpaired last node carried up. How a peer checks a level
// against the root.
inline std::string fold_level(std::vector<digest> level) {
    while (level.size() > 1) {
        std::vector<digest> up;
        for (size_t i = 0; i < level.size(); i += 2) {
            if (i + 1 == level.size()) {
                up.push_back(level[i]);
                continue;
            }
            std::vector<uint8_t> node{0x01};
            node.insert(node.end(), level[i].begin(), level[i].end());
            node.insert(node.end(), level[i + 1].begin(), level[i + 1].end());
            up.push_back(oracle_tiger(node));
        }
        level = up;
    }
    return hex(level[0].data());
}

// The tree built level by level: leaves of 1024 bytes hashed after 0x00, then
// folded.
inline std::string reference_root(const uint8_t* data, size_t n) {
    if (n == 0) return hex(oracle_tiger({0x00}).data());
    std::vector<digest> level;
    for (size_t at = 0; at < n; at += 1024) {
        std::vector<uint8_t> leaf{0x00};
        leaf.insert(leaf.end(), data + at, data + at + std::min<size_t>(1024, n - at));
        level.push_back(oracle_tiger(leaf));
    }
    return fold_level(level);
}

}  // namespace test_support
