/*
 * Tests the wizard's text helpers and its settings file: trimming, reading a menu number, line
 * prompts, numbered menus, and loading and saving conf.dat. Each prompt case builds a fresh
 * StdinFeed and StreamCapture, so no earlier case's input or screen output carries over. The tests
 * drive the prompts with what they read from std::cin and check what they print to standard
 * output. The language chosen by set_lang_from_code applies to the whole program, so a test that
 * changes it sets English back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shared/idioms.h"
#include "compress_encrypt/settings.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::StreamCapture;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// Feeds `text` to std::cin for its lifetime; input ends where the text ends.
struct StdinFeed {
    // `in` is declared before `old`, so the string stream already exists when its buffer is
    // swapped into std::cin. clear() drops any end-of-file or fail flags an earlier feed left, so
    // reading starts fresh.
    explicit StdinFeed(const std::string& text) : in(text), old(std::cin.rdbuf(in.rdbuf())) { std::cin.clear(); }
    ~StdinFeed() {
        // The original buffer goes back before the members are destroyed, so std::cin never points
        // at a dead stream.
        std::cin.rdbuf(old);
        std::cin.clear();
    }
    std::istringstream in;
    std::streambuf* old;
};

// Counts matches that don't overlap, because each search resumes after the end of the last match:
// "aaaa" holds "aa" twice.
std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// The first line conf_save writes; conf_load skips it like any line that starts with '#'.
const std::string kHeader = "# Brambleseal wizard last values\n";

}  // namespace

// Spaces, tabs, CR and LF go from the end, but only spaces and tabs from the front.
TEST(TrimCopy, TrailingWhiteSpaceThenLeadingBlanksAndTabs) {
    struct Case { std::string in, want; };
    const Case cases[] = {
        {"", ""},
        {"docs", "docs"},
        {" \tdocs/a.txt \r", "docs/a.txt"},
        {"a b\t\n\r ", "a b"},
        {"\t\t x y", "x y"},
        {" \t\r\n ", ""},
        {"\r\nx", "\r\nx"},      // only blanks and tabs go from the front
        {"\vx\f", "\vx\f"},      // other control characters stay at both ends
        {"x\r\r\n\n", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_copy(c.in), c.want) << testing::PrintToString(c.in);
}

// Parsing skips leading white space, takes one optional sign, then stops at the first non-digit. A
// value outside int gives nullopt instead of being clamped: "2147483648" is INT_MAX + 1.
TEST(MenuNumber, ReadsTheLeadingDecimalLikeTheCLibrary) {
    struct Case { std::string answer; std::optional<int> want; };
    const Case cases[] = {
        {"3", 3},        {"+3", 3},          {"03", 3},        {"3abc", 3},     {"3.9", 3},
        {"  3 ", 3},     {"\r\n\v\f\t7", 7}, {"-1", -1},       {"0", 0},        {"-0", 0},
        {"000000000000000000002", 2},        {"2147483647", INT_MAX},           {"-2147483648", INT_MIN},
        {"2147483648", std::nullopt},        {"-2147483649", std::nullopt},
        {"99999999999", std::nullopt},       {"123456789012345678901234567890", std::nullopt},
        {"", std::nullopt},   {"abc", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
        {"+-3", std::nullopt}, {"+ 3", std::nullopt}, {"x3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_menu_number(c.answer), c.want) << testing::PrintToString(c.answer);
}

// The brackets appear only for a non-empty default. An answer that trims to nothing yields the
// default exactly as given.
TEST(PromptLine, ShowsTheDefaultAndReturnsTheTrimmedAnswerOrTheDefault) {
    struct Case { std::string label, def, input, want, screen; };
    const Case cases[] = {
        {"File A", "", "x.txt\n", "x.txt", "File A: "},
        {"File A", "a.txt", "\n", "a.txt", "File A [a.txt]: "},
        {"Path", "d", " \tdocs/a.txt \r\n", "docs/a.txt", "Path [d]: "},
        {"Path", "d", "   \t\n", "d", "Path [d]: "},
        {"Path", " notes.txt ", "", " notes.txt ", "Path [ notes.txt ]: "},  // the default is not trimmed
        {"Path", "d", "no newline at the end", "no newline at the end", "Path [d]: "},
        {"Path", "", "", "", "Path: "},
    };
    for (const auto& c : cases) {
        StdinFeed feed(c.input);
        StreamCapture out;
        EXPECT_EQ(prompt_line_def_tab(c.label, c.def), c.want) << c.label << " / " << c.input;
        EXPECT_EQ(out.str(), c.screen);
    }
}

// Each prompt takes one line. The third and fourth find nothing left and fall back to their own
// defaults.
TEST(PromptLine, ReadsOneLineEachAndOnlyDefaultsOnceInputHasEnded) {
    StdinFeed feed("first\nsecond");
    StreamCapture out;
    EXPECT_EQ(prompt_line_def_tab("A", "x"), "first");
    EXPECT_EQ(prompt_line_def_tab("B", "x"), "second");
    EXPECT_EQ(prompt_line_def_tab("C", "x"), "x");
    EXPECT_EQ(prompt_line_def_tab("D", "y"), "y");
    EXPECT_EQ(out.str(), "A [x]: B [x]: C [x]: D [y]: ");
}

// Input has ended once a prompt found nothing at all left to read: an empty
// line and a last line without a newline were typed.
TEST(PromptLine, InputHasEndedOnlyWhenAPromptFoundNothingToRead) {
    struct Case { std::string input; bool after_one, after_two; };
    // With "\n\n" both prompts read an empty line, so input never ends. With "x" the first prompt
    // reads the unterminated line, and only the second finds nothing.
    const Case cases[] = {
        {"", true, true},        {"\n", false, true}, {"x", false, true},
        {"x\n", false, true},    {"   ", false, true}, {"\n\n", false, false},
    };
    for (const auto& c : cases) {
        StdinFeed feed(c.input);
        StreamCapture out;
        // A fresh feed clears the stream flags, so no earlier case's end of input is seen here.
        EXPECT_FALSE(input_has_ended()) << testing::PrintToString(c.input);
        prompt_line_def_tab("A", "x");
        EXPECT_EQ(input_has_ended(), c.after_one) << testing::PrintToString(c.input);
        prompt_line_def_tab("B", "x");
        EXPECT_EQ(input_has_ended(), c.after_two) << testing::PrintToString(c.input);
    }
}

TEST(PromptChoice, ShowsTheNumberedMenuOnce) {
    StdinFeed feed("");
    StreamCapture out;
    // With empty input the choice is the default.
    EXPECT_EQ(prompt_choice_def("Mode", {"one", "two", "three"}, 2), 2);
    EXPECT_EQ(out.str(), "\nMode\n  1) one\n  2) two\n  3) three\nSelect [2]: ");
}

TEST(PromptChoice, AsksAgainAfterEachInvalidAnswerWithoutTheMenu) {
    struct Case { std::string input; int want; std::size_t invalid; };
    const Case cases[] = {
        {"\n", 2, 0},
        {"  3 \n", 3, 0},
        {"+3\n", 3, 0},
        {"03\n", 3, 0},
        {"3abc\n", 3, 0},
        {"1\n3\n", 1, 0},
        {"0\n1\n", 1, 1},
        {"4\n-1\nabc\n99999999999\n\t\n", 2, 4},
        {"0\n", 2, 1},    // input ends after a wrong answer: the default, not a loop
        {"abc", 2, 1},
    };
    for (const auto& c : cases) {
        StdinFeed feed(c.input);
        StreamCapture out;
        EXPECT_EQ(prompt_choice_def("Mode", {"one", "two", "three"}, 2), c.want) << testing::PrintToString(c.input);
        EXPECT_EQ(count_of(out.str(), "Invalid.\n"), c.invalid) << testing::PrintToString(c.input);
        // Only the Select line is printed again after each invalid answer, so there is one more
        // prompt than there are invalid answers.
        EXPECT_EQ(count_of(out.str(), "Select [2]: "), c.invalid + 1) << testing::PrintToString(c.input);
        EXPECT_EQ(count_of(out.str(), "  1) one\n"), 1u);
    }
}

TEST(PromptChoice, TextsFollowTheLanguageCurrentWhenPrinted) {
    // The German texts show that both the prompt and the "Invalid." message follow the current
    // language.
    ASSERT_TRUE(set_lang_from_code("de"));
    std::string screen;
    {
        StdinFeed feed("9\n");
        StreamCapture out;
        EXPECT_EQ(prompt_choice_def("T", {"a"}, 1), 1);
        screen = out.str();
    }
    // English is set back so the tests after this one compare English texts.
    set_lang_from_code("en");
    EXPECT_EQ(screen, "\nT\n  1) a\nAuswaehlen [1]: Ungueltig.\nAuswaehlen [1]: ");
}

// A line is split at its first '='. Key and value keep every byte, CR included, and a later
// duplicate key replaces an earlier one. Only lines that begin with '#', lack '=' or have an empty
// key are skipped, so "  #..." is a key.
TEST(ConfLoad, KeepsKeyValueLinesByteForByteAndSkipsTheRest) {
    struct Case { std::string content; Settings want; };
    const Case cases[] = {
        {"", {}},
        {kHeader, {}},
        {kHeader + "last_in=a=b\n=x\nno equals sign\n#last_in=x\n\n", {{"last_in", "a=b"}}},
        {"last_in= notes.txt \n", {{"last_in", " notes.txt "}}},
        {"# Brambleseal wizard last values\r\nlast_in=docs\r\nlast_mode=encrypt\r\n",
         {{"last_in", "docs\r"}, {"last_mode", "encrypt\r"}}},
        {"k=1\nother=x\nk=2\n", {{"k", "2"}, {"other", "x"}}},
        {" k =v\nempty=\n", {{" k ", "v"}, {"empty", ""}}},
        {"  #not a comment=1\n", {{"  #not a comment", "1"}}},
        {"a=1\n# Brambleseal wizard last values\nb=2", {{"a", "1"}, {"b", "2"}}},  // last line without "\n"
        {"bytes=\xE3\xED\t\x01\n", {{"bytes", "\xE3\xED\t\x01"}}},
    };
    // One folder serves every case; each case overwrites conf.dat.
    TempDir dir;
    for (const auto& c : cases) {
        write_text(dir / "conf.dat", c.content);
        EXPECT_EQ(conf_load(dir / "conf.dat"), c.want) << testing::PrintToString(c.content);
    }
}

// A missing path, a folder and a FIFO all give an empty table, and no error is raised.
TEST(ConfLoad, MissingOrUnreadableFileIsAnEmptyTable) {
    TempDir dir;
    EXPECT_TRUE(conf_load(dir / "conf.dat").empty());
    fs::create_directory(dir / "folder.dat");
    EXPECT_TRUE(conf_load(dir / "folder.dat").empty());
    // A FIFO would keep the wizard waiting for a writer forever.
    ASSERT_EQ(::mkfifo((dir / "fifo.dat").c_str(), 0600), 0);
    EXPECT_TRUE(conf_load(dir / "fifo.dat").empty());
}

TEST(ConfSave, WritesTheHeaderThenEntriesSortedByKey) {
    TempDir dir;
    // The comment, the blank line and the first "old" do not survive loading. The saved file keeps
    // "old=2", the last value.
    write_text(dir / "conf.dat", kHeader + "# a comment\nold=1\nold=2\n\n");
    Settings table = conf_load(dir / "conf.dat");
    table["last_mode"] = "encrypt";
    table["last_in"] = " my docs ";
    table["zz_unknown"] = "a=b=c\r";
    table["a_first"] = "";
    conf_save(dir / "conf.dat", table);
    EXPECT_EQ(read_text(dir / "conf.dat"),
              kHeader + "a_first=\nlast_in= my docs \nlast_mode=encrypt\nold=2\nzz_unknown=a=b=c\r\n");
    // Reading back yields the same table, the CR in a value included, because loading keeps a CR
    // that sits before the newline.
    EXPECT_EQ(conf_load(dir / "conf.dat"), table);
}

TEST(ConfSave, AFileThatCannotBeWrittenIsSilentlyLeftAlone) {
    TempDir dir;
    fs::create_directory(dir / "conf.dat");
    StreamCapture out;
    StreamCapture err(std::cerr);
    // Neither a folder at the path nor a missing parent folder makes conf_save create anything or
    // print anything.
    conf_save(dir / "conf.dat", {{"k", "v"}});
    conf_save(dir / "missing" / "conf.dat", {{"k", "v"}});
    EXPECT_TRUE(fs::is_directory(dir / "conf.dat"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(out.str() + err.str(), "");
}
