// Names that name one file compare equal in their lexical form; names that
// may not, do not.
#include <gtest/gtest.h>

#include "names.h"

namespace {

using tth::cli::lexical_name;

TEST(LexicalName, FoldsWhatSpellsOneName) {
    struct row {
        const char* name;
        const char* form;
    };
    const row rows[] = {
        {"d/x", "d/x"},          {"./d/x", "d/x"},       {"d//x", "d/x"},
        {"d/./x", "d/x"},        {"d/x/", "d/x"},        {".//d///x//", "d/x"},
        {"d/e/../x", "d/x"},     {"../d/x", "../d/x"},   {"../../x", "../../x"},
        {"d/../../x", "../x"},   {"/d/x", "/d/x"},       {"//d/x", "/d/x"},
        {"/../d", "/d"},         {"/", "/"},             {".", "."},
        {"", "."},               {"./", "."},            {"d/..", "."},
        {"..", ".."},            {"...", "..."},         {"./.x", ".x"},
        {"d\\x", "d\\x"},        {"a b/ c", "a b/ c"},
    };
    for (const row& r : rows) EXPECT_EQ(lexical_name(r.name), r.form) << r.name;
}

TEST(LexicalName, BackslashSeparatesWhereTheSystemSaysSo) {
    EXPECT_EQ(lexical_name(".\\d\\x", true), "d/x");
    EXPECT_EQ(lexical_name("d\\\\x\\", true), "d/x");
    EXPECT_EQ(lexical_name("d/e\\..\\x", true), "d/x");
    EXPECT_EQ(lexical_name(".\\d\\x", false), ".\\d\\x");
}

}  // namespace
