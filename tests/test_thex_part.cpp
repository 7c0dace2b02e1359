// Parts of a file: the cover against a tree built node by node, random cuts
// of random files folded in random order against the whole file's root,
// parts from a descriptor against parts from memory, and every refusal
// leaving its outputs alone.
#include "thex_part.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "errors.h"
#include "platform.h"
#include "support.h"
#include "thex.h"
#include "thex_fixtures.h"
#include "thex_reference.h"

namespace {

using namespace test_support;

constexpr uint64_t KiB = 1024;

// The highest nodes of the promote-odd tree over leaves leaves that lie in
// [a, b), built level by level from the leaves' ranges: the cover as the
// tree's picture gives it.
std::vector<std::pair<uint64_t, uint32_t>> tree_cover(uint64_t leaves, uint64_t a, uint64_t b) {
    struct node {
        uint64_t first, end;
    };
    std::vector<std::vector<node>> levels{{}};
    for (uint64_t i = 0; i < leaves; ++i) levels[0].push_back({i, i + 1});
    while (levels.back().size() > 1) {
        const auto& below = levels.back();
        std::vector<node> up;
        for (size_t i = 0; i < below.size(); i += 2)
            up.push_back({below[i].first, i + 1 < below.size() ? below[i + 1].end : below[i].end});
        levels.push_back(up);
    }
    std::vector<std::pair<uint64_t, uint32_t>> cover;
    for (uint64_t p = a; p < b;) {
        // The highest level whose node over p starts at p and ends by b.
        uint32_t best = 0;
        for (uint32_t k = 0; k < levels.size(); ++k) {
            const node& n = levels[k][p >> k];
            if (n.first == p && n.end <= b) best = k;
        }
        cover.emplace_back(p, best);
        p = levels[best][p >> best].end;
    }
    return cover;
}

TEST(PartPlan, CoverIsTheTreesHighestNodesForEveryRange) {
    for (uint64_t leaves = 1; leaves <= 40; ++leaves) {
        for (uint64_t a = 0; a < leaves; ++a) {
            for (uint64_t b = a + 1; b <= leaves; ++b) {
                // A short last leaf does not change the shape.
                const uint64_t size = leaves * KiB - (b == leaves ? 7 : 0);
                const uint64_t length = (b == leaves ? size : b * KiB) - a * KiB;
                tth::thex_part part;
                ASSERT_EQ(tth::thex_part_plan(size, a * KiB, length, &part), 0) << tth::errortext();
                std::vector<std::pair<uint64_t, uint32_t>> got;
                for (uint32_t i = 0; i < part.count; ++i) got.emplace_back(part.cover[i].leaf, part.cover[i].log2);
                EXPECT_EQ(got, tree_cover(leaves, a, b)) << leaves << " leaves, [" << a << ", " << b << ")";
            }
        }
    }
}

TEST(PartPlan, LargestFilesStayWithinTheNodeBound) {
    constexpr uint64_t most = ((uint64_t{1} << 42) - 1) * KiB;
    struct row {
        const char* what;
        uint64_t size, offset, length;
    };
    const row rows[] = {
        {"the whole largest file", most, 0, most},
        {"all but its first and last leaf", most, KiB, most - 2 * KiB},
        {"all but its first leaf", most, KiB, most - KiB},
        {"its last byte", most - 1023, most - 2 * KiB, KiB + 1},
    };
    for (const row& r : rows) {
        tth::thex_part part;
        ASSERT_EQ(tth::thex_part_plan(r.size, r.offset, r.length, &part), 0) << r.what;
        EXPECT_LE(part.count, static_cast<uint32_t>(tth::thex_part_max_nodes)) << r.what;
        uint64_t at = r.offset / KiB;
        for (uint32_t i = 0; i < part.count; ++i) {
            EXPECT_EQ(part.cover[i].leaf, at) << r.what << ", node " << i;
            at += uint64_t{1} << part.cover[i].log2;
        }
        EXPECT_GE(at * KiB, r.offset + r.length) << r.what;
    }
}

// Sizes around powers of two of leaves, and the smallest.
std::vector<uint64_t> sizes() {
    std::vector<uint64_t> s{0, 1, 1023, 1024, 1025, 2047, 2048, 2049, 3 * KiB};
    for (unsigned k = 2; k <= 11; ++k)
        for (uint64_t d : {-1024, -1, 0, 1, 1024}) s.push_back((KiB << k) + d);
    s.push_back(5 * KiB * 1024 + 3);  // 5 MiB: nodes big enough for several threads
    return s;
}

// Random cuts of [0, size) on leaf bounds: the parts' offsets and lengths.
std::vector<std::pair<uint64_t, uint64_t>> random_cut(std::mt19937_64& rng, uint64_t size) {
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    const uint64_t leaves = (size + KiB - 1) / KiB;
    if (leaves == 0) return {{0, 0}};
    const uint64_t most = std::uniform_int_distribution<uint64_t>(1, leaves)(rng);  // parts this long at most
    for (uint64_t at = 0; at < leaves;) {
        const uint64_t n = std::min(leaves - at, std::uniform_int_distribution<uint64_t>(1, most)(rng));
        const uint64_t end = at + n == leaves ? size : (at + n) * KiB;
        parts.emplace_back(at * KiB, end - at * KiB);
        at += n;
    }
    return parts;
}

TEST(PartRoot, RandomCutsInRandomOrderFoldToTheRoot) {
    std::mt19937_64 rng(test_seed());
    const std::vector<uint8_t> data = seeded_bytes(5 * 1024 * KiB + 3);
    for (uint64_t size : sizes()) {
        const std::string whole = root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_mem(data.data(), size, 1, r); });
        if (size <= 64 * KiB) {
            ASSERT_EQ(whole, reference_root(data.data(), size)) << size;
        }
        for (int cut = 0; cut < 6; ++cut) {
            std::vector<tth::thex_part> parts;
            for (auto [offset, length] : random_cut(rng, size)) {
                tth::thex_part p;
                const unsigned threads = static_cast<unsigned>(rng() % 4);
                ASSERT_EQ(tth::thex_part_mem(data.data() + offset, offset, length, size, threads, &p), 0)
                    << tth::errortext();
                parts.push_back(p);
            }
            std::shuffle(parts.begin(), parts.end(), rng);
            std::string cuts;
            for (const auto& p : parts) {  // appended: GCC 12 at -O3 takes " " + ... for an overlapping copy
                cuts += ' ';
                cuts += std::to_string(p.offset);
                cuts += '+';
                cuts += std::to_string(p.length);
            }
            tth::thex_part_fault fault{-1, 9, 9};
            EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_part_root(parts.data(), parts.size(), r, &fault); }),
                      whole)
                << "size " << size << ", parts" << cuts;
            EXPECT_EQ(fault.problem, tth::PART_FINE);
        }
    }
}

