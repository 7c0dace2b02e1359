// Stand-in: one thread through the read-only handles until the chunked
// parallel roots replace it.
#include "errors.h"
#include "thex.h"

namespace tth {

int thex_tiger_root_mem(const void* data, uint64_t length, unsigned, uint64_t result[3]) {
    if (length > UINT32_MAX) {
        seterror(ERR_UNKNOWN, "thex_tiger_root_mem");
        return -1;
    }
    rofile* h = rofopen_mem(data, static_cast<uint32_t>(length));
    if (h == nullptr) return -1;
    const int rc = thex_tiger_root(h, result);
    rofclose(h);
    return rc;
}

int thex_tiger_root_file(const char* name, unsigned, thex_job*, uint64_t result[3]) {
    rofile* h = rofopen_sysfile(name);
    if (h == nullptr) return -1;
    const int rc = thex_tiger_root(h, result);
    rofclose(h);
    return rc;
}

int thex_tiger_root_fd(int fd, unsigned, thex_job*, uint64_t result[3]) {
    rofile* h = rofopen_fd(fd);
    if (h == nullptr) return -1;
    const int rc = thex_tiger_root(h, result);
    rofclose(h);
    return rc;
}

}  // namespace tth
