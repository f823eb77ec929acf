/*
 * Tests how the one-word command line finds input files to suggest, and what it prints when there
 * are none. find_candidate_inputs_in_cwd scans the current folder: it keeps regular files, or
 * links that lead to them, under their own names, and drops some names and extensions. It orders
 * the rest newest first, with ties broken by name. Every file's time is set as an offset from one
 * fixed base, so the order does not depend on when the test runs. run_one_argument_suggestion
 * resolves its command word first and prints its texts in the current language.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "compress_encrypt/cli.h"
#include "shared/idioms.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::StreamCapture;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

// A day in the past, so offsets of a few hundred seconds never reach the present.
const fs::file_time_type kBase = fs::file_time_type::clock::now() - std::chrono::hours(24);

// A larger offset means a newer file.
void make_file(const fs::path& path, int age_seconds_after_base) {
    write_text(path, "x");
    fs::last_write_time(path, kBase + std::chrono::seconds(age_seconds_after_base));
}

// Keeps the order of the paths, so comparing names also checks the order.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(p.filename().string());
    return names;
}

// Each test scans a fresh folder of its own, made current.
using CandidateInputs = testing_support::InTempDir;
using OneArgumentSuggestion = testing_support::InTempDir;

}  // namespace

TEST_F(CandidateInputs, NewestFirstRegularFilesOnly) {
    TempDir elsewhere;
    make_file(dir / "a.txt", 0);
    make_file(dir / "b.txt", 20);
    make_file(dir / "c.txt", 10);
    make_file(dir / "same2.txt", 5);
    make_file(dir / "same1.txt", 5);  // equal times: by name
    fs::create_directory(dir / "newdir");
    fs::last_write_time(dir / "newdir", kBase + std::chrono::seconds(100));
    // A link counts under its own name, with the time of the file it leads to.
    make_file(elsewhere / "target.bin", 30);
    fs::create_symlink(elsewhere / "target.bin", dir / "zlink");
    fs::create_symlink(dir / "newdir", dir / "folder_link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    const std::vector<fs::path> found = find_candidate_inputs_in_cwd();
    // zlink comes first with the time of its target (30), then b (20) and c (10), then the tie at
    // 5 by name, then a (0). The folder, the link to it and the dangling link are left out, even
    // though the folder is the newest.
    const std::vector<std::string> expected = {"zlink", "b.txt", "c.txt", "same1.txt", "same2.txt", "a.txt"};
    EXPECT_EQ(names_of(found), expected);
    // Each result is a full path inside the canonical current folder.
    for (const auto& p : found) EXPECT_EQ(p.parent_path(), fs::canonical(dir.path())) << p;

    // Touching the oldest makes it the first.
    fs::last_write_time(dir / "a.txt", kBase + std::chrono::seconds(500));
    EXPECT_EQ(names_of(find_candidate_inputs_in_cwd()).front(), "a.txt");
}

// The names "ok" and "debug_log.txt" are dropped in any case, and so are the listed extensions,
// judged by the last extension only. ".log" has no extension in std::filesystem terms, so it is
// kept.
TEST_F(CandidateInputs, ExcludedNamesAndExtensionsInAnyCase) {
    const std::set<std::string> excluded = {"OK", "ok", "Debug_Log.txt", "DEBUG_LOG.TXT", "x.exe", "x.DLL",
                                            "y.Pdb", "z.lib", "q.EXP", "r.bat", "s.log", "archive.tar.LOG"};
    const std::set<std::string> kept = {"notes.log.txt", ".log", "OK.txt", "ok2", "debug_log.txt.bak",
                                        "trailing.", "exe", "x.exe2", "conf.dat"};
    int age = 0;
    for (const auto& name : excluded) make_file(dir / name, ++age);
    for (const auto& name : kept) make_file(dir / name, ++age);

    const std::vector<std::string> names = names_of(find_candidate_inputs_in_cwd());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kept);
    // The set comparison would hide a name listed twice; comparing the sizes catches that.
    EXPECT_EQ(names.size(), kept.size());
}

// A link loop is an entry whose kind can't be told: the scan stops there and
// keeps the candidates listed before it, in listing order, unsorted.
TEST_F(CandidateInputs, LinkLoopEndsTheScanQuietly) {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "build.log"}) make_file(dir / name, 0);
    fs::create_directory(dir / "sub");
    // The relative target "loop" resolves to the link itself.
    fs::create_symlink("loop", dir / "loop");
    // Later in the listing means newer, so a sort would turn the order round.
    std::vector<std::string> expected;
    int age = 0;
    // The expected list follows the actual listing order, which the platform decides, up to the
    // loop. Each kept entry is given an increasing time along the way.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name == "loop") break;
        if (name == "sub" || name == "build.log") continue;
        fs::last_write_time(entry.path(), kBase + std::chrono::seconds(++age));
        expected.push_back(name);
    }
    StreamCapture out;
    StreamCapture err(std::cerr);
    EXPECT_EQ(names_of(find_candidate_inputs_in_cwd()), expected);
    EXPECT_EQ(out.str() + err.str(), "");
}

TEST_F(OneArgumentSuggestion, NoCandidateShowsTheGenericExample) {
    struct Case {
        const char* word;
        std::optional<std::string> language;
        const char* intro;
        const char* example;
    };
    const Case cases[] = {
        {"enc", std::nullopt,
         "No obvious input files were found in the current directory.\n\nExample usage:\n",
         "  Brambleseal encrypt <input> <output>\n"},
        {"decrypt", std::string("PT"),
         "Nenhum arquivo de entrada obvio foi encontrado neste diretorio.\n\nExemplo de uso:\n",
         "  Brambleseal pt decrypt <input> <output>\n"},
        {"check", std::string("De"),
         "Keine offensichtlichen Eingabedateien im aktuellen Verzeichnis gefunden.\n\nBeispielverwendung:\n",
         "  Brambleseal de --verify <input> <output>\n"},
    };
    make_file(dir / "build.LOG", 0);  // only excluded files and a folder
    fs::create_directory(dir / "sub");
    for (const auto& c : cases) {
        set_lang_from_code(c.language.value_or("en"));
        StreamCapture out;
        StreamCapture err(std::cerr);
        // Both "enc" and "check" resolve to a command. The language code appears lowercased in the
        // example, and there is none when no language was given.
        EXPECT_EQ(run_one_argument_suggestion(c.word, c.language), 0) << c.word;
        EXPECT_EQ(out.str(), std::string(c.intro) + c.example);
        EXPECT_EQ(err.str(), "");
    }
    // English is set back for the tests that follow.
    set_lang_from_code("en");
}

TEST_F(OneArgumentSuggestion, UnresolvableWordScansNothing) {
    make_file(dir / "a.txt", 0);
    for (const char* word : {"zzzz", ""}) {
        StreamCapture out;
        StreamCapture err(std::cerr);
        // An unknown or empty word prints its English error on standard error, returns 1, and
        // leaves the current folder unscanned.
        EXPECT_EQ(run_one_argument_suggestion(word, std::nullopt), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "Invalid command. Try: Brambleseal --help\n");
    }
}
