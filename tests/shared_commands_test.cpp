#include <gtest/gtest.h>

#include "shared/commands.h"
#include "test_support.h"

using testing_support::StreamCapture;

namespace {

// A table shaped like the programs' own: order decides ties.
const std::vector<CommandPattern> kTable = {
    {"alpha", {"alpha", "al", "alfa"}},
    {"--beta", {"--beta", "beta", "bet"}},
    {"gamma", {"gamma", "gam"}},
};

}  // namespace

TEST(CommandResolution, Table) {
    const testing_support::CommandCase cases[] = {
        {"alpha", "alpha", false},   {"--alpha", "alpha", false}, {"alfa", "alpha", false},
        {"beta", "--beta", false},   {"--beta", "--beta", false}, {"-----bet", "--beta", false},
        {"alpah", "alpha", true},    {"ALPHA", "alpha", true},     {"gama", "gamma", true},
        {"-", "alpha", true},        // empty stripped form: the first shortest alias
        {"---", "alpha", true},
        {"gal", "alpha", true},      // one edit from "al" and from "gam": the earlier row wins
        {"", "", false},             {"zzzzzz", "", false},       {"qxwv", "", false},
        {"be-ta", "--beta", true},   // inner dashes stay
    };
    testing_support::expect_resolutions(cases, [](const std::string& word) {
        return smart_normalize_command(word, kTable);
    });
}

// Only a correction by edit distance is a guess; an alias in other letter
// case is announced, but it is what was typed.
TEST(CommandResolution, OnlyAnEditIsAGuess) {
    const struct {
        const char* word;
        bool guessed;
    } cases[] = {{"alpha", false}, {"--alfa", false}, {"ALPHA", false}, {"Gam", false},
                 {"alpah", true},  {"gama", true},    {"-", true},      {"zzzzzz", false}};
    for (const auto& c : cases) {
        StreamCapture out;
        EXPECT_EQ(resolve_command(c.word, kTable).guessed, c.guessed) << c.word;
    }
}

TEST(CommandResolution, ExactMatchAnywhereBeatsANearOneEarlier) {
    const std::vector<CommandPattern> table = {{"first", {"first", "gam"}}, {"second", {"second", "gamm"}}};
    StreamCapture out;
    EXPECT_EQ(smart_normalize_command("gamm", table), "second");
    EXPECT_EQ(out.str(), "");
}

TEST(CommandResolution, StripLeadingDashes) {
    EXPECT_EQ(strip_leading_dashes("--a-b"), "a-b");
    EXPECT_EQ(strip_leading_dashes("----"), "");
    EXPECT_EQ(strip_leading_dashes("x-"), "x-");
}
