// The read-only file handles, every backend, block by block and whole: a small
// data set of awkward bytes and a large one over several blocks of each.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "rofile.h"
#include "suite.h"
#include "suites.h"

namespace suites {

namespace {

// "tempfile.bin" while a file this suite created may exist; empty when there
// is nothing to remove.
char test_filename[64];

uint8_t test_data[2048];

// Zero byte, the other control bytes, high bytes and the line ends CR LF, CR
// and LF. The 0xFF at offset 525 stands for the zero byte, so that the text
// can be searched as a string.
constexpr char small_data[] =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit. Phasellus in erat. "
    "Vivamus lorem felis, tempor a, aliquet a, pretium id, lectus. Maecenas semper "
    "blandit sem. Aenean faucibus interdum metus. Curabitur quis nulla. Curabitur "
    "risus massa, commodo sit amet, adipiscing quis, aliquam eu, dolor. Donec nec "
    "libero. Cras ipsum ante, ultricies in, euismod quis, lobortis ut, turpis. "
    "Aliquam purus quam, hendrerit et, luctus et, lobortis porttitor, ipsum. Mauris "
    "ut urna sit amet tellus pretium ullamcorper. Praesent non ante. "
    "\xFF"
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F"
    "\xFF\xFE\xFD\xFC\xFB"
    "\x84\x83\x82\x81\x80"
    "\x7F"
    "~}|{z"
    "123\r\n456\r789\n101";
constexpr uint32_t small_length = sizeof small_data - 1;
static_assert(small_length == 589);
static_assert(small_length < sizeof test_data, "please increase test_data size");

// 48 MiB less 123: several blocks of every backend, a short last one each.
constexpr uint32_t large_length = 50331525;

void remove_test_file() {
    if (test_filename[0] == '\0') return;
    std::remove(test_filename);
    test_filename[0] = '\0';
}

// Creates the file only if it does not exist yet: a file of the same name that
// someone else left there is never overwritten or, later, removed. A failure
// shows as failed reads.
void write_test_file(const uint8_t* data, uint32_t length) {
    std::FILE* f = tth::platform::file_create_new(test_filename);
    if (f == nullptr) {
        std::perror("read_test: error fopen'ing test_filename for writing");
        test_filename[0] = '\0';
        return;
    }
    if (std::fwrite(data, 1, length, f) < length) {
        std::perror("read_test: error fwrite'ing to test_filename");
        std::fclose(f);
        return;
    }
    if (std::fflush(f) != 0) {
        std::perror("read_test: error fflush'ing test_filename");
        std::fclose(f);
        return;
    }
    if (std::fclose(f) != 0) std::perror("read_test: error fclose'ing test_filename");
}

constexpr bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

int block_check(tth::rofile* rf, const char* name, const uint8_t* data, uint32_t length) {
    if (rf == nullptr) {
        SUITE_DIAG("%s open failed!\n", name);
        return 1;
    }
    if (rf->size != uint64_t{length}) {
        SUITE_DIAG("File size mismatch: expected %u, got %" PRIu64 "\n\n", length, rf->size);
        return 1;
    }
    if (!is_power_of_two(rf->blocksize)) {
        SUITE_DIAG("Expected multiple of two for block size, got %u\n", rf->blocksize);
        return 1;
    }
    uint32_t pos = 0;
    bool short_seen = false;
    for (;;) {
        const uint8_t* block;
        uint32_t n;
        const int r = tth::rofread(rf, &block, &n);
        if (r < 0) {
            SUITE_DIAG("%s's read returned -1\n", name);
            return 1;
        }
        if (r == 0) return 0;
        if (n < rf->blocksize) {
            if (short_seen) {
                SUITE_DIAG("Previous block returned was too small while not at EOF\n");
                return 1;
            }
            short_seen = true;
        }
        // A block past the expected data is a mismatch too, not a read past it.
        if (n > length - pos || std::memcmp(block, data + pos, n) != 0) {
            SUITE_DIAG("Data mismatch!\n");
            return 1;
        }
        pos += n;
    }
}

int readall_check(tth::rofile* rf, const char* name, const uint8_t* data, uint32_t length) {
    uint32_t got = 0;
    uint8_t* all = rf != nullptr ? tth::readall(rf, &got) : nullptr;
    if (all == nullptr) {
        SUITE_DIAG("%s readall returned NULL, rf is %p\n", name, static_cast<void*>(rf));
        return 1;
    }
    if (got != length) {
        std::free(all);
        SUITE_DIAG("%s file length %u != %u\n", name, got, length);
        return 1;
    }
    if (std::memcmp(all, data, length) != 0) {
        std::free(all);
        SUITE_DIAG("%s data mismatch\n", name);
        return 1;
    }
    std::free(all);
    return 0;
}

using check_fn = int (*)(tth::rofile*, const char*, const uint8_t*, uint32_t);

int run_sub_check(tth::rofile* rf, const char* name, check_fn check, const uint8_t* data, uint32_t length) {
    const int result = check(rf, name, data, length);
    if (rf != nullptr) tth::rofclose(rf);
    return result;
}

// Every backend, each check on a handle of its own: the number of failures.
int backend_sweep(const uint8_t* data, uint32_t length) {
    int failed = 0;
    failed += run_sub_check(tth::rofopen_mem(data, length), "rofopen_mem", block_check, data, length);
    failed += run_sub_check(tth::rofopen_mem(data, length), "rofopen_mem", readall_check, data, length);
    failed += run_sub_check(tth::rofopen_mmap(test_filename), "rofopen_mmap", block_check, data, length);
    failed += run_sub_check(tth::rofopen_mmap(test_filename), "rofopen_mmap", readall_check, data, length);
    failed += run_sub_check(tth::rofopen_sysfile(test_filename), "rofopen_sysfile", block_check, data, length);
    failed += run_sub_check(tth::rofopen_sysfile(test_filename), "rofopen_sysfile", readall_check, data, length);
    return failed;
}

int small_check() {
    test_data[sizeof test_data - 1] = 0;
    std::memcpy(test_data, small_data, small_length);
    char* placeholder = std::strchr(reinterpret_cast<char*>(test_data), 0xFF);
    if (placeholder == nullptr) {
        std::fprintf(stderr, "read_test: expected to find \\xff to replace\n");
    } else {
        *placeholder = 0;
        std::snprintf(test_filename, sizeof test_filename, "%s", "tempfile.bin");
        write_test_file(test_data, small_length);
    }
    const int failed = backend_sweep(test_data, small_length);
    remove_test_file();
    return failed;
}

int large_check() {
    auto* data = static_cast<uint8_t*>(std::malloc(large_length));
    if (data == nullptr) {
        SUITE_DIAG("not enough memory\n");
        return 1;
    }
    std::memset(data, 0x55, large_length);
    data[0] = 0x00;
    data[large_length - 1] = 0xFF;
    std::snprintf(test_filename, sizeof test_filename, "%s", "tempfile.bin");
    write_test_file(data, large_length);
    const int failed = backend_sweep(data, large_length);
    remove_test_file();
    std::free(data);
    return failed;
}

}  // namespace

void read_test(unsigned* ok_count, unsigned* fail_count) {
    suite_begin("read_test");
    suite_mark(small_check(), ok_count, fail_count);
    suite_mark(large_check(), ok_count, fail_count);
    suite_mark(0, ok_count, fail_count);  // settled by the build
    suite_end();
}

}  // namespace suites
