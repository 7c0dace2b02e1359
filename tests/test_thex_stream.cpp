// The streaming hasher and the levels: every way of cutting the input gives
// thex_tiger_root_mem's root and, when kept, the level of per-block roots;
// the level functions against tables; the internal subtree_level against
// the same per-block roots; the failures leave the outputs alone.
#include "thex_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base32.h"
#include "bytes.h"
#include "errors.h"
#include "rofile.h"
#include "support.h"
#include "thex.h"
#include "thex_fixtures.h"
#include "thex_level.h"
#include "thex_parallel.h"
#include "thex_reference.h"

namespace {

using namespace test_support;
namespace internal = tth::thex_internal;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;
constexpr uint64_t TiB = 1024 * GiB;
constexpr uint64_t block = 64 * KiB;  // the stream's block of 64 leaves

// One buffer serves the whole file. Its 3 MiB + 4 KiB bound the lengths the tests may hash, and
// expected_level relies on there being just this one.
const std::vector<uint8_t>& test_data() {
    static const std::vector<uint8_t> data = seeded_bytes(3 * MiB + 4 * KiB);
    return data;
}

// The reference the streaming results are held against: the root of the whole range in one call,
// as hex so that a mismatch prints readably.
std::string root_of_memory(const uint8_t* data, uint64_t n) {
    return root_by([&](uint64_t r[3]) { return tth::thex_tiger_root_mem(data, n, 1, r); });
}

// The level at blocksize b, each entry the root of its block by the memory
// root, as hex, one string per entry.
std::vector<std::string> expected_level(const uint8_t* data, uint64_t n, uint64_t b) {
    // The key holds the length and block size but not the data pointer. A call with a different
    // buffer and a known key would get the first buffer's level back.
    static std::map<std::pair<uint64_t, uint64_t>, std::vector<std::string>> known;  // one data buffer
    auto& level = known[{n, b}];
    // An empty vector means not computed yet. A finished level has at least one entry, so it is
    // never mistaken for a new one.
    if (level.empty()) {
        // The test for at == 0 gives empty input its one entry. For n = 1025 and b = 1024 the loop
        // takes 1024 bytes at 0 and 1 byte at 1024, which makes two entries.
        for (uint64_t at = 0; at == 0 || at < n; at += b)
            level.push_back(root_of_memory(data + at, std::min(b, n - at)));
    }
    return level;
}

// What a stream keeping the level at b (none for 0) hands over.
std::vector<std::string> kept_level(const uint8_t* data, uint64_t n, uint64_t b) {
    // Asking for b = 0 must give an empty list, since stream_of returns one when no level is kept;
    // expected_level would never advance with a step of 0.
    return b != 0 ? expected_level(data, n, b) : std::vector<std::string>{};
}

// Takes two hex digits per byte, in order; an odd digit at the end is dropped.
std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Entries lie back to back, 24 bytes each: the three 64-bit words of a Tiger digest. The caller
// must know count, as the buffer carries no length of its own.
std::vector<std::string> hex_entries(const uint8_t* level, uint64_t count) {
    std::vector<std::string> entries;
    for (uint64_t i = 0; i < count; ++i) entries.push_back(hex(level + 24 * i));
    return entries;
}

// A fresh stream on the heap: it is too large for some threads' stacks.
struct stream_box {
    // malloc runs no constructor, so the struct is unusable until the init call in the constructor
    // below.
    tth::thex_stream* s = static_cast<tth::thex_stream*>(std::malloc(sizeof(tth::thex_stream)));
    stream_box() { tth::thex_stream_init(s); }
    ~stream_box() {
        // The discard must come before the free because it works on the struct itself. It runs
        // also when a failed ASSERT leaves the test early.
        tth::thex_stream_discard(s);
        std::free(s);
    }
    // A copy would hold the same pointer, and both destructors would free it.
    stream_box(const stream_box&) = delete;
    stream_box& operator=(const stream_box&) = delete;
};

struct stream_result {
    // A failed step puts its name here in place of the hex digits, so the comparison with the
    // expected root fails and the message shows which call went wrong.
    std::string root;  // or what failed
    std::vector<std::string> level;
};

// n bytes at data through a stream in pieces of the lengths given (the rest
// as one last piece), keeping the level at b unless b is 0.
stream_result stream_of(const uint8_t* data, uint64_t n, const std::vector<uint64_t>& pieces, uint64_t b) {
    stream_box box;
    // The level has to be asked for before the first update; the stream refuses it afterwards,
    // even if that update was empty.
    if (b != 0 && tth::thex_stream_keep_level(box.s, b) != 0) return {"keep_level failed", {}};
    uint64_t at = 0;
    for (uint64_t p : pieces) {
        // The piece lists may add up to more than n, so each piece is cut to what is left. With n
        // = 1025 the cycle 1023, 1025, 1, 2047 becomes 1023, 2, 0, 0, and the zero pieces are
        // passed on as empty updates.
        p = std::min(p, n - at);
        if (tth::thex_stream_update(box.s, data + at, p) != 0) return {"update failed", {}};
        at += p;
    }
    // Takes the whole input when the list of pieces is empty, and nothing when the pieces already
    // covered it.
    if (tth::thex_stream_update(box.s, data + at, n - at) != 0) return {"update failed", {}};
    uint64_t root[3];
    // Without a kept level only thex_stream_final works; thex_stream_final_level would fail.
    if (b == 0) {
        if (tth::thex_stream_final(box.s, root) != 0) return {"final failed", {}};
        return {hex(root), {}};
    }
    uint8_t* level = nullptr;
    uint64_t count = 0;
    // On success the level belongs to the caller and is released with std::free. On failure the
    // outputs stay as they were, so there is nothing to free on that return.
    if (tth::thex_stream_final_level(box.s, root, &level, &count) != 0) return {"final_level failed", {}};
    // The entries are copied into strings here, before the buffer is freed.
    stream_result r{hex(root), hex_entries(level, count)};
    std::free(level);
    return r;
}

// Ways of cutting n bytes: the lengths of the pieces in order.
struct split {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. The
    // generator is passed by reference, so each random cut continues its sequence instead of
    // repeating the same pieces.
    std::vector<uint64_t> (*pieces)(uint64_t n, std::mt19937_64& rng);
};

// The cycle is always finished, so the sum may pass n and the user of the list must clip it. At
// least one length must be above zero or the loop would not end. For n = 0 the list is empty.
std::vector<uint64_t> repeat(uint64_t n, std::initializer_list<uint64_t> cycle) {
    std::vector<uint64_t> pieces;
    for (uint64_t at = 0; at < n;) {
        for (uint64_t p : cycle) {
            pieces.push_back(p);
            at += p;
        }
    }
    return pieces;
}

// Mostly small, now and then several blocks, sometimes nothing.
std::vector<uint64_t> random_pieces(uint64_t n, std::mt19937_64& rng) {
    std::vector<uint64_t> pieces;
    for (uint64_t at = 0; at < n;) {
        // One piece in four, on average, is drawn from 0 to 262143 bytes, just under four blocks;
        // the others from 0 to 2999, so pieces can end inside a leaf, inside a block or several
        // blocks on.
        const uint64_t p = rng() % 4 == 0 ? rng() % (4 * block) : rng() % 3000;
        pieces.push_back(p);
        at += p;
    }
    return pieces;
}

// The cycles are chosen by where their edges fall. 1023, 1025, 1, 2047 cuts at 1023, 2048, 2049
// and 4096, so edges on a leaf boundary alternate with edges one byte off it. The block cycle does
// the same at block - 1, 2 blocks, 2 blocks + 1, 4 blocks and 7 blocks.
const split splits[] = {
    {"one piece", [](uint64_t, std::mt19937_64&) { return std::vector<uint64_t>{}; }},
    {"whole blocks", [](uint64_t n, std::mt19937_64&) { return repeat(n, {block}); }},
    {"pieces straddling leaves", [](uint64_t n, std::mt19937_64&) { return repeat(n, {1023, 1025, 1, 2047}); }},
    {"pieces straddling blocks",
     [](uint64_t n, std::mt19937_64&) { return repeat(n, {block - 1, block + 1, 1, 2 * block - 1, 3 * block}); }},
    {"empty pieces between", [](uint64_t n, std::mt19937_64&) { return repeat(n, {0, 7000, 0, 0, block + 3}); }},
    {"random pieces", random_pieces},
};

// Lengths on both sides of a leaf and of a block, then longer ones with a partial leaf at the end.
// A new length must not exceed the size of test_data.
std::vector<uint64_t> stream_lengths() {
    return {0,         1,         1023,          1024,          1025,           block - 1,         block,
            block + 1, 2 * block, 3 * block + 5 * KiB + 5, 15 * block + 1, MiB + 17, 3 * MiB + 4 * KiB - 333};
}

// Level sizes below a block, at it and above, and the largest, whose one
// entry is the root.
constexpr uint64_t level_sizes[] = {0, KiB, 2 * KiB, 32 * KiB, block, 2 * block, MiB, uint64_t{1} << 52};

TEST(ThexStream, EverySplitGivesTheRootAndTheLevel) {
    const std::vector<uint8_t>& data = test_data();
    std::mt19937_64 rng(test_seed());
    for (uint64_t n : stream_lengths()) {
        const std::string root = root_of_memory(data.data(), n);
        for (const split& cut : splits) {
            // Cut once per length and split, so all level sizes see the same pieces, the random
            // ones included. A failure at one level size only then points at the level and not at
            // the cut.
            const std::vector<uint64_t> pieces = cut.pieces(n, rng);
            for (uint64_t b : level_sizes) {
                SCOPED_TRACE(std::to_string(n) + " bytes, " + cut.name + ", level " + std::to_string(b));
                const stream_result r = stream_of(data.data(), n, pieces, b);
                EXPECT_EQ(r.root, root);
                EXPECT_EQ(r.level, kept_level(data.data(), n, b));
            }
        }
    }
}

// One call per byte: every byte goes through the buffer.
TEST(ThexStream, OneBytePieces) {
    const std::vector<uint8_t>& data = test_data();
    for (uint64_t n : {uint64_t{1}, uint64_t{1025}, block + 1, 3 * block + 1000}) {
        // n pieces of length 1; the closing update in stream_of then gets no bytes.
        const std::vector<uint64_t> pieces(n, 1);
        for (uint64_t b : {uint64_t{0}, KiB, 2 * block}) {
            SCOPED_TRACE(std::to_string(n) + " bytes, level " + std::to_string(b));
            const stream_result r = stream_of(data.data(), n, pieces, b);
            EXPECT_EQ(r.root, root_of_memory(data.data(), n));
            EXPECT_EQ(r.level, kept_level(data.data(), n, b));
        }
    }
}

TEST(ThexStream, NoDataIsNeededForEmptyPieces) {
    stream_box box;
    ASSERT_EQ(tth::thex_stream_keep_level(box.s, KiB), 0);
    // A null pointer is allowed as long as the length is 0, and repeating the empty update changes
    // nothing.
    EXPECT_EQ(tth::thex_stream_update(box.s, nullptr, 0), 0);
    EXPECT_EQ(tth::thex_stream_update(box.s, nullptr, 0), 0);
    uint64_t root[3];
    uint8_t* level = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(tth::thex_stream_final_level(box.s, root, &level, &count), 0);
    const std::string empty = reference_root(nullptr, 0);
    EXPECT_EQ(hex(root), empty);
    // Empty input still has a level of one entry, equal to the root, not a level of none.
    EXPECT_EQ(hex_entries(level, count), std::vector<std::string>{empty});
    std::free(level);
}

// thex_tiger_level runs on the stream: through handle blocks it gives the
// same level, at the handle's largest block size too.
TEST(ThexStream, LevelOfAHandleMatches) {
    const std::vector<uint8_t>& data = test_data();
    for (uint64_t n : {uint64_t{0}, 3 * block + 5, MiB + 17}) {
        // The block size is 32 bits wide here, and 1u << 31 is the largest power of two that fits.
        // At these lengths that level has a single entry.
        for (uint32_t b : {1024u, 65536u, 1u << 31}) {
            SCOPED_TRACE(std::to_string(n) + " bytes, level " + std::to_string(b));
            tth::rofile* handle = tth::rofopen_mem(data.data(), static_cast<uint32_t>(n));
            ASSERT_NE(handle, nullptr);
            uint8_t* level = nullptr;
            uint64_t count = 0;
            uint64_t root[3];
            ASSERT_EQ(tth::thex_tiger_level(handle, b, &level, &count, root), 0) << tth::errortext();
            // The handle is closed before the results are read: the level is a buffer of its own
            // that the test frees.
            tth::rofclose(handle);
            EXPECT_EQ(hex(root), root_of_memory(data.data(), n));
            EXPECT_EQ(hex_entries(level, count), expected_level(data.data(), n, b));
            std::free(level);
        }
    }
}

#if !defined(_WIN32)
// Debian's rhash, an independent tree hash, on files of ours: POSIX only
// (popen, and rhash is not on Windows builders).
std::string rhash_root(const std::string& name) {
    // The doubled backslash leaves the two characters \n for rhash to turn into a line end. Its
    // error output is dropped, since failure is seen from the exit status.
    const std::string command = "rhash --tth --printf='%{tth}\\n' '" + name + "' 2>/dev/null";
    std::FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return "";
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    // pclose comes before the check of the line read, so the process is reaped on the failing path
    // too.
    const int status = pclose(out);
    // An empty string can't equal a base32 root, so a failed run of rhash shows as a mismatch and
    // not as a pass.
    if (!got || status != 0) return "";
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The comparison is exact, so the case is made one. The cast to unsigned char is needed
    // because toupper is undefined for negative values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(ThexStream, RootsMatchRhash) {
    if (std::system("rhash --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no rhash on PATH";
    const std::vector<uint8_t>& data = test_data();
    std::mt19937_64 rng(test_seed());
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{1024}, uint64_t{1025}, block + 1, MiB + 17}) {
        const temp_file file("thex_stream_", data.data(), n);
        ASSERT_GE(file.fd, 0);
        const stream_result r = stream_of(data.data(), n, random_pieces(n, rng), 0);
        uint64_t root[3];
        // stream_of returns hex only, so the digest goes back through its bytes to the three words
        // that uint64tobase32 takes.
        tth::hash_from_bytes(from_hex(r.root).data(), root);
        // 192 bits at 5 bits a character take 39 characters (38.4 rounded up), and the terminating
        // zero makes 40.
        char text[40];
        ASSERT_EQ(tth::uint64tobase32(root, text), 0);
        EXPECT_EQ(std::string(text), rhash_root(file.name)) << n << " bytes";
    }
}
#endif

// --- failures -------------------------------------------------------------------

TEST(ThexStream, KeepLevelRefusesBadSizesAndLateCalls) {
    struct row {
        const char* what;
        uint64_t blocksize;
        bool after_update;
    };
    const row rows[] = {
        {"zero", 0, false},
        {"no multiple of 1024", 1000, false},
        {"no power of two", 3 * KiB, false},
        {"half a leaf more", 1536, false},
        {"past 2^52", uint64_t{1} << 53, false},
        {"a good size after an update", KiB, true},
    };
    for (const row& r : rows) {
        stream_box box;
        // An update of zero bytes already counts as the start of the stream, so a size that would
        // otherwise be good is refused in this row.
        if (r.after_update) {
            ASSERT_EQ(tth::thex_stream_update(box.s, nullptr, 0), 0);
        }
        // The error state is reset first, so the code and context checked below must come from
        // this call and not from the row before.
        tth::seterror(tth::ERR_NONE, "before");
        EXPECT_EQ(tth::thex_stream_keep_level(box.s, r.blocksize), -1) << r.what;
        EXPECT_EQ(tth::errstate.code, tth::ERR_BLOCKSIZE) << r.what;
        EXPECT_STREQ(tth::errstate.context, "thex_stream_keep_level") << r.what;
        // The stream goes on without a level.
        uint64_t root[3];
        EXPECT_EQ(tth::thex_stream_final(box.s, root), 0) << r.what;
        EXPECT_EQ(hex(root), reference_root(nullptr, 0)) << r.what;
    }
}

TEST(ThexStream, FinalLevelWithoutALevelLeavesTheStreamAsItWas) {
    const std::vector<uint8_t>& data = test_data();
    stream_box box;
    ASSERT_EQ(tth::thex_stream_update(box.s, data.data(), 5000), 0);
    // Filled with a known pattern, so that any write by the failing call would show.
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    uint8_t marker = 0;
    // A non-null pointer the stream cannot have produced: if the call cleared or replaced it, the
    // comparison below would fail.
    uint8_t* level = &marker;
    uint64_t count = 77;
    tth::seterror(tth::ERR_NONE, "before");
    expect_failure(tth::thex_stream_final_level(box.s, result, &level, &count), result, tth::ERR_BLOCKSIZE, 0,
                   "thex_stream_final_level", "no level kept");
    EXPECT_EQ(level, &marker);
    EXPECT_EQ(count, 77u);
    // The failed call must not have ended the stream or lost its first 5000 bytes: the root below
    // is that of all 10000.
    ASSERT_EQ(tth::thex_stream_update(box.s, data.data() + 5000, 5000), 0);
    uint64_t root[3];
    ASSERT_EQ(tth::thex_stream_final(box.s, root), 0);
    EXPECT_EQ(hex(root), root_of_memory(data.data(), 10000));
}

// After final the stream is ended: every call fails until init.
TEST(ThexStream, EndedStreamRefusesUntilInit) {
    stream_box box;
    ASSERT_EQ(tth::thex_stream_keep_level(box.s, KiB), 0);
    uint64_t root[3];
    uint8_t* level = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(tth::thex_stream_final_level(box.s, root, &level, &count), 0);
    std::free(level);
    // Ownership went to the caller with final_level. A pointer left in the stream would be freed a
    // second time by the box's discard.
    EXPECT_EQ(box.s->level, nullptr) << "the stream kept the level it handed over";
    const uint8_t byte = 1;
    tth::seterror(tth::ERR_NONE, "before");
    EXPECT_EQ(tth::thex_stream_update(box.s, &byte, 1), -1);
    EXPECT_STREQ(tth::errstate.context, "thex_stream_update");
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    // An ended stream fails under the name of the function called, unlike a failed stream, which
    // repeats the context of its first failure.
    expect_failure(tth::thex_stream_final(box.s, result), result, tth::ERR_UNKNOWN, 0, "thex_stream_final",
                   "final again");
    expect_failure(tth::thex_stream_final_level(box.s, result, &level, &count), result, tth::ERR_UNKNOWN, 0,
                   "thex_stream_final_level", "final_level again");
    EXPECT_EQ(tth::thex_stream_keep_level(box.s, KiB), -1);
    // init may follow directly here because the ended stream holds no level any more. The kept
    // block size is gone with it, so the plain final below works.
    tth::thex_stream_init(box.s);
    ASSERT_EQ(tth::thex_stream_update(box.s, &byte, 1), 0);
    ASSERT_EQ(tth::thex_stream_final(box.s, root), 0);
    EXPECT_EQ(hex(root), root_of_memory(&byte, 1));
}

// 2^42 leaves cannot be hashed here: the stream is put near the end by its
// count of bytes taken. A failed stream repeats its failure and frees its
// level at final.
TEST(ThexStream, PastTheLastLeafFailsAndStaysFailed) {
    const std::vector<uint8_t>& data = test_data();
    stream_box box;
    ASSERT_EQ(tth::thex_stream_keep_level(box.s, KiB), 0);
    // Three whole blocks make the stream allocate its level, so there is something for the failing
    // final to free.
    ASSERT_EQ(tth::thex_stream_update(box.s, data.data(), 3 * block), 0);
    ASSERT_NE(box.s->level, nullptr);
    // Only the limit is tested from here on; the roots would mean nothing, as the bytes in between
    // were never hashed.
    box.s->total = internal::max_length - 1000;
    // This brings the total to exactly max_length, which is still allowed.
    ASSERT_EQ(tth::thex_stream_update(box.s, data.data(), 1000), 0) << "the last bytes of the last leaf";
    // The first byte goes past the limit. The empty update after it would not do so by itself, so
    // its failure shows that the stream remembers the error.
    for (uint64_t more : {uint64_t{1}, uint64_t{0}, uint64_t{1}}) {
        tth::seterror(tth::ERR_NONE, "before");
        EXPECT_EQ(tth::thex_stream_update(box.s, data.data(), more), -1) << more;
        EXPECT_EQ(tth::errstate.code, tth::ERR_UNKNOWN);
        EXPECT_STREQ(tth::errstate.context, "thex_stream_update");
    }
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    uint8_t marker = 0;
    uint8_t* level = &marker;
    uint64_t count = 77;
    // The context stays thex_stream_update although final_level was called: the stored failure is
    // reported, not a new one.
    expect_failure(tth::thex_stream_final_level(box.s, result, &level, &count), result, tth::ERR_UNKNOWN, 0,
                   "thex_stream_update", "final_level of a failed stream");
    EXPECT_EQ(level, &marker);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(box.s->level, nullptr) << "the level was not freed";
    // A second final gives the same stored failure, so ending a failed stream does not turn it
    // into a merely ended one.
    expect_failure(tth::thex_stream_final(box.s, result), result, tth::ERR_UNKNOWN, 0, "thex_stream_update",
                   "final of a failed stream");
}

#if !defined(_WIN32)  // setrlimit and /proc: POSIX only
// A level that cannot grow fails the update with "malloc", then every
// later call. The address space is capped just above what is in use, in a
// process of its own; the level of 1 KiB blocks outgrows it after some
// 100 MiB of input.
[[noreturn]] void grow_level_without_room(const uint8_t* data) {
    auto* s = static_cast<tth::thex_stream*>(std::malloc(sizeof(tth::thex_stream)));
    if (s == nullptr) std::_Exit(3);
    tth::thex_stream_init(s);
    // The cap comes last, after the stream is allocated and set up, so that only the growth of the
    // level can run into it.
    if (tth::thex_stream_keep_level(s, KiB) != 0 || !cap_address_space(4 * MiB)) std::_Exit(3);
    int rc = 0;
    // Each MiB adds 1024 entries of 24 bytes, 24 KiB of level. The full 1000 rounds would need
    // over 23 MiB against the 4 MiB of room, so the loop stops on the failure long before its end.
    for (int i = 0; i < 1000 && rc == 0; ++i) rc = tth::thex_stream_update(s, data, MiB);
    auto failed_for_memory = [] {
        return tth::errstate.is_os == 1 && tth::errstate.code == error_out_of_memory &&
               std::strcmp(tth::errstate.context, "malloc") == 0;
    };
    if (rc != -1 || !failed_for_memory()) std::_Exit(4);
    // Cleared so that the next call has to set the memory error again; a leftover from the first
    // failure would pass the check unearned.
    tth::seterror(tth::ERR_NONE, "before");
    if (tth::thex_stream_update(s, data, 1) != -1 || !failed_for_memory()) std::_Exit(5);
    uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
    tth::seterror(tth::ERR_NONE, "before");
    if (tth::thex_stream_final(s, result) != -1 || !failed_for_memory()) std::_Exit(6);
    if (std::memcmp(result, untouched, sizeof result) != 0 || s->level != nullptr) std::_Exit(7);
    std::_Exit(0);
}

TEST(ThexStream, LevelThatCannotGrowFailsTheStream) {
    if (sanitized) GTEST_SKIP() << "the sanitizers need far more address space than the cap leaves";
    if (!address_space_cap_holds()) GTEST_SKIP() << "RLIMIT_AS does not hold here (qemu-user keeps no cap)";
    // In this style the child starts the test program afresh and runs only this test, so memory
    // left free by earlier tests does not give the level extra room. The test data is built as the
    // argument, before the cap is set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(grow_level_without_room(test_data().data()), ::testing::ExitedWithCode(0), "");
}
#endif

// --- subtree_level ------------------------------------------------------------------

// Rows inside a 64-leaf block (level_log2 below block_log2) and pieces of
// whole blocks and more, around their boundaries; the largest level has
// one entry, the root.
TEST(SubtreeLevel, MatchesThePerBlockRoots) {
    const std::vector<uint8_t>& data = test_data();
    // k is the log2 of the leaves in one entry: 0 is an entry per leaf, 6 an entry per 64-leaf
    // block, and 42 the 2^52-byte block whose level is the root alone.
    for (unsigned k : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 10u, 42u}) {
        std::vector<size_t> lengths{0, 1, 1023, 1024, 1025};
        // k is capped at 10 because lengths near 2^42 leaves would go far beyond the test data.
        for (size_t n : lengths_around(uint64_t{1} << std::min(k, 10u), 3)) lengths.push_back(n);
        for (size_t n : lengths_around(uint64_t{1} << internal::block_log2, 2)) lengths.push_back(n);
        lengths.push_back(3 * MiB + 7);
        const uint64_t b = KiB << k;
        for (size_t n : lengths) {
            SCOPED_TRACE("level_log2 " + std::to_string(k) + ", " + std::to_string(n) + " bytes");
            const std::vector<std::string> expected = expected_level(data.data(), n, b);
            // The caller provides the room for the level. One more entry of 0xA5 bytes follows it
            // as a guard, checked after the call.
            std::vector<uint8_t> level(24 * expected.size() + 24, 0xA5);
            uint64_t root[3];
            internal::subtree_level(data.data(), n, k, level.data(), root);
            EXPECT_EQ(hex(root), root_of_memory(data.data(), n));
            EXPECT_EQ(hex_entries(level.data(), expected.size()), expected);
            EXPECT_EQ(std::vector<uint8_t>(level.end() - 24, level.end()), std::vector<uint8_t>(24, 0xA5))
                << "written past the level";
        }
    }
}

