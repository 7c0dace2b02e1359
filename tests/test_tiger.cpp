#include "tiger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "support.h"
#include "tiger_lanes.h"

#if TTHKIT_GCRYPT_TESTS
#include <gcrypt.h>
#endif

namespace {

using test_support::hex;

std::string tiger_hex(const void* data, uint32_t length) {
    uint64_t hash[3];
    tth::tiger(data, length, hash);
    return hex(hash);
}

std::string tiger_bp_hex(uint8_t prefix, const void* data, uint32_t length) {
    uint64_t hash[3];
    tth::tiger_bp(prefix, data, length, hash);
    return hex(hash);
}

// A copy of data that starts offset bytes into an allocation ending right
// after it, so that an odd address is tested and a sanitizer sees any read
// past the end.
struct placed {
    std::vector<uint8_t> storage;
    const uint8_t* data;
};

placed place(const uint8_t* data, size_t n, size_t offset) {
    placed p{std::vector<uint8_t>(offset + n), nullptr};
    if (n != 0) std::memcpy(p.storage.data() + offset, data, n);
    p.data = p.storage.data() + offset;
    return p;
}

TEST(Tiger, PublishedDigests) {
    struct row {
        const char* input;
        const char* digest;
    };
    // The original Tiger test set, digest bytes in order (a, b, c, each LSB first).
    const row rows[] = {
        {"", "3293AC630C13F0245F92BBB1766E16167A4E58492DDE73F3"},
        {"abc", "2AAB1484E8C158F2BFB8C5FF41B57A525129131C957B5F93"},
        {"Tiger", "DD00230799F5009FEC6DEBC838BB6A27DF2B9D6F110C7937"},
    };
    for (const row& r : rows)
        EXPECT_EQ(tiger_hex(r.input, static_cast<uint32_t>(std::strlen(r.input))), r.digest) << '"' << r.input << '"';
}

TEST(TigerBp, EmptyDataMayBeNullAndGivesTheEmptyTreeRoot) {
    EXPECT_EQ(tiger_bp_hex(0x00, nullptr, 0), "5D9ED00A030E638BDB753A6A24FB900E5A63B8E73E6C25B6");
}

// Lengths around every padding and path boundary: the extra padding block at
// 56 bytes, tiger_bp's short and long paths at 62/63 data bytes.
constexpr uint32_t boundary_lengths[] = {0,  1,  7,  8,  47, 48,  54,  55,  56,  57,  62,  63,  64,
                                         65, 118, 119, 120, 126, 127, 128, 129, 191, 192, 1023, 1024, 1025};

TEST(Tiger, SameDigestAtEveryAlignment) {
    std::mt19937_64 rng(test_support::test_seed());
    const std::vector<uint8_t> data = test_support::random_bytes(rng, 1025);
    for (uint32_t n : boundary_lengths) {
        const std::string aligned = tiger_hex(place(data.data(), n, 0).data, n);
        for (size_t offset = 1; offset < 8; ++offset)
            EXPECT_EQ(tiger_hex(place(data.data(), n, offset).data, n), aligned) << "length " << n << " offset " << offset;
    }
}

TEST(TigerBp, EqualsTigerOverThePrefixedBuffer) {
    std::mt19937_64 rng(test_support::test_seed());
    const std::vector<uint8_t> message = test_support::random_bytes(rng, 1026);
    for (uint32_t n : boundary_lengths) {
        const placed data = place(message.data() + 1, n, 1 + n % 7);
        EXPECT_EQ(tiger_bp_hex(message[0], data.data, n), tiger_hex(message.data(), n + 1)) << "data length " << n;
    }
}

// The lanes kernels this build and processor run. Each test that hashes
// through tiger_bp_lanes does so under every one of them, so that the
// portable kernel is tested here too and not only where it is the only one.
std::vector<tth::tiger_kernel> usable_kernels() {
    std::vector<tth::tiger_kernel> kernels;
    for (tth::tiger_kernel k : {tth::TIGER_KERNEL_PORTABLE, tth::TIGER_KERNEL_AVX2})
        if (tth::tiger_kernel_supported(k)) kernels.push_back(k);
    return kernels;
}

const char* kernel_name(tth::tiger_kernel k) { return k == tth::TIGER_KERNEL_PORTABLE ? "portable" : "avx2"; }

// Makes k current for the scope and then puts back the one chosen before.
struct kernel_scope {
    tth::tiger_kernel before = tth::tiger_kernel_current();
    explicit kernel_scope(tth::tiger_kernel k) { EXPECT_EQ(tth::tiger_kernel_use(k), 0) << kernel_name(k); }
    ~kernel_scope() { tth::tiger_kernel_use(before); }
    kernel_scope(const kernel_scope&) = delete;
    kernel_scope& operator=(const kernel_scope&) = delete;
};

TEST(TigerKernel, FastestSupportedIsTheDefaultAndOnlySupportedOnesAreTaken) {
    const tth::tiger_kernel fastest =
        tth::tiger_kernel_supported(tth::TIGER_KERNEL_AVX2) ? tth::TIGER_KERNEL_AVX2 : tth::TIGER_KERNEL_PORTABLE;
    EXPECT_EQ(tth::tiger_kernel_current(), fastest);
    EXPECT_TRUE(tth::tiger_kernel_supported(tth::TIGER_KERNEL_PORTABLE));
    for (tth::tiger_kernel k : {tth::TIGER_KERNEL_PORTABLE, tth::TIGER_KERNEL_AVX2}) {
        const tth::tiger_kernel before = tth::tiger_kernel_current();
        const int rc = tth::tiger_kernel_use(k);
        EXPECT_EQ(rc, tth::tiger_kernel_supported(k) ? 0 : -1) << kernel_name(k);
        EXPECT_EQ(tth::tiger_kernel_current(), rc == 0 ? k : before) << kernel_name(k);
    }
    tth::tiger_kernel_use(fastest);
}

// Without the x86-64 kernel (TTHKIT_ASM off, or another target) nothing may
// reach for it: the portable kernel alone, in the two lanes it runs best in.
TEST(TigerKernel, BuildWithoutTheAssemblyKernelRunsThePortableOneInTwoLanes) {
#if TTHKIT_TIGER_AVX2
    GTEST_SKIP() << "this build has the x86-64 kernel";
#else
    EXPECT_FALSE(tth::tiger_kernel_supported(tth::TIGER_KERNEL_AVX2));
    EXPECT_EQ(tth::tiger_kernel_use(tth::TIGER_KERNEL_AVX2), -1);
    EXPECT_EQ(tth::tiger_kernel_current(), tth::TIGER_KERNEL_PORTABLE);
    EXPECT_EQ(tth::tiger_lanes, 2);
#endif
}

// The tree hash's lanes: messages of one length hashed side by side must each
// get their own digest, whatever the others hold and wherever each lies; each
// lane's bytes end its allocation, so that a sanitizer sees a read past them.
TEST(TigerBpLanes, EachLaneEqualsItsOwnTigerBp) {
    std::mt19937_64 rng(test_support::test_seed());
    std::vector<std::vector<uint8_t>> messages;
    for (int i = 0; i < tth::tiger_lanes; ++i) messages.push_back(test_support::random_bytes(rng, 1025));
    for (tth::tiger_kernel k : usable_kernels()) {
        const kernel_scope scope(k);
        for (uint8_t prefix : {0x00, 0x01}) {
            for (uint32_t n : boundary_lengths) {
                std::vector<placed> data;
                const uint8_t* lanes[tth::tiger_lanes];
                for (int i = 0; i < tth::tiger_lanes; ++i) {
                    data.push_back(place(messages[i].data(), n, (n + i) % 8));
                    lanes[i] = data.back().data;
                }
                uint64_t result[tth::tiger_lanes][3];
                tth::tiger_bp_lanes(prefix, lanes, n, result);
                for (int i = 0; i < tth::tiger_lanes; ++i)
                    EXPECT_EQ(hex(result[i]), tiger_bp_hex(prefix, lanes[i], n))
                        << kernel_name(k) << ", prefix " << int{prefix} << ", data length " << n << ", lane " << i;
            }
        }
    }
}

// Every faster kernel against the portable one, and the portable one against
// tiger_bp, on every length to 4096 with each lane at its own alignment and
// with its own bytes: at every alignment 0..15 of lane 0 in a common buffer,
// then with each lane's bytes ending right before a guard page (a fault there
// is a read past the data, which no sanitizer sees in assembly).
TEST(TigerBpLanes, EveryKernelEqualsThePortableOneAtEveryLengthAndAlignment) {
    constexpr uint32_t max_length = 4096;
    constexpr int at_guard_page = 16;
    std::mt19937_64 rng(test_support::test_seed());
    std::vector<std::vector<uint8_t>> messages;
    for (int i = 0; i < tth::tiger_lanes; ++i) messages.push_back(test_support::random_bytes(rng, max_length + 16));
    test_support::page_end guards[tth::tiger_lanes];
    for (const test_support::page_end& g : guards) ASSERT_NE(g.base, nullptr);
    ASSERT_GE(guards[0].page, max_length);
    const std::vector<tth::tiger_kernel> kernels = usable_kernels();
    for (uint32_t n = 0; n <= max_length; ++n) {
        for (int where = 0; where <= at_guard_page; ++where) {
            const uint8_t* lanes[tth::tiger_lanes];
            for (int i = 0; i < tth::tiger_lanes; ++i) {
                if (where == at_guard_page)
                    lanes[i] = reinterpret_cast<const uint8_t*>(guards[i].place(messages[i].data(), n));
                else
                    lanes[i] = messages[i].data() + (where + 5 * i) % 16;
            }
            auto where_text = [&](int i) {
                return where == at_guard_page ? std::string(", at a guard page")
                                              : ", alignment " + std::to_string((where + 5 * i) % 16);
            };
            uint64_t portable[tth::tiger_lanes][3];
            {
                const kernel_scope scope(tth::TIGER_KERNEL_PORTABLE);
                tth::tiger_bp_lanes(0x00, lanes, n, portable);
            }
            for (int i = 0; i < tth::tiger_lanes; ++i)
                ASSERT_EQ(hex(portable[i]), tiger_bp_hex(0x00, lanes[i], n))
                    << "portable, length " << n << ", lane " << i << where_text(i);
            for (tth::tiger_kernel k : kernels) {
                if (k == tth::TIGER_KERNEL_PORTABLE) continue;
                const kernel_scope scope(k);
                uint64_t fast[tth::tiger_lanes][3];
                tth::tiger_bp_lanes(0x00, lanes, n, fast);
                for (int i = 0; i < tth::tiger_lanes; ++i)
                    ASSERT_EQ(hex(fast[i]), hex(portable[i]))
                        << kernel_name(k) << ", length " << n << ", lane " << i << where_text(i);
            }
        }
    }
}

// Digests from libgcrypt's TIGER1 over the same zero-filled messages.
// Untouched calloc'd pages all map the zero page, so little real memory is used.
TEST(Tiger, BitCountNeedsMoreThan32Bits) {
    constexpr uint32_t half_gib_and_one = (1u << 29) + 1;
    auto* zeros = static_cast<uint8_t*>(std::calloc(half_gib_and_one, 1));
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(tiger_hex(zeros, half_gib_and_one), "D74991DF734F789997640BCDAD82C70FC3C73FE147A54DDB")
        << "2^29 + 1 zero bytes: the bit count is 2^32 + 8";
    std::free(zeros);

    constexpr uint64_t four_gib = uint64_t{1} << 32;
    if (four_gib > SIZE_MAX) GTEST_SKIP() << "the 2^32-byte message needs a 64-bit address space";
    zeros = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(four_gib), 1));
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(tiger_bp_hex(0x01, zeros, UINT32_MAX), "5CB01FFFD2552131619A1E510443BBB67EC07F3F3368E19E")
        << "0x01 and 2^32 - 1 zero bytes: length + 1 is 2^32";
    std::free(zeros);
}

