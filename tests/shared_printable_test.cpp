#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "shared/idioms.h"
#include "shared/printable.h"

TEST(PrintableName, ControlBytesAreEscapedAndEverythingElseKept) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {"report.pdf", "report.pdf"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"},  // é, 日本
        {"a\\x0a\\b", "a\\x0a\\b"},  // a backslash stays one, even before what reads like an escape
        {"new\nline", "new\\x0aline"},
        {"cr\r", "cr\\x0d"},
        {"\x1b[8mhidden", "\\x1b[8mhidden"},
        {"del\x7f", "del\\x7f"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x01\x1f ~", "\\x01\\x1f ~"},
        {"csi\xC2\x9B" "8m", "csi\\xc2\\x9b8m"},
        {"\xC2\x80\xC2\x9F", "\\xc2\\x80\\xc2\\x9f"},
        {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},  // C2 A0 is a printable character, not a C1 control
        // Ж, an emoji, U+10FFFF
        {"\xD0\x96 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xD0\x96 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},  // either side of the surrogates
        {"\xC2" "A", "\\xc2" "A"},          // a C2 that no continuation byte follows
        {"ends in \xC2", "ends in \\xc2"},  // the next byte printed could make it a C1 control
        {"\xC2\xC2\x9B", "\\xc2\\xc2\\x9b"},
        // Bytes that are not part of a valid UTF-8 character, one escape each.
        {"\x9B" "8m lone", "\\x9b8m lone"},  // an 8-bit terminal's CSI
        {"\x80\xBF\xFF\xFE\xF5\xF8", "\\x80\\xbf\\xff\\xfe\\xf5\\xf8"},
        {"\xC3\xA9\xA9", "\xC3\xA9\\xa9"},  // one continuation byte too many
        {"\xC0\x80 \xC1\xBF", "\\xc0\\x80 \\xc1\\xbf"},  // overlong forms
        {"\xE0\x80\x80 \xE0\x9F\xBF \xF0\x8F\xBF\xBF",
         "\\xe0\\x80\\x80 \\xe0\\x9f\\xbf \\xf0\\x8f\\xbf\\xbf"},
        {"\xED\xA0\x80\xED\xBF\xBF", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},  // surrogates
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\xE6\x97" "x \xF0\x9F\x98", "\\xe6\\x97x \\xf0\\x9f\\x98"},  // cut short
        {"\xE6\x97\xA5\xE6\x9C", "\xE6\x97\xA5\\xe6\\x9c"},  // 日本 cut at the end
        {"\xE2\x80\xC3\xA9", "\\xe2\\x80\xC3\xA9"},  // a valid character right after a cut one
        // The bidirectional controls, which reorder what is shown, and their neighbours.
        {"invoice\xE2\x80\xAE" "fdp.exe", "invoice\\xe2\\x80\\xaefdp.exe"},  // shows as "invoiceexe.pdf"
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
         "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        {"\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable_name(c.name), c.shown) << testing::PrintToString(c.name);
}

// The log line passes every message through printable_name: no catalogue text
// may change on the way, line by line (a text may end in a newline of its own).
TEST(PrintableName, EveryCatalogueTextIsKept) {
    for (const auto& row : catalogue_rows())
        for (std::string_view text : row.text)
            for (std::size_t start = 0; start <= text.size();) {
                const std::size_t end = std::min(text.find('\n', start), text.size());
                const std::string_view line = text.substr(start, end - start);
                EXPECT_EQ(printable_name(line), line) << row.key;
                start = end + 1;
            }
}