TEST(PartRoot, AWrongNodeHashGivesAnotherRoot) {
    const std::vector<uint8_t> data = seeded_bytes(37 * KiB);
    tth::thex_part parts[2];
    ASSERT_EQ(tth::thex_part_mem(data.data(), 0, 20 * KiB, data.size(), 1, &parts[0]), 0);
    ASSERT_EQ(tth::thex_part_mem(data.data() + 20 * KiB, 20 * KiB, 17 * KiB, data.size(), 1, &parts[1]), 0);
    const std::string whole = root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_mem(data.data(), data.size(), 1, r); });
    for (int part = 0; part < 2; ++part) {
        for (uint32_t i = 0; i < parts[part].count; ++i) {
            parts[part].cover[i].hash[5] ^= 1;
            EXPECT_NE(root_by([&](uint64_t r[3]) { return tth::thex_part_root(parts, 2, r, nullptr); }), whole)
                << "part " << part << " node " << i;
            parts[part].cover[i].hash[5] ^= 1;
        }
    }
}

TEST(PartFd, EqualsThePartFromMemoryAndLeavesThePositionAlone) {
    std::mt19937_64 rng(test_seed() + 1);
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, 3 * KiB - 1, 64 * KiB + 1, 1024 * KiB + 5 * KiB + 17}) {
        const std::vector<uint8_t> data = random_bytes(rng, size);
        temp_file file("part_fd_", data.data(), data.size());
        ASSERT_GE(file.fd, 0);
        for (auto [offset, length] : random_cut(rng, size)) {
            tth::thex_part from_fd, from_mem;
            std::memset(&from_fd, 0x5a, sizeof from_fd);
            std::memset(&from_mem, 0xa5, sizeof from_mem);
            ASSERT_EQ(tth::thex_part_fd(file.fd, offset, length, 3, nullptr, &from_fd), 0) << tth::errortext();
            ASSERT_EQ(tth::thex_part_mem(data.data() + offset, offset, length, size, 1, &from_mem), 0);
            // Field by field: the bytes between count and cover are padding.
            EXPECT_EQ(from_fd.size, from_mem.size);
            EXPECT_EQ(from_fd.offset, from_mem.offset);
            EXPECT_EQ(from_fd.length, from_mem.length);
            ASSERT_EQ(from_fd.count, from_mem.count);
            for (uint32_t i = 0; i < from_fd.count; ++i) {
                EXPECT_EQ(from_fd.cover[i].leaf, from_mem.cover[i].leaf);
                EXPECT_EQ(from_fd.cover[i].log2, from_mem.cover[i].log2);
                EXPECT_EQ(hex(from_fd.cover[i].hash), hex(from_mem.cover[i].hash))
                    << size << " at " << offset << ", node " << i;
            }
        }
        uint64_t position = 1;
        ASSERT_EQ(tth::platform::fd_position(file.fd, &position), 0);
        EXPECT_EQ(position, 0u);
    }
}

