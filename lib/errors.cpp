#include "errors.h"

#include <cstdio>

#include "platform.h"

namespace tth {

error_state errstate = {ERR_NONE, 0, nullptr};

namespace {

constexpr const char* error_texts[] = {
    "No error yet",
    "Invalid character encountered in BASE32 stream",
    "Invalid escape sequence encountered",
    "Unknown error",
    "The read operation isn't supplying multiples of 1024",
    "File name is too long",
    "Improperly formatted line",
    "TTH check failed for",
    "Invalid character encountered in UNICODE stream",
    "Invalid character encountered in UTF8 stream",
    "Overlong character encountered in UTF8 stream",
    "The file changed size while it was read",
    "The part does not lie on the file's leaves",
    "The parts do not make up the file",
};
static_assert(sizeof error_texts / sizeof error_texts[0] == ERR_PARTS + 1);

// The prefix and the system text share the first 480 bytes; the code suffix,
// at most 14 bytes with its terminator, may run into the 32 behind them.
constexpr size_t text_budget = 480;
char message[text_budget + 32];

// Contexts are short call names. A longer one is cut so that the system text
// still has room: a truncated name reads better than a lost message.
constexpr int max_context = 256;

}  // namespace

void seterror(int code, const char* context) {
    if (code == -1) {
        errstate.code = platform::last_error();
        errstate.is_os = 1;
    } else {
        errstate.code = code;
        errstate.is_os = 0;
    }
    errstate.context = context;
}

const char* errorname(int code) {
    if (code < ERR_NONE || code > ERR_PARTS) return error_texts[ERR_UNKNOWN];
    return error_texts[code];
}

const char* errortext() {
    if (!errstate.is_os) return errorname(errstate.code);

    const char* context = errstate.context ? errstate.context : "(null)";
    const int p = std::snprintf(message, text_budget, "%.*s: ", max_context, context);
    const size_t prefix = p < 0 ? 0 : static_cast<size_t>(p);
    size_t n = platform::error_message(errstate.code, message + prefix, text_budget - prefix);
    if (n == 0) {
        std::snprintf(message + prefix, text_budget - prefix, "%s", error_texts[ERR_UNKNOWN]);
        n = sizeof "Unknown error" - 1;
    }
    std::snprintf(message + prefix + n, sizeof message - prefix - n, " (0x%x)",
                  static_cast<unsigned>(errstate.code));
    return message;
}

}  // namespace tth