// --- the level functions ----------------------------------------------------------------

TEST(ThexLevel, DirectConnectBlockSizes) {
    struct row {
        uint64_t size;
        uint64_t block;
    };
    // 32 MiB is 512 blocks of 64 KiB. One byte more would make 513, so the block size doubles to
    // 128 KiB. Sizes below 32 MiB stay at 64 KiB, the smallest, and UINT64_MAX needs 2^64 / 2^9 =
    // 2^55.
    std::vector<row> rows = {
        {0, 64 * KiB},        {1, 64 * KiB},           {64 * KiB - 1, 64 * KiB}, {64 * KiB, 64 * KiB},
        {64 * KiB + 1, 64 * KiB}, {32 * MiB - 1, 64 * KiB}, {32 * MiB, 64 * KiB},     {32 * MiB + 1, 128 * KiB},
        {64 * MiB, 128 * KiB}, {GiB, 2 * MiB},          {TiB, 2 * GiB},           {TiB + 1, 4 * GiB},
        {UINT64_MAX, uint64_t{1} << 55},
    };
    // At most 512 blocks: around every doubling above 32 MiB.
    for (uint64_t b = 64 * KiB; b <= uint64_t{1} << 54; b *= 2) {
        // The loop ends at b = 2^54, where 512 * b is 2^63; one doubling further the product would
        // wrap to 0.
        rows.push_back({512 * b - 1, b});
        rows.push_back({512 * b, b});
        rows.push_back({512 * b + 1, 2 * b});
    }
    for (const row& r : rows) EXPECT_EQ(tth::thex_dc_blocksize(r.size), r.block) << r.size << " bytes";
}

