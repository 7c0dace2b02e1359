// errortext that puts the context before library texts as well.
#define errortext errortext_sound
#include "../../lib/errors.cpp"
#undef errortext

#include <cstdio>

namespace tth {

const char* errortext() {
    static char decorated[600];
    if (errstate.is_os) return errortext_sound();
    std::snprintf(decorated, sizeof decorated, "%s: %s", errstate.context, errorname(errstate.code));
    return decorated;
}

}  // namespace tth
