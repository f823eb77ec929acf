#include <gtest/gtest.h>

#include <string>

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
        {"\x9B lone", "\x9B lone"},        // a continuation byte alone is no UTF-8 control
        {"\xC2" "A", "\xC2" "A"},          // a C2 that no C1 byte follows
        {"ends in \xC2", "ends in \\xc2"},  // the next byte printed could make it a C1 control
        {"\xC2\xC2\x9B", "\xC2\\xc2\\x9b"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable_name(c.name), c.shown) << testing::PrintToString(c.name);
}