#if TTHKIT_GCRYPT_TESTS

std::string gcrypt_tiger1(const uint8_t* data, size_t n) {
    static const bool ready = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)ready;
    uint8_t digest[24];
    gcry_md_hash_buffer(GCRY_MD_TIGER1, digest, data, n);
    return hex(digest);
}

TEST(TigerVsGcrypt, EveryLengthTo1100AlignedAndAtAnOddAddress) {
    std::mt19937_64 rng(test_support::test_seed());
    const std::vector<uint8_t> data = test_support::random_bytes(rng, 1100);
    for (uint32_t n = 0; n <= 1100; ++n) {
        const std::string expected = gcrypt_tiger1(data.data(), n);
        for (size_t offset = 0; offset < 4; offset += 3)
            EXPECT_EQ(tiger_hex(place(data.data(), n, offset).data, n), expected) << "length " << n << " offset " << offset;
        if (HasFailure()) return;
    }
}

TEST(TigerBpVsGcrypt, PrefixThenDataEveryLengthTo1100) {
    std::mt19937_64 rng(test_support::test_seed());
    const std::vector<uint8_t> message = test_support::random_bytes(rng, 1101);
    for (uint32_t n = 0; n <= 1100; ++n) {
        const std::string expected = gcrypt_tiger1(message.data(), n + 1);
        const placed data = place(message.data() + 1, n, n % 4);
        EXPECT_EQ(tiger_bp_hex(message[0], data.data, n), expected) << "data length " << n;
        if (HasFailure()) return;
    }
}