// A part as a failed call must leave it, padding and all.
void mark(tth::thex_part* p) { std::memset(p, 0x77, sizeof *p); }

bool is_marked(const tth::thex_part& p) {
    tth::thex_part m;
    mark(&m);
    return std::memcmp(&p, &m, sizeof p) == 0;
}

TEST(PartPlan, RangesThatAreNoPartFail) {
    constexpr uint64_t most = ((uint64_t{1} << 42) - 1) * KiB;
    struct row {
        const char* what;
        uint64_t size, offset, length;
    };
    const row rows[] = {
        {"an offset off the leaves", 10 * KiB, 512, KiB},
        {"a length off the leaves, not to the end", 10 * KiB, KiB, 1500},
        {"a last part a byte past the end", 10 * KiB + 5, 10 * KiB, 6},
        {"a part past the end", 10 * KiB, 9 * KiB, 2 * KiB},
        {"a part past the end by a byte", 10 * KiB, 9 * KiB, KiB + 1},
        {"an offset past the end", 10 * KiB, 11 * KiB, 0},
        {"a length that wraps around", 10 * KiB, KiB, UINT64_MAX - 511},
        {"an empty part of a file", 10 * KiB, KiB, 0},
        {"an empty part at a file's end", 10 * KiB, 10 * KiB, 0},
        {"a file past 2^42 leaves", most + 1, 0, most + 1},
    };
    const std::vector<uint8_t> data(11 * KiB, 1);
    for (const row& r : rows) {
        tth::thex_part part;
        mark(&part);
        tth::seterror(tth::ERR_NONE, "before");
        EXPECT_EQ(tth::thex_part_plan(r.size, r.offset, r.length, &part), -1) << r.what;
        EXPECT_EQ(tth::errstate.code, tth::ERR_PART) << r.what;
        EXPECT_STREQ(tth::errstate.context, "thex_part_plan") << r.what;
        EXPECT_TRUE(is_marked(part)) << r.what;
        if (r.size > data.size()) continue;
        EXPECT_EQ(tth::thex_part_mem(data.data(), r.offset, r.length, r.size, 1, &part), -1) << r.what;
        EXPECT_EQ(tth::errstate.code, tth::ERR_PART) << r.what;
        EXPECT_STREQ(tth::errstate.context, "thex_part_mem") << r.what;
        EXPECT_TRUE(is_marked(part)) << r.what;
    }
}

