#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "compress_encrypt/cli.h"
#include "test_support.h"

using testing_support::StreamCapture;

TEST(BramblesealCommands, TableRowsInMatchingOrder) {
    ASSERT_EQ(kCommands.size(), 3u);
    const std::vector<std::string> encrypt = {"encrypt", "enc", "encript", "encrpyt", "encry"};
    const std::vector<std::string> decrypt = {"decrypt", "dec", "decript", "decrpyt", "uncrypt", "unenc"};
    const std::vector<std::string> verify = {"--verify", "verify", "check", "test", "--check", "--test"};
    EXPECT_EQ(kCommands[0].name, "encrypt");
    EXPECT_EQ(kCommands[0].aliases, encrypt);
    EXPECT_EQ(kCommands[1].name, "decrypt");
    EXPECT_EQ(kCommands[1].aliases, decrypt);
    EXPECT_EQ(kCommands[2].name, "--verify");
    EXPECT_EQ(kCommands[2].aliases, verify);
}

TEST(BramblesealCommands, Resolution) {
    const testing_support::CommandCase cases[] = {
        // exact: the word as typed or without its leading dashes, silently
        {"encrypt", "encrypt", false},
        {"--encrypt", "encrypt", false},
        {"enc", "encrypt", false},
        {"encrpyt", "encrypt", false},  // a misspelling that is an alias of its own
        {"decrpyt", "decrypt", false},
        {"uncrypt", "decrypt", false},
        {"verify", "--verify", false},
        {"-verify", "--verify", false},
        {"--verify", "--verify", false},
        {"---test", "--verify", false},
        {"--check", "--verify", false},
        {"unenc", "decrypt", false},  // exact in a later row beats "enc" two edits away in the first
        // near words, announced
        {"encrypd", "encrypt", true},
        {"ENCRYPT", "encrypt", true},  // case differs: never exact, distance 0
        {"Dec", "decrypt", true},
        {"--Verify", "--verify", true},
        {"vrify", "--verify", true},
        {"dcrypt", "decrypt", true},
        {"ecrypt", "encrypt", true},  // one edit from encrypt and from decrypt: the earlier row
        {"-enc-", "encrypt", true},   // only leading dashes go
        {"help", "encrypt", true},    // three edits from "enc", the first alias that near
        // words of dashes: the stripped word is empty, "enc" is the first 3-byte alias
        {"-", "encrypt", true},
        {"----", "encrypt", true},
        // nothing near
        {"zzzz", "", false},
        {"report.txt", "", false},
        {"", "", false},
    };
    testing_support::expect_resolutions(cases, [](const std::string& word) {
        return smart_normalize_command(word, kCommands);
    });
}

TEST(BramblesealCommands, Score) {
    struct Case {
        const char* token;
        int score;
    };
    const Case cases[] = {
        {"", INT_MAX},   {"encrypt", 0}, {"ENCRYPT", 0},       {"---test", 0}, {"--verify", 0},
        {"encrpt", 1},   {"vrify", 1},   {"tst", 1},           {"-", 3},       {"---", 3},
        {"x", 3},        {"zzzz", 4},    {"zzzzzzzzzz", 10},
    };
    for (const auto& c : cases) {
        StreamCapture out;
        EXPECT_EQ(estimate_command_score(c.token), c.score) << c.token;
        EXPECT_EQ(out.str(), "") << c.token;
    }
}

TEST(BramblesealCommands, PositionAndRoles) {
    struct Case {
        const char* a1;
        const char* a2;
        const char* a3;
        int position;
        const char* command;
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"encrypt", "in.txt", "out.lock", 1, "encrypt", "in.txt", "out.lock"},
        {"report.txt", "encrypt", "out.lock", 2, "encrypt", "out.lock", "report.txt"},
        {"input", "output", "encrypt", 3, "encrypt", "input", "output"},
        {"report.txt", "out.lock", "encrpt", 3, "encrpt", "report.txt", "out.lock"},
        {"enc", "dec", "test", 1, "enc", "dec", "test"},                // equal scores: the first
        {"", "", "", 1, "", "", ""},                                    // all INT_MAX
        {"", "zzzzzzzzzz", "", 2, "zzzzzzzzzz", "", ""},                 // the lowest wins, however far
        {"zzzzzzzzzz", "enc", "dec", 2, "enc", "dec", "zzzzzzzzzz"},     // s3 equal to s2: stays at 2
        {"zzzz", "zzzzzzzzzz", "enc", 3, "enc", "zzzz", "zzzzzzzzzz"},   // s2 worse, s3 best
        {"dec", "zzzzzzzzzz", "enc", 1, "dec", "zzzzzzzzzz", "enc"},     // s3 equal to s1: stays at 1
    };
    for (const auto& c : cases) {
        const ArgumentOrder order = order_arguments(c.a1, c.a2, c.a3);
        const std::string label = std::string(c.a1) + " " + c.a2 + " " + c.a3;
        EXPECT_EQ(order.position, c.position) << label;
        EXPECT_EQ(order.command_token, c.command) << label;
        EXPECT_EQ(order.input, c.input) << label;
        EXPECT_EQ(order.output, c.output) << label;
    }
}