TEST(TigerBpLanesVsGcrypt, EveryKernelEveryLaneBothPrefixesEveryLengthTo4096) {
    constexpr uint32_t max_length = 4096;
    std::mt19937_64 rng(test_support::test_seed());
    std::vector<std::vector<uint8_t>> messages;
    for (int i = 0; i < tth::tiger_lanes; ++i) messages.push_back(test_support::random_bytes(rng, max_length + 1));
    for (tth::tiger_kernel k : usable_kernels()) {
        const kernel_scope scope(k);
        for (uint8_t prefix : {0x00, 0x01}) {
            for (int i = 0; i < tth::tiger_lanes; ++i) messages[i][0] = prefix;  // the lanes share the prefix
            for (uint32_t n = 0; n <= max_length; ++n) {
                std::vector<placed> data;
                const uint8_t* lanes[tth::tiger_lanes];
                for (int i = 0; i < tth::tiger_lanes; ++i) {
                    data.push_back(place(messages[i].data() + 1, n, (n + 3 * i) % 16));
                    lanes[i] = data.back().data;
                }
                uint64_t result[tth::tiger_lanes][3];
                tth::tiger_bp_lanes(prefix, lanes, n, result);
                for (int i = 0; i < tth::tiger_lanes; ++i)
                    EXPECT_EQ(hex(result[i]), gcrypt_tiger1(messages[i].data(), n + 1))
                        << kernel_name(k) << ", prefix " << int{prefix} << ", data length " << n << ", lane " << i;
                if (HasFailure()) return;
            }
        }
    }
}

TEST(TigerVsGcrypt, RandomLengthsUpTo8MiB) {
    std::mt19937_64 rng(test_support::test_seed());
    const std::vector<uint8_t> data = test_support::random_bytes(rng, 8u << 20);
    for (int i = 0; i < 6; ++i) {
        const uint32_t n = static_cast<uint32_t>(rng() % data.size()) + 1;
        const size_t offset = rng() % 8;
        const placed p = place(data.data(), n, offset);
        EXPECT_EQ(tiger_hex(p.data, n), gcrypt_tiger1(data.data(), n)) << "length " << n << " offset " << offset;
        EXPECT_EQ(tiger_bp_hex(data[0], p.data + 1, n - 1), gcrypt_tiger1(data.data(), n))
            << "prefix and data length " << n - 1 << " offset " << offset + 1;
    }
}

#endif

}  // namespace
