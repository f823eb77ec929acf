/*
 * Checks the edit distance used for guessing and the correction of a mistyped path to the nearest
 * regular file in its folder. levenshtein counts insertions, deletions and substitutions, folding
 * only ASCII letter case. smart_fix_existing_path lists the folder the typed path names, takes the
 * closest regular file or link to one within a small distance, prints one [SMART] notice and
 * returns the corrected path. In every other case it returns the input unchanged and prints
 * nothing. Path tests run in a fresh temporary folder that relative paths resolve against.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shared/fuzzy.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::StreamCapture;
using testing_support::write_text;

TEST(Levenshtein, Distances) {
    struct Case { const char* a; const char* b; int want; };
    const Case cases[] = {
        {"encrpyt", "encrypt", 2},  // a swap costs two: there is no transposition step
        {"ENCRYPT", "encrypt", 0},  {"", "enc", 3},       {"enc", "", 3},    {"", "", 0},
        {"vrify", "verify", 1},     {"ext", "extract", 4}, {"decrypt", "encrypt", 2},
        {"kitten", "sitting", 3},   {"abc", "abc", 0},     {"a", "b", 1},
        {"\xC3\xA9", "\xC3\x89", 1},  // bytes from 128 up are never folded
        {"\xE9", "\xC9", 1},
    };
    // Each pair is checked in both orders, so the distance must come out the same whichever side
    // is typed.
    for (const auto& c : cases) {
        EXPECT_EQ(levenshtein(c.a, c.b), c.want) << c.a << " / " << c.b;
        EXPECT_EQ(levenshtein(c.b, c.a), c.want) << c.b << " / " << c.a;
    }
}

class PathCorrection : public testing_support::InTempDir {
protected:
    // The exact notice expected on standard output for a correction, ending in a single newline.
    std::string notice(const std::string& typed, const std::string& chosen) {
        return "[SMART] corrected path '" + typed + "' -> '" + chosen + "'\n";
    }
};

TEST_F(PathCorrection, BareNameBecomesTheAbsolutePathOfTheNearestFile) {
    write_text(dir / "report.txt", "r");
    write_text(dir / "other.bin", "o");
    const std::string chosen = (dir / "report.txt").string();
    // "reprot.txt" is two edits away, "REPORT.TXT" is zero once case is folded but is not the file
    // as typed, and "repot.txt" is one insertion away; all three must give the same absolute path.
    for (const char* typed : {"reprot.txt", "REPORT.TXT", "repot.txt"}) {
        StreamCapture out;
        EXPECT_EQ(smart_fix_existing_path(typed), chosen) << typed;
        EXPECT_EQ(out.str(), notice(typed, chosen)) << typed;
    }
}

TEST_F(PathCorrection, RelativeFolderStaysRelative) {
    fs::create_directory(dir / "docs");
    write_text(dir / "docs" / "report.txt", "r");
    StreamCapture out;
    // Only the last component is corrected; the folder part is kept as typed, so a relative input
    // gives a relative result.
    EXPECT_EQ(smart_fix_existing_path("docs/reprot.txt"), "docs/report.txt");
    EXPECT_EQ(out.str(), notice("docs/reprot.txt", "docs/report.txt"));
}

TEST_F(PathCorrection, HiddenFilesAndLinksToFilesCount) {
    write_text(dir / ".report.txt", "r");
    {
        StreamCapture out;
        // ".report.txt" is one insertion from "report.txt", so a leading dot does not hide a file
        // from the search.
        EXPECT_EQ(smart_fix_existing_path("report.txt"), (dir / ".report.txt").string());
    }
    fs::create_directory(dir / "links");
    write_text(dir / "target.txt", "t");
    fs::create_symlink(dir / "target.txt", dir / "links" / "notes.txt");
    // A dangling link is passed over, not taken for an error that ends the search.
    fs::create_symlink(dir / "nowhere", dir / "links" / "note.tx");
    StreamCapture out;
    // "note.txt" is one edit from both "notes.txt" and the dangling "note.tx"; only the link to a
    // real file is accepted.
    EXPECT_EQ(smart_fix_existing_path("links/note.txt"), "links/notes.txt");
}

TEST_F(PathCorrection, UnchangedAndSilent) {
    write_text(dir / "abcdefgh.txt", "x");
    fs::create_directory(dir / "report");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "report", dir / "reportlink");
    fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
    // "abcdxxxx.txt" is four substitutions from "abcdefgh.txt", which is already too far for a
    // correction.
    const std::string cases[] = {
        "",                 // empty
        "abcdefgh.txt",     // an existing file
        "folder",           // an existing folder
        "reprt",            // only folders (and a link to one) are near
        "abcdxxxx.txt",     // nearest file at distance 4
        "dangling.tx",      // a dangling link is no regular file
        "missing/reprot.txt",  // the folder does not exist
        "abcdefgh.txt/x",   // the "folder" is a file
    };
    for (const auto& typed : cases) {
        StreamCapture out;
        EXPECT_EQ(smart_fix_existing_path(typed), typed) << typed;
        EXPECT_EQ(out.str(), "") << typed;
    }
}

// Root ignores folder permissions, so the search must run as an unprivileged user to meet a folder
// it cannot list.
TEST_F(PathCorrection, UnreadableFolderGivesTheInputBack) {
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    fs::create_directory(dir / "locked");
    write_text(dir / "locked" / "report.txt", "r");
    testing_support::hand_over_to_unprivileged_user(dir.path());
    // Write and search without read: the file inside can be reached by name but the folder cannot
    // be listed, so no candidate can be found.
    fs::permissions(dir / "locked", fs::perms::owner_write | fs::perms::owner_exec);
    const std::string typed = (dir / "locked" / "reprot.txt").string();
    const auto fixed = testing_support::run_unprivileged([&] { return smart_fix_existing_path(typed); });
    EXPECT_EQ(fixed.value, typed);
    EXPECT_EQ(fixed.out, "");
}

// "ab1" and "ab2" are both one substitution from "ab3"; the winner is whichever the folder listing
// yields first, not the one that sorts first.
TEST_F(PathCorrection, TieGoesToTheFirstListed) {
    write_text(dir / "ab1", "1");
    write_text(dir / "ab2", "2");
    std::string first;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        first = entry.path().string();
        break;
    }
    StreamCapture out;
    EXPECT_EQ(smart_fix_existing_path((dir / "ab3").string()), first);
}