TEST(PartFd, FailsOnWhatIsNoFileOrNoPartOfIt) {
    const std::vector<uint8_t> data(10 * KiB + 5, 3);
    temp_file file("part_fd_", data.data(), data.size());
    ASSERT_GE(file.fd, 0);
    tth::thex_part part;
    mark(&part);
    EXPECT_EQ(tth::thex_part_fd(file.fd, 9 * KiB, 1500, 1, nullptr, &part), -1);
    EXPECT_EQ(tth::errstate.code, tth::ERR_PART);
    EXPECT_STREQ(tth::errstate.context, "thex_part_fd");
    EXPECT_TRUE(is_marked(part));
    EXPECT_EQ(tth::thex_part_fd(-1, 0, KiB, 1, nullptr, &part), -1);
    EXPECT_EQ(tth::errstate.is_os, 1);
    EXPECT_EQ(tth::errstate.code, error_bad_descriptor);
    EXPECT_STREQ(tth::errstate.context, "size");
    EXPECT_TRUE(is_marked(part));
}

TEST(PartRoot, PartsThatDoNotMakeTheFileAreRefused) {
    const std::vector<uint8_t> data = seeded_bytes(10 * KiB + 101);  // a byte more for the bigger file
    const uint64_t size = data.size() - 1;
    auto part = [&](uint64_t offset, uint64_t length, uint64_t of_size) {
        tth::thex_part p;
        EXPECT_EQ(tth::thex_part_mem(data.data() + offset, offset, length, of_size, 1, &p), 0) << tth::errortext();
        return p;
    };
    const tth::thex_part a = part(0, 4 * KiB, size), b = part(4 * KiB, 3 * KiB, size),
                         c = part(7 * KiB, size - 7 * KiB, size);
    tth::thex_part reshaped = b;
    reshaped.cover[0].log2 = 0;
    tth::thex_part lengthened = b;
    lengthened.length += KiB;
    tth::thex_part padded = a;
    padded.count = 2;
    padded.cover[1] = b.cover[0];
    struct row {
        const char* what;
        std::vector<tth::thex_part> parts;
        tth::thex_part_fault fault;
    };
    const row rows[] = {
        {"no parts", {}, {tth::PART_NONE, 0, 0}},
        {"a gap inside", {c, a}, {tth::PART_GAP, 0, 4 * KiB}},
        {"no start", {b, c}, {tth::PART_GAP, 0, 0}},
        {"no end", {b, a}, {tth::PART_GAP, 0, 7 * KiB}},
        {"a part twice", {a, b, c, b}, {tth::PART_OVERLAP, 3, 4 * KiB}},
        {"parts that overlap", {a, c, part(2 * KiB, 5 * KiB, size), b}, {tth::PART_OVERLAP, 2, 2 * KiB}},
        {"a part of a bigger file", {a, b, part(7 * KiB, size + 1 - 7 * KiB, size + 1)}, {tth::PART_SIZE, 2, 0}},
        {"a part of a smaller file", {a, part(4 * KiB, 3 * KiB, 8 * KiB), c}, {tth::PART_SIZE, 1, 0}},
        {"a node of another height", {a, reshaped, c}, {tth::PART_BAD, 1, 0}},
        {"a length its nodes do not cover", {a, lengthened, c}, {tth::PART_BAD, 1, 0}},
        {"a node too many", {padded, b, c}, {tth::PART_BAD, 0, 0}},
    };
    for (const row& r : rows) {
        uint64_t root[3] = {untouched[0], untouched[1], untouched[2]};
        tth::thex_part_fault fault{-1, 99, 99};
        expect_failure(tth::thex_part_root(r.parts.data(), r.parts.size(), root, &fault), root, tth::ERR_PARTS, 0,
                       "thex_part_root", r.what);
        EXPECT_EQ(fault.problem, r.fault.problem) << r.what;
        EXPECT_EQ(fault.index, r.fault.index) << r.what;
        EXPECT_EQ(fault.offset, r.fault.offset) << r.what;
    }
    // Two parts of the empty file are one too many.
    const tth::thex_part empty = part(0, 0, 0);
    const tth::thex_part twice[] = {empty, empty};
    uint64_t root[3] = {untouched[0], untouched[1], untouched[2]};
    tth::thex_part_fault fault;
    expect_failure(tth::thex_part_root(twice, 2, root, &fault), root, tth::ERR_PARTS, 0, "thex_part_root",
                   "the empty file twice");
    EXPECT_EQ(fault.problem, tth::PART_OVERLAP);
    EXPECT_EQ(fault.index, 1u);
    EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_part_root(twice, 1, r, nullptr); }),
              reference_root(nullptr, 0));
}

}  // namespace
