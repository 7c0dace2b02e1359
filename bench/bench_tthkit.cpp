// Our functions and the peers that users would pick instead, on the same
// buffers in the same run. Each peer is used the fast way: one context made
// once and reset per message. Every benchmark checks its digest against ours
// once before timing, so a mismatch shows as an error, not as a figure.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base32.h"
#include "bytes.h"
#include "escape.h"
#include "rofile.h"
#include "thex.h"
#include "thex_pool.h"
#include "thex_stream.h"
#include "tiger.h"
#include "tiger_lanes.h"
#include "utf8.h"

#if TTHKIT_HAVE_GCRYPT
#include <gcrypt.h>
#endif
#if TTHKIT_HAVE_RHASH
#include <rhash.h>
#endif
#if TTHKIT_HAVE_CRYPTOPP
#include <cryptopp/tiger.h>
#endif

namespace {

// Measures how fast hashing, tree hashing, Base32, UTF-8 and escape routines run, using Google
// Benchmark. main sets up the peer libraries, register_all ties names and sizes to functions, and
// the library then runs the ones picked on the command line, handing each size over as
// state.range(0). A typical function takes input from test_bytes, compares a first result with a
// reference, repeats the work in the timed loop and calls set_bytes to turn iterations into a byte
// rate. Functions share the input buffer, the generated texts, the files on disk and the current
// lanes kernel, which with_portable_kernel switches and puts back.
constexpr uint32_t KiB = 1024;
constexpr uint32_t MiB = 1024 * KiB;
// 1073741824, which still fits 32 bits. 4 * GiB would wrap to 0 in this type, so larger sizes need
// a 64-bit operand.
constexpr uint32_t GiB = 1024 * MiB;

// One pseudo-random buffer large enough for every size, filled once.
const uint8_t* test_bytes(uint64_t length) {
    // Kept between calls and grown on demand. Growing may move the storage, so a pointer from an
    // earlier call must not be used after a call with a larger length.
    static std::vector<uint8_t> bytes;
    if (bytes.size() < length) {
        bytes.resize(length);
        // The seed starts over at each refill, so a given offset holds the same byte however large
        // the buffer has become, and digests of shorter inputs stay the same.
        uint64_t s = 0x9E3779B97F4A7C15u;
        for (size_t i = 0; i < bytes.size(); i += 8) {
            s += 0x9E3779B97F4A7C15u;  // splitmix64
            uint64_t z = s;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            z ^= z >> 31;
            // The last word is cut to what is left: with 1025 bytes the step at i = 1024 copies 1
            // byte, not 8, and stays inside the vector.
            std::memcpy(&bytes[i], &z, bytes.size() - i < 8 ? bytes.size() - i : 8);
        }
    }
    return bytes.data();
}

// A Tiger or tree hash result as 24 bytes, the form the peers write. Our functions give three
// 64-bit words, which hash_to_bytes must convert before the two can be compared.
struct digest {
    uint8_t bytes[24];
    bool operator==(const digest& o) const { return std::memcmp(bytes, o.bytes, 24) == 0; }
};

// The reference that the Tiger checks compare with, computed outside the timed loops.
digest tthkit_tiger_digest(const uint8_t* data, uint32_t length) {
    uint64_t h[3];
    tth::tiger(data, length, h);
    digest d;
    tth::hash_to_bytes(h, d.bytes);
    return d;
}

void set_bytes(benchmark::State& state, uint64_t per_iteration) {
    // Call this after the timed loop, when iterations() has its final count: 10 iterations of 1
    // MiB report 10485760 bytes. The product is taken in 64 bits, since a few iterations of 1 GiB
    // already pass 32.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

// The loop of the root benchmarks: root(h) each iteration until it fails
// (reported as what failed), then length bytes an iteration.
template <typename Root>
void time_root(benchmark::State& state, uint64_t length, const char* what, Root root) {
    uint64_t h[3];
    for (auto _ : state) {
        if (root(h) != 0) {
            state.SkipWithError(what);
            // SkipWithError only marks the run as failed. It does not leave the loop, so the break
            // is needed.
            break;
        }
        // Makes the compiler treat the result as used. Without it the work of an iteration could
        // be dropped as dead code.
        benchmark::DoNotOptimize(h);
    }
    set_bytes(state, length);
}

// --- Tiger ---------------------------------------------------------------

void tiger_tthkit(benchmark::State& state) {
    // The size given to Arg at registration. The largest one used here, 256 MiB, fits the 32-bit
    // length that tth::tiger is called with.
    const auto length = static_cast<uint32_t>(state.range(0));
    const uint8_t* data = test_bytes(length);
    uint64_t h[3];
    for (auto _ : state) {
        tth::tiger(data, length, h);
        benchmark::DoNotOptimize(h);
    }
    set_bytes(state, length);
}

void tiger_bp_tthkit(benchmark::State& state) {
    const auto length = static_cast<uint32_t>(state.range(0));
    const uint8_t* data = test_bytes(length);
    // tiger_bp takes a prefix byte apart from the data. The reference is plain Tiger over the same
    // bytes joined up: the vector starts as zeros, so byte 0 is already the prefix and the data
    // goes in from byte 1. For 1024 bytes of data that is a 1025-byte message.
    std::vector<uint8_t> prefixed(length + 1, 0);
    std::memcpy(prefixed.data() + 1, data, length);
    uint64_t h[3];
    tth::tiger_bp(0, data, length, h);
    digest d;
    tth::hash_to_bytes(h, d.bytes);
    if (!(d == tthkit_tiger_digest(prefixed.data(), length + 1))) {
        state.SkipWithError("tiger_bp differs from tiger");
        return;
    }
    for (auto _ : state) {
        tth::tiger_bp(0, data, length, h);
        benchmark::DoNotOptimize(h);
    }
    // Counts the data without the prefix byte, so that the figure compares with plain Tiger's.
    set_bytes(state, length);
}

// Runs hash(data, length, out) in the timed loop after checking it once.
template <typename Hash>
void tiger_peer(benchmark::State& state, Hash&& hash) {
    const auto length = static_cast<uint32_t>(state.range(0));
    const uint8_t* data = test_bytes(length);
    digest d;
    // hash must start a fresh message on each call, because the same callable serves this check
    // and then each timed iteration.
    hash(data, length, d.bytes);
    if (!(d == tthkit_tiger_digest(data, length))) {
        state.SkipWithError("digest differs from tthkit's tiger");
        // Returns to the caller and does not end the program, so the caller still releases its
        // context.
        return;
    }
    for (auto _ : state) {
        hash(data, length, d.bytes);
        benchmark::DoNotOptimize(d);
    }
    set_bytes(state, length);
}

#if TTHKIT_HAVE_GCRYPT
void tiger_gcrypt(benchmark::State& state) {
    gcry_md_hd_t md;
    // GCRY_MD_TIGER1 and not GCRY_MD_TIGER, whose digest has its bytes in another order and would
    // fail the comparison in tiger_peer.
    if (gcry_md_open(&md, GCRY_MD_TIGER1, 0) != 0) {
        state.SkipWithError("gcry_md_open failed");
        return;
    }
    // The handle is a pointer, so the lambda's copy works on the same context that is closed
    // below.
    tiger_peer(state, [md](const uint8_t* data, uint32_t length, uint8_t out[24]) {
        gcry_md_reset(md);
        gcry_md_write(md, data, length);
        // gcry_md_read finishes the digest and returns a pointer into the context. The bytes are
        // copied out before the next reset reuses that memory.
        std::memcpy(out, gcry_md_read(md, GCRY_MD_TIGER1), 24);
    });
    gcry_md_close(md);
}
#endif

#if TTHKIT_HAVE_RHASH
// Times one librhash algorithm over whole messages. tree says what to check against: the tree hash
// root when true, else plain Tiger through tiger_peer. The two need separate references because
// they give different digests for the same input.
void rhash_peer(benchmark::State& state, unsigned id, bool tree) {
    rhash ctx = rhash_init(id);
    if (ctx == nullptr) {
        state.SkipWithError("rhash_init failed");
        return;
    }
    auto hash = [ctx](const uint8_t* data, uint32_t length, uint8_t out[24]) {
        rhash_reset(ctx);
        rhash_update(ctx, data, length);
        rhash_final(ctx, out);
    };
    if (tree) {
        const auto length = static_cast<uint32_t>(state.range(0));  // 1 GiB at most
        const uint8_t* data = test_bytes(length);
        digest d;
        hash(data, length, d.bytes);
        uint64_t h[3];
        // Thread count 0 uses every core. This is only the reference and is not timed, so it costs
        // the peer's figure nothing.
        const bool ok = tth::thex_tiger_root_mem(data, length, 0, h) == 0;
        digest ours;
        if (ok) tth::hash_to_bytes(h, ours.bytes);
        // ours is filled only when ok is true. Testing !ok first keeps the comparison from reading
        // it unset.
        if (!ok || !(d == ours)) {
            state.SkipWithError("root differs from tthkit's thex_tiger_root");
        } else {
            for (auto _ : state) {
                hash(data, length, d.bytes);
                benchmark::DoNotOptimize(d);
            }
            set_bytes(state, length);
        }
    } else {
        tiger_peer(state, hash);
    }
    // The branches above fall through to here, after a mismatch too, so the context is freed once
    // on each path that made it.
    rhash_free(ctx);
}
void tiger_rhash(benchmark::State& state) { rhash_peer(state, RHASH_TIGER, false); }
void tth_rhash(benchmark::State& state) { rhash_peer(state, RHASH_TTH, true); }
#endif

#if TTHKIT_HAVE_CRYPTOPP
void tiger_cryptopp(benchmark::State& state) {
    CryptoPP::Tiger md;  // CalculateDigest restarts it: one object for every message
    // Captured by reference because CalculateDigest changes the object. A copy held by the lambda
    // would be const and would not compile.
    tiger_peer(state, [&md](const uint8_t* data, uint32_t length, uint8_t out[24]) {
        md.CalculateDigest(out, data, length);
    });
}
#endif

// --- Tree hash -------------------------------------------------------------

// A memory handle has no rewind. Resetting its cursor lets one copy serve
// every iteration, so the loop times the tree and not a 256 MiB memcpy.
void rewind_mem(tth::rofile* handle) {
    // The position and the count left belong together and must be put back together. This reaches
    // into the handle's own fields, so a change to how rofile keeps its memory cursor has to be
    // followed here.
    handle->mem.pos = handle->mem.data;
    handle->mem.left = static_cast<uint32_t>(handle->size);
}

void tth_tthkit(benchmark::State& state) {
    const auto length = static_cast<uint32_t>(state.range(0));
    tth::rofile* handle = tth::rofopen_mem(test_bytes(length), length);
    if (handle == nullptr) {
        state.SkipWithError("rofopen_mem failed");
        return;
    }
    time_root(state, length, "thex_tiger_root failed", [&](uint64_t h[3]) {
        // Done before each root, since the one before has read the handle to its end. Without it,
        // later iterations would not hash the whole input.
        rewind_mem(handle);
        return tth::thex_tiger_root(handle, h);
    });
    tth::rofclose(handle);
}

// The parallel roots over the caller's memory, no copy: threads 1 is the one
// core figure, 0 every core.
void tth_mem_tthkit(benchmark::State& state, unsigned threads) {
    const auto length = static_cast<uint64_t>(state.range(0));
    const uint8_t* data = test_bytes(length);
    uint64_t h[3];
    // rofopen_mem is given a 32-bit length, so the comparison runs only for lengths that fit. 1
    // GiB does; an input of 4 GiB would go straight to the timing.
    if (length <= UINT32_MAX) {
        tth::rofile* handle = tth::rofopen_mem(data, static_cast<uint32_t>(length));
        uint64_t one[3];
        // The order matters: a null handle is never read from, and the two roots are compared only
        // once both calls have filled them.
        const bool ok = handle != nullptr && tth::thex_tiger_root(handle, one) == 0 &&
                        tth::thex_tiger_root_mem(data, length, threads, h) == 0 && std::memcmp(one, h, 24) == 0;
        // Closed before the timing starts, so that the loop works on the caller's memory alone.
        if (handle != nullptr) tth::rofclose(handle);
        if (!ok) {
            state.SkipWithError("root differs from thex_tiger_root's");
            return;
        }
    }
    time_root(state, length, "thex_tiger_root_mem failed",
              [&](uint64_t out[3]) { return tth::thex_tiger_root_mem(data, length, threads, out); });
}
void tth_mem_one(benchmark::State& state) { tth_mem_tthkit(state, 1); }
void tth_mem_all(benchmark::State& state) { tth_mem_tthkit(state, 0); }

// The same root on a kept pool of every processor, made before the loop:
// what each input costs a caller that hashes many.
void tth_pool_all(benchmark::State& state) {
    const auto length = static_cast<uint64_t>(state.range(0));
    const uint8_t* data = test_bytes(length);
    // Made outside the timed loop, so the cost of starting the pool is left out. That cost is what
    // sets this figure apart from tth_mem_all's.
    tth::thex_pool* pool = tth::thex_pool_create(0);
    uint64_t h[3];
    uint64_t one[3];
    // The reference root is computed on one thread and without the pool, so the two results come
    // from different paths.
    if (pool == nullptr || tth::thex_pool_root_mem(pool, data, length, h) != 0 ||
        tth::thex_tiger_root_mem(data, length, 1, one) != 0 || std::memcmp(one, h, 24) != 0) {
        state.SkipWithError("root differs from thex_tiger_root_mem's");
        tth::thex_pool_destroy(pool);
        return;
    }
    time_root(state, length, "thex_pool_root_mem failed",
              [&](uint64_t out[3]) { return tth::thex_pool_root_mem(pool, data, length, out); });
    tth::thex_pool_destroy(pool);
}

// Runs a benchmark with the portable lanes kernel, then goes back to the one
// chosen for this processor; without it the benchmarks time the chosen one.
template <void (*Bench)(benchmark::State&)>
void with_portable_kernel(benchmark::State& state) {
    // Bench's own check and its timed loop both run between the two switches, so both use the
    // portable kernel. The library may call this function several times while it settles the
    // iteration count, and each call restores the kernel so that benchmarks run later are not
    // slowed.
    const tth::tiger_kernel chosen = tth::tiger_kernel_current();
    tth::tiger_kernel_use(tth::TIGER_KERNEL_PORTABLE);
    Bench(state);
    tth::tiger_kernel_use(chosen);
}

// The leaf kernel alone: tiger_lanes leaves of 1 KiB side by side.
void lanes_tthkit(benchmark::State& state) {
    // The leaf size is fixed at KiB. The argument given at registration is not read here; it only
    // shows in the benchmark's name.
    const uint8_t* data = test_bytes(tth::tiger_lanes * KiB);
    const uint8_t* lanes[tth::tiger_lanes];
    // Lane i starts at i * 1024, so the lanes are neighbouring leaves that do not overlap.
    for (int i = 0; i < tth::tiger_lanes; ++i) lanes[i] = data + i * KiB;
    uint64_t h[tth::tiger_lanes][3];
    tth::tiger_bp_lanes(0x00, lanes, KiB, h);
    // Each lane is checked against the one-message function, so an error in a single lane is not
    // hidden by the others being right.
    for (int i = 0; i < tth::tiger_lanes; ++i) {
        uint64_t one[3];
        tth::tiger_bp(0x00, lanes[i], KiB, one);
        if (std::memcmp(one, h[i], sizeof one) != 0) {
            state.SkipWithError("a lane differs from tiger_bp");
            return;
        }
    }
    for (auto _ : state) {
        tth::tiger_bp_lanes(0x00, lanes, KiB, h);
        benchmark::DoNotOptimize(h);
    }
    set_bytes(state, uint64_t{tth::tiger_lanes} * KiB);
}

// Files of test bytes in /dev/shm (or $TMPDIR), one per size, removed at exit.
struct bench_files {
    // Size to file name. A map does not move its entries when others are added, so the pointers
    // that of() returns stay valid while later sizes are written.
    std::map<uint64_t, std::string> names;
    ~bench_files() {
        // Runs when the program exits normally. A run ended by a signal leaves its files behind.
        for (const auto& [size, name] : names) unlink(name.c_str());
    }
    const char* of(uint64_t size) {
        // Each size is written once. Later calls, from any benchmark, get the same file, so ours
        // and the peer read the same bytes.
        auto it = names.find(size);
        if (it != names.end()) return it->second.c_str();
        // On Linux /dev/shm is held in memory, which keeps disk speed out of the figures. If it
        // cannot be written, $TMPDIR is used, and /tmp when that is unset.
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
        // The process id keeps two runs at the same time apart: process 42 names its 1 MiB file
        // tthkit_bench_42_1048576.
        std::string name = std::string(dir) + "/tthkit_bench_" + std::to_string(getpid()) + "_" + std::to_string(size);
        std::FILE* f = std::fopen(name.c_str(), "wb");
        if (f == nullptr) return nullptr;
        const bool ok = std::fwrite(test_bytes(size), 1, size, f) == size;
        // fclose comes first in the condition so that the file is closed even after a short write.
        // It can also fail by itself, when the last buffered bytes cannot be written. Either way
        // the partial file is removed and no name is remembered.
        if (std::fclose(f) != 0 || !ok) {
            unlink(name.c_str());
            return nullptr;
        }
        // Returns the text of the map's own copy. The local name is gone once the function
        // returns.
        return (names[size] = name).c_str();
    }
};
bench_files files;

void tth_file_tthkit(benchmark::State& state) {
    const auto length = static_cast<uint64_t>(state.range(0));
    // The file is made before the loop, so writing it is not timed.
    const char* name = files.of(length);
    if (name == nullptr) {
        state.SkipWithError("cannot write the file");
        return;
    }
    uint64_t h[3];
    uint64_t want[3];
    if (tth::thex_tiger_root_mem(test_bytes(length), length, 0, want) != 0 ||
        tth::thex_tiger_root_file(name, 0, nullptr, h) != 0 || std::memcmp(want, h, 24) != 0) {
        state.SkipWithError("file root differs from the memory root");
        return;
    }
    // The name is passed each time, not an open handle, so the time includes whatever the call
    // does to open the file, as it does for the peer.
    time_root(state, length, "thex_tiger_root_file failed",
              [&](uint64_t out[3]) { return tth::thex_tiger_root_file(name, 0, nullptr, out); });
}

#if TTHKIT_HAVE_RHASH
// librhash's whole-file call, as rhash itself reads a file.
void tth_file_rhash(benchmark::State& state) {
    const auto length = static_cast<uint64_t>(state.range(0));
    const char* name = files.of(length);
    if (name == nullptr) {
        state.SkipWithError("cannot write the file");
        return;
    }
    digest d;
    digest ours;
    uint64_t h[3];
    // rhash_file returns a negative value on failure. Both roots must be there before they are
    // compared below.
    if (rhash_file(RHASH_TTH, name, d.bytes) < 0 || tth::thex_tiger_root_mem(test_bytes(length), length, 0, h) != 0) {
        state.SkipWithError("rhash_file failed");
        return;
    }
    tth::hash_to_bytes(h, ours.bytes);
    if (!(d == ours)) {
        state.SkipWithError("rhash_file's root differs from ours");
        return;
    }
    for (auto _ : state) {
        if (rhash_file(RHASH_TTH, name, d.bytes) < 0) {
            state.SkipWithError("rhash_file failed");
            break;
        }
        benchmark::DoNotOptimize(d);
    }
    set_bytes(state, length);
}
#endif

// --- Streams -----------------------------------------------------------------

// Input that arrives in pieces: 64 MiB fed range(0) bytes at a time, one core.
constexpr uint64_t stream_length = 64 * MiB;

// Feeds the input to update(data, n) in pieces of piece bytes.
template <typename Update>
void feed(uint64_t piece, Update&& update) {
    const uint8_t* data = test_bytes(stream_length);
    // The last piece is shortened to what is left: pieces of 48 MiB would give one of 48 and one
    // of 16. The sizes registered divide 64 MiB evenly, so 64 KiB makes 1024 calls and 16 bytes
    // makes 4194304. piece must not be 0, or the loop would never advance.
    for (uint64_t at = 0; at < stream_length; at += piece)
        update(data + at, stream_length - at < piece ? stream_length - at : piece);
}

// thex_stream, keeping the level at blocksize unless it is 0.
void stream_tthkit(benchmark::State& state, uint64_t blocksize) {
    const auto piece = static_cast<uint64_t>(state.range(0));
    // One state serves all the iterations, and thex_stream_init sets it up afresh at the start of
    // each root.
    auto* s = static_cast<tth::thex_stream*>(std::malloc(sizeof(tth::thex_stream)));
    auto root = [&](uint64_t h[3]) {
        tth::thex_stream_init(s);
        if (blocksize != 0 && tth::thex_stream_keep_level(s, blocksize) != 0) return -1;
        int rc = 0;
        // feed does not stop early, so failures are gathered with OR: once one update returns
        // nonzero, rc stays nonzero whatever the later ones return.
        feed(piece, [&](const uint8_t* data, uint64_t n) { rc |= tth::thex_stream_update(s, data, n); });
        if (rc != 0) {
            // After a failed update the stream is given up here in place of a final call.
            tth::thex_stream_discard(s);
            return -1;
        }
        if (blocksize == 0) return tth::thex_stream_final(s, h);
        uint8_t* level = nullptr;
        uint64_t count = 0;
        rc = tth::thex_stream_final_level(s, h, &level, &count);
        // The level array is handed over to the caller, so it is freed each time, which counts as
        // part of the iteration. It starts as null, so the free is valid even when the call fails
        // without setting it.
        std::free(level);
        return rc;
    };
    uint64_t h[3];
    uint64_t want[3];
    // A null state is caught before root can touch it. This first root is also the check, and the
    // loop then times the very same lambda.
    if (s == nullptr || root(h) != 0 ||
        tth::thex_tiger_root_mem(test_bytes(stream_length), stream_length, 1, want) != 0 ||
        std::memcmp(h, want, 24) != 0) {
        state.SkipWithError("the stream's root differs from thex_tiger_root_mem's");
    } else {
        time_root(state, stream_length, "thex_stream failed", root);
    }
    std::free(s);
}
void stream_root_tthkit(benchmark::State& state) { stream_tthkit(state, 0); }
void stream_level_tthkit(benchmark::State& state) { stream_tthkit(state, 64 * KiB); }

#if TTHKIT_HAVE_RHASH
// librhash's TTH context fed the same pieces.
void stream_rhash(benchmark::State& state) {
    const auto piece = static_cast<uint64_t>(state.range(0));
    rhash ctx = rhash_init(RHASH_TTH);
    if (ctx == nullptr) {
        state.SkipWithError("rhash_init failed");
        return;
    }
    // Reset, feed and final make one whole message, so the context can be used again without being
    // made anew.
    auto root = [&](digest& d) {
        rhash_reset(ctx);
        feed(piece, [&](const uint8_t* data, uint64_t n) { rhash_update(ctx, data, static_cast<size_t>(n)); });
        rhash_final(ctx, d.bytes);
    };
    digest d;
    digest ours;
    uint64_t h[3];
    root(d);
    const bool ok = tth::thex_tiger_root_mem(test_bytes(stream_length), stream_length, 1, h) == 0;
    if (ok) tth::hash_to_bytes(h, ours.bytes);
    if (!ok || !(d == ours)) {
        state.SkipWithError("rhash's root differs from tthkit's thex_tiger_root_mem");
    } else {
        for (auto _ : state) {
            root(d);
            benchmark::DoNotOptimize(d);
        }
        set_bytes(state, stream_length);
    }
    rhash_free(ctx);
}
#endif

// --- Base32 ----------------------------------------------------------------

void base32_encode_hash(benchmark::State& state) {
    uint64_t h[3];
    tth::hash_from_bytes(test_bytes(24), h);
    // 24 bytes are 192 bits, which take 39 characters of 5 bits (38 would hold 190), and the
    // terminator makes 40.
    char text[40];
    for (auto _ : state) {
        tth::uint64tobase32(h, text);
        benchmark::DoNotOptimize(text);
    }
    set_bytes(state, 24);
}

void base32_decode_hash(benchmark::State& state) {
    uint64_t h[3];
    tth::hash_from_bytes(test_bytes(24), h);
    char text[40];
    tth::uint64tobase32(h, text);
    for (auto _ : state) {
        uint64_t back[3] = {0, 0, 0};
        tth::base32touint64(text, back);
        benchmark::DoNotOptimize(back);
    }
    set_bytes(state, 24);
}

// Characters needed for n bytes, rounded up by the + 4: 1 byte gives 12 / 5 = 2, 24 bytes give 196
// / 5 = 39. The multiplication is done in 64 bits because n * 8 would overflow 32 from 512 MiB on.
// The terminator is not counted, so callers add 1.
uint32_t base32_length(uint32_t n) { return static_cast<uint32_t>((uint64_t{n} * 8 + 4) / 5); }

void base32_encode(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    std::vector<char> text(base32_length(n) + 1);
    for (auto _ : state) {
        // After the first call the buffer is already large enough, so test_bytes costs no more
        // than a size comparison here.
        tth::uint8tobase32(test_bytes(n), n, text.data());
        benchmark::DoNotOptimize(text.data());
    }
    set_bytes(state, n);
}

void base32_decode(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    std::vector<char> text(base32_length(n) + 1);
    tth::uint8tobase32(test_bytes(n), n, text.data());
    std::vector<uint8_t> bytes(n);
    for (auto _ : state) {
        // The clearing is inside the loop because a second decode over old output would mix the
        // two, so its time is part of the figure.
        std::memset(bytes.data(), 0, n);  // the decoder ORs into zeroed bytes
        if (tth::base32touint8(text.data(), bytes.data(), n) != 0) {
            state.SkipWithError("base32touint8 failed");
            break;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    set_bytes(state, n);
}

// --- UTF-8 -------------------------------------------------------------------

// 1 MiB of text mixing 1-, 2-, 3- and 4-byte characters, whole characters only.
const std::string& mixed_utf8() {
    static std::string text;
    if (text.empty()) {
        // The last piece spells its 'e' as \x65 because a hex escape takes all the hex digits
        // after it: \x9F followed by a plain e would be read as one escape too large for a char.
        static const char* const pieces[] = {"plain ascii words ", "\xC3\xA9t\xC3\xA9 ", "\xE2\x82\xAC\xE6\x97\xA5 ",
                                             "\xF0\x9D\x84\x9E ", "Stra\xC3\x9F\x65 "};
        for (size_t i = 0;; ++i) {
            const char* p = pieces[i % 5];
            // Stops before a piece that would not fit whole, so no character is cut in two. One
            // round of the five pieces is 44 bytes; 23831 rounds make 1048564, the next piece of
            // 18 does not fit, and the resize below adds 12 spaces.
            if (text.size() + std::strlen(p) > MiB) break;
            text += p;
        }
        text.resize(MiB, ' ');
    }
    return text;
}

void utf8_to_wcs(benchmark::State& state) {
    const std::string& text = mixed_utf8();
    // One UTF-16 unit per input byte is enough: characters of 1 to 3 bytes take one unit and those
    // of 4 bytes take two. The extra one is for the terminator.
    std::vector<char16_t> wide(text.size() + 1);
    for (auto _ : state) {
        if (tth::utf8towcs(wide.data(), text.c_str(), static_cast<uint32_t>(wide.size())) < 0) {
            state.SkipWithError("utf8towcs failed");
            break;
        }
        benchmark::DoNotOptimize(wide.data());
    }
    set_bytes(state, text.size());
}

void wcs_to_utf8(benchmark::State& state) {
    const std::string& text = mixed_utf8();
    std::vector<char16_t> wide(text.size() + 1);
    if (tth::utf8towcs(wide.data(), text.c_str(), static_cast<uint32_t>(wide.size())) < 0) {
        state.SkipWithError("utf8towcs failed");
        return;
    }
    // The text came from UTF-8 of this size, so converting it back needs the same number of bytes
    // and a terminator.
    std::vector<char> back(text.size() + 1);
    for (auto _ : state) {
        if (tth::wcstoutf8(back.data(), wide.data(), static_cast<uint32_t>(back.size())) < 0) {
            state.SkipWithError("wcstoutf8 failed");
            break;
        }
        benchmark::DoNotOptimize(back.data());
    }
    set_bytes(state, text.size());  // counted in UTF-8 bytes, like utf8towcs
}

// --- Escapes -------------------------------------------------------------------

// 1 MiB of text with a control character or a backslash every few bytes.
const std::string& text_with_controls() {
    static std::string text;
    if (text.empty()) {
        text.reserve(MiB);
        for (uint32_t i = 0; text.size() < MiB; ++i) {
            text += "some text";
            // Every third character is a backslash and the others run from 1 to 31: i = 1 gives 2,
            // i = 61 gives 31. The value 0 cannot come up, which matters because it would end the
            // C string early.
            text += static_cast<char>(i % 3 == 0 ? '\\' : 1 + i % 31);
        }
        // Each round adds 10 bytes, so the loop ends at 1048580 and the last 4 are cut off.
        text.resize(MiB);
    }
    return text;
}

// 1 MiB of escaped text: the escapes ctrlesctostr decodes, whole escapes only.
const std::string& escaped_text() {
    static std::string text;
    if (text.empty()) {
        // What comes after a \x escape is a backslash, the s of "some text" or the '.' padding,
        // none of them a hex digit, so it is clear where the escape ends.
        static const char* const pieces[] = {"some text", "\\n", "\\x1F", "\\\\", "\\t", "\\x7f"};
        for (size_t i = 0;; ++i) {
            const char* p = pieces[i % 6];
            // One round is 23 bytes. After 45590 rounds, 1048570 bytes, "some text" no longer fits
            // and six dots fill the rest, so the text never ends inside an escape.
            if (text.size() + std::strlen(p) > MiB) break;
            text += p;
        }
        text.resize(MiB, '.');
    }
    return text;
}

void strtoctrlesc_1m(benchmark::State& state) {
    const std::string& text = text_with_controls();
    // Room for four characters for each one read, the length of an escape such as \x1F, and the
    // terminator.
    std::vector<char> out(4 * text.size() + 1);
    for (auto _ : state) {
        tth::strtoctrlesc(text.c_str(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, text.size());
}

void ctrlesctostr_1m(benchmark::State& state) {
    const std::string& text = escaped_text();
    // An escape decodes to fewer characters than it is written with, so the input's size is
    // enough.
    std::vector<char> out(text.size() + 1);
    for (auto _ : state) {
        if (tth::ctrlesctostr(text.c_str(), out.data()) != 0) {
            state.SkipWithError("ctrlesctostr failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state, text.size());
}

// --- Registration ----------------------------------------------------------------

void register_all() {
    const int64_t tiger_sizes[] = {64, KiB, MiB, 256 * MiB};
    const int64_t tree_sizes[] = {MiB, 256 * MiB};
    const int64_t parallel_sizes[] = {MiB, 256 * MiB, GiB};
    // Registers fn once with one run per size; each size is appended to the name, as in
    // tiger/tthkit/64. count is given by hand and must not exceed the array's length. The
    // benchmark is returned so that a caller can add settings such as UseRealTime.
    auto sized = [](const char* name, void (*fn)(benchmark::State&), const int64_t* sizes, size_t count) {
        benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, fn);
        for (size_t i = 0; i < count; ++i) b->Arg(sizes[i]);
        return b;
    };
    // One size at a time across implementations, so that neighbours compare.
    sized("tiger/tthkit", tiger_tthkit, tiger_sizes, 4);
#if TTHKIT_HAVE_GCRYPT
    sized("tiger/gcrypt", tiger_gcrypt, tiger_sizes, 4);
#endif
#if TTHKIT_HAVE_RHASH
    sized("tiger/rhash", tiger_rhash, tiger_sizes, 4);
#endif
#if TTHKIT_HAVE_CRYPTOPP
    sized("tiger/cryptopp", tiger_cryptopp, tiger_sizes, 4);
#endif
    const int64_t kib[] = {KiB};
    sized("tiger_bp/tthkit", tiger_bp_tthkit, kib, 1);
    // "tthkit" runs the lanes kernel chosen for this processor, "-portable"
    // the portable one: the leaf kernel alone, then the roots.
    sized("lanes/tthkit", lanes_tthkit, kib, 1);
    sized("lanes/tthkit-portable", with_portable_kernel<lanes_tthkit>, kib, 1);
    // Stops at 256 MiB, unlike the memory benchmarks below, as this one opens a handle that holds
    // its own copy of the input.
    sized("tth/tthkit", tth_tthkit, tree_sizes, 2);
    sized("tth/tthkit-portable", with_portable_kernel<tth_tthkit>, tree_sizes, 2);
#if TTHKIT_HAVE_RHASH
    sized("tth/rhash", tth_rhash, parallel_sizes, 3);
#endif
    // Wall time: the work is done on other threads than the one measured.
    sized("tth_mem/tthkit_t1", tth_mem_one, parallel_sizes, 3)->UseRealTime();
    sized("tth_mem/tthkit_t1-portable", with_portable_kernel<tth_mem_one>, parallel_sizes, 3)->UseRealTime();
    sized("tth_mem/tthkit_all", tth_mem_all, parallel_sizes, 3)->UseRealTime();
    sized("tth_pool/tthkit_all", tth_pool_all, tree_sizes, 2)->UseRealTime();
    // The scaling curve: the same root on 1 to 15 threads.
    for (unsigned threads : {1u, 2u, 4u, 8u, 15u}) {
        const std::string name = "tth_scale/t" + std::to_string(threads);
        // threads is captured by value because the lambda runs long after this loop has ended.
        benchmark::RegisterBenchmark(name.c_str(), [threads](benchmark::State& state) { tth_mem_tthkit(state, threads); })
            ->Arg(MiB)
            ->Arg(GiB)
            ->UseRealTime();
    }
    const int64_t file_sizes[] = {MiB, GiB};
    sized("tth_file/tthkit", tth_file_tthkit, file_sizes, 2)->UseRealTime();
#if TTHKIT_HAVE_RHASH
    // Wall time here too, so that both file readers are measured by the same clock.
    sized("tth_file/rhash", tth_file_rhash, file_sizes, 2)->UseRealTime();
#endif
    // Whole 64-leaf blocks, leaves, and pieces far smaller than a leaf.
    const int64_t stream_pieces[] = {64 * KiB, KiB, 16};
    sized("stream/tthkit", stream_root_tthkit, stream_pieces, 3);
    // A count of 1 takes just the first piece size, 64 KiB, which is also the block size of the
    // level kept.
    sized("stream/tthkit-level64k", stream_level_tthkit, stream_pieces, 1);
#if TTHKIT_HAVE_RHASH
    sized("stream/rhash", stream_rhash, stream_pieces, 3);
#endif
    const int64_t mib[] = {MiB};
    // No Arg is given, as the function does not read range(0). The size in such names is plain
    // text and has to be kept in step with the code by hand, here and for the 1 MiB texts below.
    benchmark::RegisterBenchmark("base32_encode/24", base32_encode_hash);
    benchmark::RegisterBenchmark("base32_decode/24", base32_decode_hash);
    sized("base32_encode", base32_encode, mib, 1);
    sized("base32_decode", base32_decode, mib, 1);
    benchmark::RegisterBenchmark("utf8towcs/1048576", utf8_to_wcs);
    benchmark::RegisterBenchmark("wcstoutf8/1048576", wcs_to_utf8);
    benchmark::RegisterBenchmark("strtoctrlesc/1048576", strtoctrlesc_1m);
    benchmark::RegisterBenchmark("ctrlesctostr/1048576", ctrlesctostr_1m);
}

}  // namespace

int main(int argc, char** argv) {
#if TTHKIT_HAVE_GCRYPT
    // libgcrypt wants this call before its other functions, as it also initialises the library.
    // With a null argument no particular version is asked for, so it just returns the version
    // string.
    if (gcry_check_version(nullptr) == nullptr) return 1;
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
#endif
#if TTHKIT_HAVE_RHASH
    // Has to come before the first rhash_init, which happens inside the benchmarks.
    rhash_library_init();
#endif
    register_all();
    // Read before any benchmark runs, so it names the kernel chosen for this processor and not one
    // that with_portable_kernel has put in for a while.
    benchmark::AddCustomContext("lanes kernel",
                                tth::tiger_kernel_current() == tth::TIGER_KERNEL_AVX2 ? "avx2" : "portable");
    benchmark::Initialize(&argc, argv);
    // Initialize takes the options it knows out of argv. Anything left over is a mistake on the
    // command line and ends the run before the long benchmarks start.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