TEST(ThexLevel, BlockSizeOfAReceivedLevel) {
    struct row {
        uint64_t count;
        uint64_t size;
        uint64_t block;
    };
    // The expected value is the smallest 1024 * 2^k for which count blocks cover the size, or 0 if
    // there is none. Three hashes cover 3 KiB with 1 KiB blocks, but 3 KiB + 1 needs 2 KiB ones.
    // Such a size has only two blocks, so a result above 0 does not prove that the count fits.
    const row rows[] = {
        {0, 0, 0},
        {0, 5000, 0},
        {1, 0, KiB},
        {1, 1, KiB},
        {1, KiB, KiB},
        {1, KiB + 1, 2 * KiB},
        {2, 2049, 2 * KiB},
        {3, 3 * KiB, KiB},
        {3, 3 * KiB + 1, 2 * KiB},
        {512, 32 * MiB, 64 * KiB},
        {512, 32 * MiB + 1, 128 * KiB},
        {512, GiB, 2 * MiB},
        {1, uint64_t{1} << 52, uint64_t{1} << 52},
        {1, (uint64_t{1} << 52) + 1, 0},           // past 2^42 leaves
        {1, UINT64_MAX, 0},
        {UINT64_MAX, UINT64_MAX, KiB},             // no product that wraps
        {3, UINT64_MAX, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(tth::thex_level_blocksize(r.count, r.size), r.block) << r.count << " hashes, " << r.size << " bytes";
}

// A file's level at blocksize b, its root, and the level's digests.
struct leveled_file {
    uint64_t size;
    std::vector<uint8_t> level;
    uint64_t root[3];
    leveled_file(const uint8_t* data, uint64_t n, uint64_t b) : size(n) {
        // Built through expected_level, so data must be the test_data buffer.
        for (const std::string& e : expected_level(data, n, b)) {
            const std::vector<uint8_t> bytes = from_hex(e);
            level.insert(level.end(), bytes.begin(), bytes.end());
        }
        // Computed from the data and not from the level, so a test that folds the level has an
        // independent value to meet.
        tth::thex_tiger_root_mem(data, n, 1, root);
    }
    uint64_t count() const { return level.size() / 24; }
};

TEST(ThexLevel, LevelMatchesItsFileOnly) {
    const std::vector<uint8_t>& data = test_data();
    // Five whole blocks and 100 bytes, so the sixth entry covers a short block.
    const uint64_t n = 5 * block + 100;
    const leveled_file file(data.data(), n, block);
    ASSERT_EQ(file.count(), 6u);
    const uint64_t* root = file.root;

    std::vector<uint8_t> flipped = file.level;
    // Changes one bit in the sixth byte of entry 3, in the middle of the level.
    flipped[3 * 24 + 5] ^= 1;
    std::vector<uint8_t> too_many = file.level;
    too_many.insert(too_many.end(), file.level.end() - 24, file.level.end());
    uint64_t other_root[3] = {root[0], root[1] ^ 1, root[2]};
    const leveled_file empty(data.data(), 0, KiB);
    // 5000 bytes make blocks of 2048, 2048 and 904, three entries. Three hashes of 1 KiB would
    // cover only 3072 bytes, so 2 KiB is the size that count and length lead to.
    const leveled_file small(data.data(), 5000, 2 * KiB);  // a level at another block size than DC's

    struct row {
        const char* what;
        // A reference, so the vectors above must outlive the table.
        const std::vector<uint8_t>& level;
        uint64_t count;
        uint64_t size;
        const uint64_t* root;
        int matches;
    };
    // Count and size have to agree as well as the hashes. Six hashes for 7 blocks of data need the
    // block size doubled to 128 KiB, which makes 4 blocks and not 6.
    const row rows[] = {
        {"the right level", file.level, 6, n, root, 1},
        {"a flipped byte", flipped, 6, n, root, 0},
        {"one hash too many", too_many, 7, n, root, 0},
        {"one hash too few", file.level, 5, n, root, 0},
        {"a size of more blocks", file.level, 6, 7 * block, root, 0},
        {"a size of fewer blocks", file.level, 6, 4 * block, root, 0},
        {"an empty file's size", file.level, 6, 0, root, 0},
        {"another root", file.level, 6, n, other_root, 0},
        {"the empty file's level", empty.level, 1, 0, empty.root, 1},
        {"2 KiB blocks of 5000 bytes", small.level, 3, 5000, small.root, 1},
        {"no hashes", file.level, 0, n, root, 0},
    };
    for (const row& r : rows) {
        // A mismatch is an answer and not an error, so the state set here must still be there
        // after the call, whatever it returned.
        tth::seterror(tth::ERR_UTF8, "before");
        EXPECT_EQ(tth::thex_level_matches(r.level.data(), r.count, r.size, r.root), r.matches) << r.what;
        EXPECT_EQ(tth::errstate.code, tth::ERR_UTF8) << r.what << ": the error state changed";
    }
}

TEST(ThexLevel, RootFoldsTheLevelLikeLeaves) {
    const std::vector<uint8_t>& data = test_data();
    // In 2 KiB blocks these lengths give 1, 1, 1, 3 and 7 entries: single entries, which are the
    // root themselves, and odd counts, where a node is left without a partner.
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, 2 * KiB, 5 * KiB + 1, 13 * KiB}) {
        const leveled_file file(data.data(), n, 2 * KiB);
        std::vector<digest> entries(file.count());
        for (size_t i = 0; i < entries.size(); ++i) std::memcpy(entries[i].data(), file.level.data() + 24 * i, 24);
        EXPECT_EQ(root_by([&](uint64_t r[3]) { return tth::thex_level_root(file.level.data(), file.count(), r); }),
                  fold_level(entries))
            << n << " bytes";
        // The fold must also give the root of the file itself, which ties the level to the data
        // and not just to the other fold.
        EXPECT_EQ(hex(file.root), fold_level(entries)) << n << " bytes";
    }
    for (uint64_t count : {uint64_t{0}, uint64_t{1} << 42, UINT64_MAX}) {
        uint64_t result[3] = {untouched[0], untouched[1], untouched[2]};
        tth::seterror(tth::ERR_NONE, "before");
        // Just one entry stands behind all three counts, so the call has to refuse the count
        // before it reads the level.
        const uint8_t entry[24] = {};
        expect_failure(tth::thex_level_root(entry, count, result), result, tth::ERR_UNKNOWN, 0, "thex_level_root",
                       std::to_string(count) + " hashes");
    }
}

