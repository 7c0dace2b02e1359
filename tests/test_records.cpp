#include "records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using tth::cli::record;
using tth::cli::record_reader;

struct piece {
    std::string text;
    bool ended, cr, bom, overlong;
};

// Every record of input, fed in slices of step bytes.
std::vector<piece> split(const std::string& input, char end, size_t most, size_t step) {
    record_reader r;
    tth::cli::records_start(&r, end, most);
    std::vector<piece> out;
    record rec;
    size_t expect_number = 1;
    for (size_t at = 0; at < input.size(); at += step) {
        const std::string slice = input.substr(at, step);
        tth::cli::records_feed(&r, slice);
        while (tth::cli::records_take(&r, &rec)) {
            EXPECT_EQ(rec.number, expect_number++);
            out.push_back({rec.text, rec.ended, rec.cr, rec.bom, rec.overlong});
        }
    }
    if (tth::cli::records_finish(&r, &rec)) {
        EXPECT_EQ(rec.number, expect_number);
        out.push_back({rec.text, rec.ended, rec.cr, rec.bom, rec.overlong});
    }
    EXPECT_FALSE(tth::cli::records_finish(&r, &rec));
    return out;
}

TEST(Records, Split) {
    const std::string bom = "\xEF\xBB\xBF";
    struct row {
        const char* what;
        std::string input;
        char end;
        size_t most;
        std::vector<piece> want;
    };
    const row rows[] = {
        {"nothing", "", '\n', SIZE_MAX, {}},
        {"one line", "a\n", '\n', SIZE_MAX, {{"a", true, false, false, false}}},
        {"the last without its end", "a\nb", '\n', SIZE_MAX,
         {{"a", true, false, false, false}, {"b", false, false, false, false}}},
        {"the last without its end, a CR", "a\nb\r", '\n', SIZE_MAX,
         {{"a", true, false, false, false}, {"b", false, true, false, false}}},
        {"empty lines count", "\n\n", '\n', SIZE_MAX,
         {{"", true, false, false, false}, {"", true, false, false, false}}},
        {"CRLF: one CR taken", "a\r\r\nb\r\n", '\n', SIZE_MAX,
         {{"a\r", true, true, false, false}, {"b", true, true, false, false}}},
        {"a CR inside stays", "a\rb\n", '\n', SIZE_MAX, {{"a\rb", true, false, false, false}}},
        {"a BOM on the first line", bom + "a\r\n" + bom + "b\n", '\n', SIZE_MAX,
         {{"a", true, true, true, false}, {bom + "b", true, false, false, false}}},
        {"a BOM alone", bom, '\n', SIZE_MAX, {{"", false, false, true, false}}},
        {"NUL records keep BOM and CR", bom + "a\r\0b\n\0c"s, '\0', SIZE_MAX,
         {{bom + "a\r", true, false, false, false}, {"b\n", true, false, false, false},
          {"c", false, false, false, false}}},
        {"overlong, then one that fits", "abcd\nabc\nabcde", '\n', 3,
         {{"", true, false, false, true}, {"abc", true, false, false, false}, {"", false, false, false, true}}},
    };
    for (const row& w : rows) {
        for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{1000}}) {
            SCOPED_TRACE(std::string(w.what) + ", step " + std::to_string(step));
            const std::vector<piece> got = split(w.input, w.end, w.most, step);
            ASSERT_EQ(got.size(), w.want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].text, w.want[i].text) << i;
                EXPECT_EQ(got[i].ended, w.want[i].ended) << i;
                EXPECT_EQ(got[i].cr, w.want[i].cr) << i;
                EXPECT_EQ(got[i].bom, w.want[i].bom) << i;
                EXPECT_EQ(got[i].overlong, w.want[i].overlong) << i;
            }
        }
    }
}

// Whether a record is there without more bytes: only once its end has come.
TEST(Records, Ready) {
    record_reader r;
    tth::cli::records_start(&r, '\n');
    EXPECT_FALSE(tth::cli::records_ready(&r));
    tth::cli::records_feed(&r, "ab");
    EXPECT_FALSE(tth::cli::records_ready(&r));
    record rec;
    EXPECT_FALSE(tth::cli::records_take(&r, &rec));
    tth::cli::records_feed(&r, "c\nd");
    EXPECT_TRUE(tth::cli::records_ready(&r));
    ASSERT_TRUE(tth::cli::records_take(&r, &rec));
    EXPECT_EQ(rec.text, "abc");
    EXPECT_FALSE(tth::cli::records_ready(&r));
}

}  // namespace
