#include "errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(ErrorState, StartsWithNoError) {
    EXPECT_EQ(tth::errstate.code, tth::ERR_NONE);
    EXPECT_EQ(tth::errstate.is_os, 0);
    EXPECT_EQ(tth::errstate.context, nullptr);
    EXPECT_STREQ(tth::errortext(), "No error yet");
}

TEST(ErrorState, SeterrorStoresContextPointerAndKind) {
    static const char context[] = "somewhere";
    errno = ENOENT;
    tth::seterror(-1, context);
    EXPECT_EQ(tth::errstate.code, ENOENT);
    EXPECT_EQ(tth::errstate.is_os, 1);
    EXPECT_EQ(tth::errstate.context, context);  // stored, not copied

    tth::seterror(tth::ERR_UTF8, context);
    EXPECT_EQ(tth::errstate.code, tth::ERR_UTF8);
    EXPECT_EQ(tth::errstate.is_os, 0);
}

TEST(ErrorText, LibraryCodesIgnoreContext) {
    for (int code = tth::ERR_NONE; code <= tth::ERR_OVERLONG; ++code) {
        tth::seterror(code, "context that must not show");
        EXPECT_EQ(tth::errortext(), tth::errorname(code)) << "code " << code;  // the table text itself
    }
    EXPECT_STREQ(tth::errorname(tth::ERR_ESCAPE), "Invalid escape sequence encountered");
}

TEST(ErrorText, LibraryCodesOutsideTheTableReadAsUnknown) {
    for (int code : {-2, 11, 12345}) {
        EXPECT_STREQ(tth::errorname(code), "Unknown error") << code;
        tth::seterror(code, "x");
        EXPECT_STREQ(tth::errortext(), "Unknown error") << code;
    }
}

TEST(ErrorText, OsCodeWithoutSystemText) {
    errno = 4000;
    tth::seterror(-1, "open");
    EXPECT_STREQ(tth::errortext(), "open: Unknown error (0xfa0)");
}

TEST(ErrorText, OsCodeInLowerCaseHexWithoutLeadingZeros) {
    errno = EISDIR;  // 21
    tth::seterror(-1, "read");
    EXPECT_STREQ(tth::errortext(), "read: Is a directory (0x15)");
}

TEST(ErrorText, SuccessiveOsTextsShareOneBuffer) {
    errno = ENOENT;
    tth::seterror(-1, "first");
    const char* one = tth::errortext();
    const std::string first = one;
    errno = EACCES;
    tth::seterror(-1, "second");
    const char* two = tth::errortext();
    EXPECT_EQ(one, two);
    EXPECT_EQ(first, "first: No such file or directory (0x2)");
    EXPECT_STREQ(two, "second: Permission denied (0xd)");
}

TEST(ErrorText, OverlongContextIsCutAndKeepsTheMessage) {
    static const std::string context(5000, 'c');
    errno = ENOENT;
    tth::seterror(-1, context.c_str());
    const std::string text = tth::errortext();
    EXPECT_LT(text.size(), 480u);
    EXPECT_EQ(text.find_first_not_of('c'), 256u);
    EXPECT_EQ(text.substr(256), ": No such file or directory (0x2)");
}

}  // namespace