TEST(ThexLevel, BlockMatchesItsEntryOnly) {
    const std::vector<uint8_t>& data = test_data();
    // Gives four entries, the last for a block of 777 bytes.
    const uint64_t n = 3 * block + 777;
    const leveled_file file(data.data(), n, block);
    ASSERT_EQ(file.count(), 4u);
    for (uint64_t i = 0; i < file.count(); ++i) {
        const uint64_t at = i * block;
        const uint64_t length = std::min(block, n - at);
        EXPECT_EQ(tth::thex_block_matches(file.level.data(), 4, i, data.data() + at, length), 1) << "block " << i;
        // The test data is shared and const, so the damage is done to a copy.
        std::vector<uint8_t> bad(data.data() + at, data.data() + at + length);
        bad[length / 2] ^= 0x80;
        EXPECT_EQ(tth::thex_block_matches(file.level.data(), 4, i, bad.data(), length), 0)
            << "block " << i << ", flipped";
        // The length is part of what is hashed: the right bytes with the last one missing must not
        // match.
        EXPECT_EQ(tth::thex_block_matches(file.level.data(), 4, i, data.data() + at, length - 1), 0)
            << "block " << i << ", a byte short";
        // Good data under the wrong index must fail too; the remainder takes the last block back
        // to entry 0.
        EXPECT_EQ(tth::thex_block_matches(file.level.data(), 4, (i + 1) % 4, data.data() + at, length), 0)
            << "block " << i << " against the next entry";
    }
    const leveled_file empty(data.data(), 0, KiB);
    // Null data is fine with a length of 0, and the empty file's one entry matches it.
    EXPECT_EQ(tth::thex_block_matches(empty.level.data(), 1, 0, nullptr, 0), 1) << "the empty file";
    // Index 4 is the first past the end, and UINT64_MAX would wrap if multiplied by the entry
    // size. Both give -1 with an error set, apart from the 0 of a block that does not match.
    for (uint64_t index : {uint64_t{4}, UINT64_MAX}) {
        tth::seterror(tth::ERR_NONE, "before");
        EXPECT_EQ(tth::thex_block_matches(file.level.data(), 4, index, data.data(), block), -1) << index;
        EXPECT_EQ(tth::errstate.code, tth::ERR_UNKNOWN) << index;
        EXPECT_STREQ(tth::errstate.context, "thex_block_matches") << index;
    }
}

}  // namespace
