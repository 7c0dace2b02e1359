#include "errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform.h"
#include "support.h"

namespace {

using test_support::error_access_denied;
using test_support::error_not_found;

// The system's texts for two codes and a code it has no text for. Windows
// texts come from FormatMessageA: Windows' own English ones, or Wine's; its
// customer codes (bit 29) have none.
#if defined(_WIN32)
constexpr int no_text_code = 0x2000abcd;
constexpr const char* no_text_expected = "open: Unknown error (0x2000abcd)";
constexpr const char* access_denied_suffix = " (0x5)";
const std::vector<std::string> not_found_texts = {"The system cannot find the file specified.", "File not found."};
const std::vector<std::string> access_denied_texts = {"Access is denied.", "Access denied."};
#else
constexpr int no_text_code = 4000;
// 4000 is 15 * 256 + 10 * 16, hence 0xfa0.
constexpr const char* no_text_expected = "open: Unknown error (0xfa0)";
constexpr const char* access_denied_suffix = " (0xd)";
const std::vector<std::string> not_found_texts = {"No such file or directory"};
const std::vector<std::string> access_denied_texts = {"Permission denied"};
#endif

// Whether text is one of the "<head><system text><tail>" forms.
::testing::AssertionResult is_one_of(const std::string& text, const std::string& head,
                                     const std::vector<std::string>& system_texts, const std::string& tail) {
    for (const std::string& t : system_texts)
        if (text == head + t + tail) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unexpected text \"" << text << "\"";
}

// Passing -1 makes seterror take the code from the system's last error, so that must be set
// immediately before; a system call in between could replace it.
void set_os_error(int code, const char* context) {
    tth::platform::set_last_error(code);
    tth::seterror(-1, context);
}

TEST(ErrorState, StartsWithNoError) {
    EXPECT_EQ(tth::errstate.code, tth::ERR_NONE);
    EXPECT_EQ(tth::errstate.is_os, 0);
    EXPECT_EQ(tth::errstate.context, nullptr);
    EXPECT_STREQ(tth::errortext(), "No error yet");
}

TEST(ErrorState, SeterrorStoresContextPointerAndKind) {
    static const char context[] = "somewhere";
    set_os_error(error_not_found, context);
    EXPECT_EQ(tth::errstate.code, error_not_found);
    EXPECT_EQ(tth::errstate.is_os, 1);
    EXPECT_EQ(tth::errstate.context, context);  // stored, not copied

    tth::seterror(tth::ERR_UTF8, context);
    EXPECT_EQ(tth::errstate.code, tth::ERR_UTF8);
    EXPECT_EQ(tth::errstate.is_os, 0);
}

TEST(ErrorText, LibraryCodesIgnoreContext) {
    for (int code = tth::ERR_NONE; code <= tth::ERR_PARTS; ++code) {
        tth::seterror(code, "context that must not show");
        EXPECT_EQ(tth::errortext(), tth::errorname(code)) << "code " << code;  // the table text itself
    }
    EXPECT_STREQ(tth::errorname(tth::ERR_ESCAPE), "Invalid escape sequence encountered");
    EXPECT_STREQ(tth::errorname(tth::ERR_CHANGED), "The file changed size while it was read");
}

TEST(ErrorText, LibraryCodesOutsideTheTableReadAsUnknown) {
    for (int code : {-2, 14, 12345}) {
        EXPECT_STREQ(tth::errorname(code), "Unknown error") << code;
        tth::seterror(code, "x");
        EXPECT_STREQ(tth::errortext(), "Unknown error") << code;
    }
}

TEST(ErrorText, OsCodeWithoutSystemText) {
    set_os_error(no_text_code, "open");
    EXPECT_STREQ(tth::errortext(), no_text_expected);
}

// The system's text without its line end, then the code in lower-case hex
// without leading zeros: 0x2 and 0xd on POSIX, 0x2 and 0x5 on Windows.
TEST(ErrorText, OsCodeReadsContextTextAndHexCode) {
    set_os_error(error_not_found, "open");
    EXPECT_TRUE(is_one_of(tth::errortext(), "open: ", not_found_texts, " (0x2)"));
    set_os_error(error_access_denied, "read");
    EXPECT_TRUE(is_one_of(tth::errortext(), "read: ", access_denied_texts, access_denied_suffix));
}

TEST(ErrorText, SuccessiveOsTextsShareOneBuffer) {
    set_os_error(error_not_found, "first");
    const char* one = tth::errortext();
    // Copied before the next errortext call overwrites the buffer that one points to.
    const std::string first = one;
    set_os_error(error_access_denied, "second");
    const char* two = tth::errortext();
    EXPECT_EQ(one, two);
    EXPECT_TRUE(is_one_of(first, "first: ", not_found_texts, " (0x2)"));
    EXPECT_TRUE(is_one_of(two, "second: ", access_denied_texts, access_denied_suffix));
}

TEST(ErrorText, OverlongContextIsCutAndKeepsTheMessage) {
    static const std::string context(5000, 'c');
    set_os_error(error_not_found, context.c_str());
    const std::string text = tth::errortext();
    EXPECT_LT(text.size(), 480u);
    // Exactly 256 characters of the 5000 survive, so index 256 holds the colon. With the POSIX
    // text the total is 256 + 2 + 25 + 6 = 289, below the limit of 480.
    EXPECT_EQ(text.find_first_not_of('c'), 256u);
    EXPECT_TRUE(is_one_of(text.substr(256), ": ", not_found_texts, " (0x2)"));
}

}  // namespace
