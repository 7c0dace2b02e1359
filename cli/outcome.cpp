#include "outcome.h"

namespace tth::cli {

change judge_change(bool matches, int64_t listed_mtime_ns, int64_t mtime_now_ns) {
    if (matches) return change::same;
    return mtime_now_ns == listed_mtime_ns ? change::corrupt : change::modified;
}

}  // namespace tth::cli
