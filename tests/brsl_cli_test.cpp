// End-to-end runs of the installed program, started from another folder: it
// works in its own folder, so every path below is relative to `home`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::mask_clock;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

const std::string kSite = "https://example.org/ostrevane\n\n";
const std::string kBannerEn = "Brambleseal - Compression + AES256 Lock (SMART CLI)\n" + kSite;
const std::string kBannerPt = "Brambleseal - Compressao + AES256 Lock (SMART CLI)\n" + kSite;
const std::string kBannerFr = "Brambleseal - Compression + AES256 Lock (SMART CLI)\n" + kSite;
const std::string kBannerDe = "Brambleseal - Kompression + AES256 Lock (SMART CLI)\n" + kSite;

const std::string kUsageLines =
    "  Brambleseal [lang] encrypt <input> <output>\n  Brambleseal [lang] decrypt <input> <output>\n"
    "  Brambleseal [lang] --verify <input> <output>\n  Brambleseal [lang] --help\n  Brambleseal [lang] --version\n";
const std::string kHelpEn =
    "Usage:\n" + kUsageLines + "\n" +
    "SMART features:\n  - Fuzzy command correction (encrpyt -> encrypt, vrify -> --verify, etc.)\n"
    "  - Command detection even if placed at the end (input output encrypt)\n"
    "  - Fuzzy input filename correction within current directory\n"
    "  - Automatic swap of input/output when obviously inverted\n\n";
const std::string kHelpDe =
    "Verwendung:\n" + kUsageLines + "\n" +
    "SMART-Funktionen:\n  - Unscharfe Befehlskorrektur (encrpyt -> encrypt, vrify -> --verify, etc.)\n"
    "  - Befehls-Erkennung auch am Ende (input output encrypt)\n"
    "  - Unscharfe Dateinamenkorrektur im aktuellen Verzeichnis\n"
    "  - Automatischer Tausch von input/output, wenn vertauscht\n\n";
const std::string kHelpFr =
    "Utilisation :\n" + kUsageLines + "\n" +
    "Fonctionnalites SMART :\n  - Correction floue des commandes (encrpyt -> encrypt, vrify -> --verify, etc.)\n"
    "  - Detection de la commande meme si elle est a la fin (input output encrypt)\n"
    "  - Correction floue du nom de fichier dans le repertoire courant\n"
    "  - Echange automatique de input/output lorsque c'est inverse\n\n";

const std::string kInvalid = "Invalid command. Try: Brambleseal --help\n";
const std::string kExtra = "[SMART] extra arguments detected; using the first three after program name.\n";

const std::string kDigestAlpha = "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8";
const std::string kDigestBeta = "f44e64e75f3948e9f73f8dfa94721c4ce8cbb4f265c4790c702b2d41cfbf2753";
const std::string kDigestReport = "92455f427ad655c4a7d21709eb2d121d5567e30736c2614e6dcab1af884c8252";
const std::string kDigestEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string reorder_notice(int position, const std::string& token) {
    return "[SMART] detected command token at position " + std::to_string(position) + " ('" + token +
           "'). Reordering arguments automatically.\n";
}
std::string command_notice(const std::string& word, const std::string& command) {
    return "[SMART] corrected command '" + word + "' -> '" + command + "'\n";
}
const std::string kSwapNotice = "[SMART] input not found, but output exists. Swapping input/output.\n";

// Log lines as they stand after mask_clock.
std::string info_line(const std::string& message) { return "[..:..:..] \033[36m[INFO] " + message + "\033[0m\n"; }
std::string ok_line(const std::string& message) { return "[..:..:..] \033[32m[OK]   " + message + "\033[0m\n"; }
std::string error_line(const std::string& message) { return "[..:..:..] \033[31m[ERRO] " + message + "\033[0m\n"; }
const std::string kPassed = ok_line("TEST PASSED :: Files identical and integrity verified.");
const std::string kFailed = error_line("TEST FAILED :: Content differs.");

std::string verify_lines(const std::string& a, const std::string& b) { return "Orig: " + a + "\nRest: " + b + "\n"; }
std::string cannot_open(const std::string& path, const std::string& reason = "No such file or directory") {
    return "[ERR] cannot open '" + path + "': " + reason + "\n" +
           std::string("[ERRO] SHA256: n\xE3o foi poss\xEDvel abrir ") + path + "\n";
}

std::string suggestion_en(const std::string& command, const std::string& name, const std::string& output) {
    return "SMART suggestion:\n  Detected command: " + command +
           "\n  Detected candidate input file in this folder: " + name + "\n  Example command:\n\n  Brambleseal " +
           command + " " + name + " " + output + "\n\nRun with --help for full usage.\n";
}

class BramblesealCli : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = testing_support::install_program(BRAMBLESEAL_BIN, home_.path());
        // Older than anything a test makes, so the suggestion sees the test's files first.
        fs::last_write_time(program_, fs::file_time_type::clock::now() - std::chrono::hours(48));
    }

    RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  bool merge = false, bool unprivileged = false) {
        testing_support::RunOptions options;
        options.cwd = elsewhere_.path();
        options.env = env;
        options.merge_stderr = merge;
        options.unprivileged = unprivileged;
        RunResult result = testing_support::run_program(program_, args, options);
        result.out = mask_clock(result.out);
        return result;
    }

    fs::path home(const std::string& name) const { return home_.path() / name; }
    // What the program's folder holds besides the program itself, whose
    // megabytes would only drown a failure's report.
    std::map<std::string, std::string> files_in_home() const {
        auto tree = testing_support::tree_of(home_.path());
        tree.erase(program_.filename().string());
        return tree;
    }
    // The folder as the program sees it once it has made it current.
    std::string real_home() const { return fs::canonical(home_.path()).string(); }

    void make_file(const std::string& name, const std::string& text, int seconds_ago = 3600) {
        write_text(home(name), text);
        fs::last_write_time(home(name), fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
    }

    TempDir home_, elsewhere_;
    fs::path program_;
};

struct Transcript {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
    std::string err;
    int status;
    bool merge = false;
};

void expect_transcript(const Transcript& t, const RunResult& r) {
    std::string label;
    for (const auto& a : t.args) label += "'" + a + "' ";
    EXPECT_EQ(r.out, t.out) << label;
    EXPECT_EQ(r.err, t.err) << label;
    EXPECT_EQ(r.status, t.status) << label;
}

}  // namespace

TEST_F(BramblesealCli, StartUpAndDispatch) {
    const std::map<std::string, std::string> german_env = {{"LANG", "de_DE.UTF-8"}};
    const std::string help_suggestion = suggestion_en("encrypt", "Brambleseal", "Brambleseal.lock");
    const Transcript cases[] = {
        {{"de", "--help"}, {}, kBannerDe + kHelpDe, "", 0},
        {{"EN", "--version"}, german_env, kBannerEn + "Brambleseal v1.3.0\n", "", 0},  // no environment asked
        {{"-v", "encrypt"}, {}, kBannerEn + "Brambleseal v1.3.0\n", "", 0},
        {{"--help"}, {{"LANG", "fr_FR.UTF-8"}},
         "[SMART] auto-detected language from environment: fr\n" + kBannerFr + kHelpFr, "", 0},
        {{"--help", "x", "y", "z"}, {}, kBannerEn + kHelpEn, "", 0},
        {{"-h"}, {}, kBannerEn + kHelpEn, "", 0},
        {{"x", "y"}, {}, kBannerEn, kInvalid, 1},
        {{"x", "--help"}, {}, kBannerEn, kInvalid, 1},
        {{"en", "a", "b"}, german_env, kBannerEn, kInvalid, 1},
        {{"", "x"}, {}, kBannerEn, kInvalid, 1},
        {{""}, {}, kBannerEn, kInvalid, 1},
        {{"zzzz"}, {}, kBannerEn, kInvalid, 1},
        // -H, --Help and "help" are no keywords: a lone word goes to the suggestion.
        {{"--Help"}, {}, kBannerEn + command_notice("--Help", "encrypt") + help_suggestion, "", 0},
        {{"dec"}, {}, kBannerEn + suggestion_en("decrypt", "Brambleseal", "Brambleseal.dec"), "", 0},
        // Nothing near a command: the lowest score is still the command token.
        {{"zzzzzzzz", "qqqqqqqq", "wwwwwwwww"}, {}, kBannerEn, kInvalid, 1},
        {{"wwwwwwwww", "zzzzzzzz", "qqqqqqqq"}, {}, kBannerEn + reorder_notice(2, "zzzzzzzz") + kInvalid, "", 1,
         true},
        {{"", "", ""}, {}, kBannerEn, kInvalid, 1},
    };
    for (const auto& t : cases) expect_transcript(t, run(t.args, t.env, t.merge));
}

TEST_F(BramblesealCli, ExtraArgumentsUseTheFirstThree) {
    // pt is consumed; en is then an ordinary word, and encrypt (score 0) beats it.
    expect_transcript({{"pt", "en", "encrypt", "a", "b"},
                       {},
                       kBannerPt + kExtra + reorder_notice(2, "encrypt") + error_line("[ERR] input not found: a"),
                       "",
                       1},
                      run({"pt", "en", "encrypt", "a", "b"}));
    make_file("alpha.txt", "alpha");
    expect_transcript({{}, {}, kBannerEn + kExtra + verify_lines(kDigestAlpha, kDigestAlpha) + kPassed, "", 0},
                      run({"--verify", "alpha.txt", "alpha.txt", "ignored", "also ignored"}));
    // Exactly three: no notice.
    expect_transcript({{}, {}, kBannerEn + verify_lines(kDigestAlpha, kDigestAlpha) + kPassed, "", 0},
                      run({"--verify", "alpha.txt", "alpha.txt"}));
}

TEST_F(BramblesealCli, CommandFoundInAnyPositionAndCorrected) {
    make_file("a.txt", "alpha");
    make_file("b.txt", "beta");
    const std::string ab = verify_lines(kDigestAlpha, kDigestBeta) + kFailed;
    const std::string ba = verify_lines(kDigestBeta, kDigestAlpha) + kFailed;
    const Transcript cases[] = {
        {{"--verify", "a.txt", "b.txt"}, {}, kBannerEn + ab, "", 1},
        {{"a.txt", "--verify", "b.txt"}, {}, kBannerEn + reorder_notice(2, "--verify") + ba, "", 1},
        {{"a.txt", "b.txt", "--verify"}, {}, kBannerEn + reorder_notice(3, "--verify") + ab, "", 1},
        {{"vrify", "a.txt", "b.txt"}, {}, kBannerEn + command_notice("vrify", "--verify") + ab, "", 1},
        {{"a.txt", "vrify", "b.txt"},
         {},
         kBannerEn + reorder_notice(2, "vrify") + command_notice("vrify", "--verify") + ba,
         "",
         1},
        {{"a.txt", "b.txt", "vrify"},
         {},
         kBannerEn + reorder_notice(3, "vrify") + command_notice("vrify", "--verify") + ab,
         "",
         1},
        {{"a.txt", "b.txt", "---test"}, {}, kBannerEn + reorder_notice(3, "---test") + ab, "", 1},
        {{"VERIFY", "a.txt", "b.txt"}, {}, kBannerEn + command_notice("VERIFY", "--verify") + ab, "", 1},
    };
    for (const auto& t : cases) expect_transcript(t, run(t.args));
}

TEST_F(BramblesealCli, VerifyOutcomes) {
    make_file("a.txt", "alpha");
    make_file("copy.txt", "alpha");
    make_file("b.txt", "beta");
    make_file("empty.bin", "");
    fs::create_directory(home("dir1"));
    fs::create_directory(home("dir2"));
    const Transcript cases[] = {
        {{"--verify", "a.txt", "copy.txt"}, {}, kBannerEn + verify_lines(kDigestAlpha, kDigestAlpha) + kPassed, "", 0},
        {{"--verify", "a.txt", "a.txt"}, {}, kBannerEn + verify_lines(kDigestAlpha, kDigestAlpha) + kPassed, "", 0},
        {{"--verify", "empty.bin", "empty.bin"}, {}, kBannerEn + verify_lines(kDigestEmpty, kDigestEmpty) + kPassed, "", 0},
        {{"--verify", "a.txt", "b.txt"}, {}, kBannerEn + verify_lines(kDigestAlpha, kDigestBeta) + kFailed, "", 1},
        {{"--verify", "a.txt", "missing-file.bin"},
         {},
         kBannerEn + verify_lines(kDigestAlpha, "") + kFailed,
         cannot_open("missing-file.bin"),
         1},
        {{"--verify", "missing-one.bin", "missing-two.bin"},
         {},
         kBannerEn + verify_lines("", "") + kFailed,
         cannot_open("missing-one.bin") + cannot_open("missing-two.bin"),
         1},
        // Folders read as nothing at all, never as two equal empty files.
        {{"--verify", "dir1", "dir2"},
         {},
         kBannerEn + verify_lines("", "") + kFailed,
         cannot_open("dir1", "Is a directory") + cannot_open("dir2", "Is a directory"),
         1},
        {{"--verify", "dir1", "empty.bin"},
         {},
         kBannerEn + verify_lines("", kDigestEmpty) + kFailed,
         cannot_open("dir1", "Is a directory"),
         1},
    };
    for (const auto& t : cases) expect_transcript(t, run(t.args));

    // The failure line comes before the labels when both streams share one pipe.
    expect_transcript({{},
                       {},
                       kBannerEn + cannot_open("dir1", "Is a directory") + verify_lines("", kDigestAlpha) + kFailed,
                       "",
                       1},
                      run({"--verify", "dir1", "a.txt"}, {}, true));
}

// A file its user may not read is no file to compare, as a missing one. Root
// reads it all the same, so the run is an ordinary user's.
TEST_F(BramblesealCli, VerifyOfAFileTheUserCannotRead) {
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    make_file("a.txt", "alpha");
    make_file("locked.txt", "alpha");
    testing_support::hand_over_to_unprivileged_user(home_.path());
    testing_support::hand_over_to_unprivileged_user(elsewhere_.path());
    fs::permissions(home("locked.txt"), fs::perms::none);
    expect_transcript({{"--verify", "a.txt", "locked.txt"},
                       {},
                       kBannerEn + verify_lines(kDigestAlpha, "") + kFailed,
                       cannot_open("locked.txt", "Permission denied"),
                       1},
                      run({"--verify", "a.txt", "locked.txt"}, {}, false, true));
    EXPECT_EQ(testing_support::names_in(home_.path()), (std::set<std::string>{"Brambleseal", "a.txt", "locked.txt"}));
}

TEST_F(BramblesealCli, InputPathCorrection) {
    make_file("report.txt", "report body\n");
    fs::create_directory(home("docs"));
    write_text(home("docs") / "report.txt", "report body\n");
    fs::create_symlink("nowhere", home("dangling.txt"));  // skipped, and no reason to give up the search
    // A backup beside the photo: a missing output must not pass as this file.
    make_file("photo.jpg", "alpha");
    make_file("photo.jpg.bak", "alpha");
    const std::string absolute = real_home() + "/report.txt";
    // A correction that makes both names one file compares nothing: a missing
    // file must never pass as identical to the one it was corrected to.
    const std::string one_file = verify_lines(kDigestReport, kDigestReport) + kFailed;
    const std::string one_file_line =
        "[ERR] after correction '" + absolute + "' and 'report.txt' are one file: a file compared with itself "
        "proves nothing\n";
    const Transcript cases[] = {
        {{"--verify", "reprot.txt", "report.txt"},
         {},
         kBannerEn + "[SMART] corrected path 'reprot.txt' -> '" + absolute + "'\n" + one_file,
         one_file_line,
         1},
        {{"--verify", "REPORT.TXT", "report.txt"},
         {},
         kBannerEn + "[SMART] corrected path 'REPORT.TXT' -> '" + absolute + "'\n" + one_file,
         one_file_line,
         1},
        // Both paths of --verify are corrected, input first. Two files alike
        // still fail: neither is a file that was named.
        {{"--verify", "docs/reprot.txt", "repot.txt"},
         {},
         kBannerEn + "[SMART] corrected path 'docs/reprot.txt' -> 'docs/report.txt'\n" +
             "[SMART] corrected path 'repot.txt' -> '" + absolute + "'\n" + one_file,
         "[ERR] 'docs/reprot.txt' was corrected to 'docs/report.txt' and 'repot.txt' was corrected to '" + absolute +
             "': a comparison with a file that was not named proves nothing\n",
         1},
        {{"--verify", "photo.jpg", "photo.jpg.out"},
         {},
         kBannerEn + "[SMART] corrected path 'photo.jpg.out' -> '" + real_home() + "/photo.jpg.bak'\n" +
             verify_lines(kDigestAlpha, kDigestAlpha) + kFailed,
         "[ERR] 'photo.jpg.out' was corrected to '" + real_home() +
             "/photo.jpg.bak': a comparison with a file that was not named proves nothing\n",
         1},
    };
    for (const auto& t : cases) expect_transcript(t, run(t.args));
}

TEST_F(BramblesealCli, PathsThatCannotBeExaminedEndTheRun) {
    fs::create_symlink("loop", home("loop"));
    const std::string long_name(300, 'a');
    const Transcript cases[] = {
        {{"encrypt", "loop", "out.lock"},
         {},
         kBannerEn,
         "[ERR] cannot examine path 'loop': Too many levels of symbolic links\n",
         1},
        {{"decrypt", long_name, "restored"},
         {},
         kBannerEn,
         "[ERR] cannot examine path '" + long_name + "': File name too long\n",
         1},
        {{"encrypt", "missing-input.bin", "loop"},
         {},
         kBannerEn,
         "[ERR] cannot examine path 'loop': Too many levels of symbolic links\n",
         1},
    };
    for (const auto& t : cases) expect_transcript(t, run(t.args));
    EXPECT_FALSE(fs::exists(home("out.lock.keys")));
}

TEST_F(BramblesealCli, OneArgumentSuggestion) {
    make_file("older.txt", "x", 7200);
    make_file("photo.jpg.lock", "x", 3600);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"vrify"},
         command_notice("vrify", "--verify") + suggestion_en("--verify", "photo.jpg.lock", "photo.jpg.lock.lock")},
        {{"dec"}, suggestion_en("decrypt", "photo.jpg.lock", "photo.jpg.lock.dec")},
        {{"uncrypt"}, suggestion_en("decrypt", "photo.jpg.lock", "photo.jpg.lock.dec")},
        {{"encrypt"}, suggestion_en("encrypt", "photo.jpg.lock", "photo.jpg.lock.lock")},
        {{"check"}, suggestion_en("--verify", "photo.jpg.lock", "photo.jpg.lock.lock")},
        {{"EN", "enc"}, "SMART suggestion:\n  Detected command: encrypt\n"
                        "  Detected candidate input file in this folder: photo.jpg.lock\n  Example command:\n\n"
                        "  Brambleseal en encrypt photo.jpg.lock photo.jpg.lock.lock\n\nRun with --help for full usage.\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.out, kBannerEn + c.out) << c.args.back();
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }

    // The language argument, folded, stands between the program name and the command.
    const RunResult pt = run({"PT", "enc"});
    EXPECT_EQ(pt.out, kBannerPt +
                          "Sugestao SMART:\n  Comando detectado: encrypt\n"
                          "  Arquivo de entrada candidato neste diretorio: photo.jpg.lock\n"
                          "  Exemplo de comando:\n\n"
                          "  Brambleseal pt encrypt photo.jpg.lock photo.jpg.lock.lock\n\n"
                          "Use --help para ver o uso completo.\n");
    EXPECT_EQ(pt.status, 0);

    // Touching the older file makes it the suggestion.
    fs::last_write_time(home("older.txt"), fs::file_time_type::clock::now());
    EXPECT_EQ(run({"enc"}).out, kBannerEn + suggestion_en("encrypt", "older.txt", "older.txt.lock"));
}

TEST_F(BramblesealCli, SuggestionSkipsExcludedNamesFoldersAndDanglingLinks) {
    make_file("plain.txt", "x", 7200);
    int age = 3600;
    for (const char* name : {"OK", "ok", "Debug_Log.txt", "tool.EXE", "x.Dll", "run.log", "build.tar.LOG", "b.bat"})
        make_file(name, "x", age -= 60);
    fs::create_directory(home("newest-folder"));
    fs::create_symlink("nowhere", home("dangling"));
    EXPECT_EQ(run({"enc"}).out, kBannerEn + suggestion_en("encrypt", "plain.txt", "plain.txt.lock"));

    // Lookalikes of the excluded names are fine.
    make_file("notes.log.txt", "x", 60);
    EXPECT_EQ(run({"enc"}).out, kBannerEn + suggestion_en("encrypt", "notes.log.txt", "notes.log.txt.lock"));
    make_file(".log", "x", 30);
    EXPECT_EQ(run({"enc"}).out, kBannerEn + suggestion_en("encrypt", ".log", ".log.lock"));
}

// The example line is meant to be pasted into a shell: each name must come
// back exactly, and no name may run anything. Plain names print as they are.
TEST_F(BramblesealCli, SuggestedCommandPastesBackExactly) {
    struct Case {
        std::string name;
        std::string words;  // the example line after "Brambleseal encrypt "
    };
    const Case cases[] = {
        {"plain_Name-1.0,v+2:x@y%z=w.txt", "plain_Name-1.0,v+2:x@y%z=w.txt plain_Name-1.0,v+2:x@y%z=w.txt.lock"},
        {"caf\xC3\xA9-\xD0\x96-\xE6\x97\xA5",  // é, Ж, 日
         "caf\xC3\xA9-\xD0\x96-\xE6\x97\xA5 caf\xC3\xA9-\xD0\x96-\xE6\x97\xA5.lock"},
        {"my notes.txt", "'my notes.txt' 'my notes.txt.lock'"},
        {"y$(touch PWNED)", "'y$(touch PWNED)' 'y$(touch PWNED).lock'"},
        {"it's `x` \"q\" \\ ~ *", "'it'\\''s `x` \"q\" \\ ~ *' 'it'\\''s `x` \"q\" \\ ~ *.lock'"},
        {"#x!&;|<>()[]{}?", "'#x!&;|<>()[]{}?' '#x!&;|<>()[]{}?.lock'"},
        {"new\nline\t$(touch PWNED)", "$'new\\x0aline\\x09$(touch PWNED)' $'new\\x0aline\\x09$(touch PWNED).lock'"},
        {"q'\\\x01\x7f\xC3\xA9", "$'q\\'\\\\\\x01\\x7f\xC3\xA9' $'q\\'\\\\\\x01\\x7f\xC3\xA9.lock'"},
        {"csi\xC2\x9B" "31m", "$'csi\\xc2\\x9b31m' $'csi\\xc2\\x9b31m.lock'"},  // a C1 control in UTF-8
        // Bytes that are not UTF-8: 9B is an 8-bit terminal's CSI; a character cut short.
        {"caf\xC3\xA9-\xFF\x9B" "31m", "$'caf\xC3\xA9-\\xff\\x9b31m' $'caf\xC3\xA9-\\xff\\x9b31m.lock'"},
        {"\xE6\x97\xA5\xE6\x9C", "$'\xE6\x97\xA5\\xe6\\x9c' $'\xE6\x97\xA5\\xe6\\x9c.lock'"},
        {"it's\xE2\x80\xAE" "fdp.sh",  // U+202E shows "it'shs.pdf"
         "$'it\\'s\\xe2\\x80\\xaefdp.sh' $'it\\'s\\xe2\\x80\\xaefdp.sh.lock'"},
    };
    int age = 600;
    for (const auto& c : cases) {
        make_file(c.name, "x", age -= 10);  // each one the newest in turn
        const RunResult r = run({"enc"});
        EXPECT_EQ(r.status, 0);
        const std::string line = "\n  Brambleseal encrypt " + c.words + "\n\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << testing::PrintToString(r.out);
        EXPECT_EQ(std::count_if(c.words.begin(), c.words.end(),
                                [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }),
                  0);

        testing_support::RunOptions in_home;
        in_home.cwd = home_.path();
        const RunResult pasted = testing_support::run_program("/bin/bash", {"-c", "printf '%s\\n' " + c.words}, in_home);
        EXPECT_EQ(pasted.out, c.name + "\n" + c.name + ".lock\n") << testing::PrintToString(c.name);
        EXPECT_EQ(pasted.err, "");
        EXPECT_FALSE(fs::exists(home("PWNED")));
    }
}

// A name may hold bytes a terminal acts on. Printed raw, the first one would
// add a whole made-up example ending in "rm -rf -- ~" and then hide the real
// one; in an 8-bit terminal the lone 9B of the second hides it the same way;
// the bidirectional override in the third turns its text round, so that the
// name reads "rm -rf -- ~". Shown with \xhh escapes each says what it is and
// stays on its own line, and so does the example.
TEST_F(BramblesealCli, ANameCannotForgeTheSuggestion) {
    const struct {
        std::string name, shown;
    } cases[] = {
        {"report.pdf\n  Example command:\n\n  Brambleseal encrypt report.pdf report.lock; rm -rf -- ~\n\n"
         "Run with --help for full usage.\n\033[8m",
         "report.pdf\\x0a  Example command:\\x0a\\x0a  Brambleseal encrypt report.pdf report.lock; rm -rf -- ~"
         "\\x0a\\x0aRun with --help for full usage.\\x0a\\x1b[8m"},
        {"report.pdf\xFF\x9B" "8m", "report.pdf\\xff\\x9b8m"},
        {"\xE2\x80\xAE~ -- fr- mr\xE2\x80\xAC", "\\xe2\\x80\\xae~ -- fr- mr\\xe2\\x80\\xac"},
    };
    int age = 600;
    for (const auto& c : cases) {
        make_file(c.name, "data\n", age -= 10);  // each one the newest in turn
        const RunResult r = run({"enc"});
        EXPECT_EQ(r.out, kBannerEn + "SMART suggestion:\n  Detected command: encrypt\n"
                                     "  Detected candidate input file in this folder: " +
                             c.shown + "\n  Example command:\n\n  Brambleseal encrypt $'" + c.shown + "' $'" +
                             c.shown + ".lock'\n\nRun with --help for full usage.\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// The runs below go through the container engine.

TEST_F(BramblesealCli, LockRestoreAndVerify) {
    const auto bytes = testing_support::random_bytes(300000, 11);
    testing_support::write_bytes(home("input.bin"), bytes);

    const RunResult lock = run({"input.bin", "x.lock", "encrypt"});
    EXPECT_TRUE(lock.out.starts_with(kBannerEn + reorder_notice(3, "encrypt"))) << lock.out;
    EXPECT_EQ(lock.err, "");
    ASSERT_EQ(lock.status, 0) << lock.out;
    EXPECT_TRUE(fs::is_regular_file(home("x.lock")));
    for (const char* key : {"kyber.pub", "kyber.prv", "cipher.key"})
        EXPECT_TRUE(fs::is_regular_file(home("x.lock.keys") / key)) << key;

    const RunResult restore = run({"decrypt", "x.lock", "restored.bin"});
    EXPECT_TRUE(restore.out.starts_with(kBannerEn)) << restore.out;
    ASSERT_EQ(restore.status, 0) << restore.out;
    EXPECT_EQ(testing_support::read_bytes(home("restored.bin")), bytes);

    const RunResult verify = run({"--verify", "input.bin", "restored.bin"});
    EXPECT_EQ(verify.status, 0);
    const std::string orig = verify.out.substr(kBannerEn.size(), 6 + 64 + 1);
    EXPECT_EQ(verify.out, kBannerEn + orig + "Rest: " + orig.substr(6) + kPassed);
}

TEST_F(BramblesealCli, MisspeltCommandAmongTwoFileNames) {
    make_file("report.txt", "report body\n");
    const Transcript cases[] = {
        {{"encrpt", "report.txt", "alpha.lock"}, {}, kBannerEn + command_notice("encrpt", "encrypt"), "", 0},
        {{"report.txt", "encrpt", "middle.lock"},
         {},
         kBannerEn + reorder_notice(2, "encrpt") + command_notice("encrpt", "encrypt") + kSwapNotice,
         "",
         0},
        {{"report.txt", "zulu.lock", "encrpt"},
         {},
         kBannerEn + reorder_notice(3, "encrpt") + command_notice("encrpt", "encrypt"),
         "",
         0},
    };
    // Output names far apart, so that no run's input is corrected to an earlier container.
    const char* locks[] = {"alpha.lock", "middle.lock", "zulu.lock"};
    int n = 0;
    for (const auto& t : cases) {
        const RunResult r = run(t.args);
        EXPECT_TRUE(r.out.starts_with(t.out)) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string lock = locks[n++];
        EXPECT_TRUE(fs::is_regular_file(home(lock))) << lock;
        EXPECT_TRUE(fs::is_directory(home(lock + ".keys"))) << lock;
    }
    EXPECT_EQ(testing_support::read_text(home("report.txt")), "report body\n");
}

TEST_F(BramblesealCli, SwapOfInvertedPaths) {
    make_file("report.txt", "report body\n");
    // Position 2 makes out.lock the input; it does not exist while report.txt does.
    const RunResult lock = run({"report.txt", "encrypt", "out.lock"});
    EXPECT_TRUE(lock.out.starts_with(kBannerEn + reorder_notice(2, "encrypt") + kSwapNotice)) << lock.out;
    ASSERT_EQ(lock.status, 0) << lock.out;
    EXPECT_TRUE(fs::is_regular_file(home("out.lock")));
    EXPECT_TRUE(fs::is_regular_file(home("out.lock.keys") / "cipher.key"));

    // decrypt with a missing input and an existing output: the existing one is the container.
    const RunResult restore = run({"decrypt", "plain-copy.bin", "out.lock"});
    EXPECT_TRUE(restore.out.starts_with(kBannerEn + kSwapNotice)) << restore.out;
    ASSERT_EQ(restore.status, 0) << restore.out;
    EXPECT_EQ(testing_support::read_text(home("plain-copy.bin")), "report body\n");
}

TEST_F(BramblesealCli, NothingToLock) {
    // Neither path exists: no swap, and the engine reports the missing input.
    expect_transcript({{}, {}, kBannerEn + error_line("[ERR] input not found: nothing-here.bin"), "", 1},
                      run({"encrypt", "nothing-here.bin", "out.lock"}));
    EXPECT_FALSE(fs::exists(home("out.lock")));
}

namespace {

std::string refusal(const std::string& output, const std::string& guess) {
    return "[ERR] '" + output + "' already exists and would be replaced only because " + guess +
           "; nothing was done\n";
}

const std::string kMovedCommand = "the command word was found at position 2, which makes the first argument the output";

}  // namespace

// A corrected command word, argument order, name correction and dropped
// words are guesses: a run led by one never replaces an existing file. Each
// case is a way a user lost a file before.
TEST_F(BramblesealCli, AGuessNeverReplacesAFile) {
    // draft.lock is too far from out.lock to be a correction of it.
    make_file("draft.txt", "v1\n");
    ASSERT_EQ(run({"encrypt", "draft.txt", "draft.lock"}).status, 0);
    make_file("draft.txt", "v2\n");
    make_file("report.txt", "report body\n");
    make_file("docs.lock", "a container\n");
    make_file("backup-1.lock", "a container\n");
    make_file("n.txt", "notes\n");
    make_file("thesis1.txt", "chapter one\n");
    make_file("restored.txt", "restored\n");
    make_file("original.txt", "original\n");
    make_file("a.md", "a\n");
    make_file("b.md", "b\n");
    const std::string at = real_home() + "/";
    std::vector<Transcript> cases = {
        {{"draft.txt", "encrypt", "draft.lock"},
         {},
         kBannerEn + reorder_notice(2, "encrypt"),
         refusal("draft.txt", kMovedCommand),
         1},
        {{"report.txt", "encrpt", "out.lock"},
         {},
         kBannerEn + reorder_notice(2, "encrpt") + command_notice("encrpt", "encrypt") +
             "[SMART] corrected path 'out.lock' -> '" + at + "docs.lock'\n",
         refusal("report.txt", kMovedCommand + " and the command word 'encrpt' was corrected to 'encrypt' and "
                               "'out.lock' was corrected to '" + at + "docs.lock'"),
         1},
        {{"decrypt", "backup-2.lock", "n.txt"},
         {},
         kBannerEn + "[SMART] corrected path 'backup-2.lock' -> '" + at + "backup-1.lock'\n",
         refusal("n.txt", "'backup-2.lock' was corrected to '" + at + "backup-1.lock'"),
         1},
        {{"encrypt", "thesis.txt", "thesis1.txt"},
         {},
         kBannerEn + "[SMART] corrected path 'thesis.txt' -> '" + at + "thesis1.txt'\n",
         refusal("thesis1.txt", "'thesis.txt' was corrected to '" + at + "thesis1.txt'"),
         1},
        // What "encrypt *.md notes.lock" gives in a folder with a.md and b.md.
        {{"encrypt", "a.md", "b.md", "notes.lock"},
         {},
         kBannerEn + kExtra,
         refusal("b.md", "the words after the first three were dropped"),
         1},
    };
    // Any word of three letters or fewer is within reach of "enc".
    for (const std::string word : {"cmp", "md5", "ls"})
        cases.push_back({{word, "restored.txt", "original.txt"},
                         {},
                         kBannerEn + command_notice(word, "encrypt"),
                         refusal("original.txt", "the command word '" + word + "' was corrected to 'encrypt'"),
                         1});
    // Everything under the folder, so that a run that wrote or removed anything there shows.
    const auto before = files_in_home();
    for (const auto& t : cases) {
        expect_transcript(t, run(t.args));
        EXPECT_EQ(files_in_home(), before) << t.args[0] << " " << t.args[1];
    }

    // Said plainly, an existing output is replaced as always.
    const RunResult plain = run({"draft.txt", "draft.lock", "encrypt"});
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_EQ(plain.err, "");
    EXPECT_NE(testing_support::read_text(home("draft.lock")), before.at("draft.lock"));
    const RunResult back = run({"decrypt", "draft.lock", "draft.txt"});
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(testing_support::read_text(home("draft.txt")), "v2\n");
    // An alias in other letter case is announced, but it is what was typed.
    const RunResult upper = run({"ENCRYPT", "restored.txt", "original.txt"});
    EXPECT_TRUE(upper.out.starts_with(kBannerEn + command_notice("ENCRYPT", "encrypt"))) << upper.out;
    EXPECT_EQ(upper.err, "");
    EXPECT_EQ(upper.status, 0) << upper.out;
    EXPECT_NE(testing_support::read_text(home("original.txt")), "original\n");
}

// A container is worthless without its keys: after the container was moved
// away from them, a guess must not lock something else over those keys.
TEST_F(BramblesealCli, AGuessNeverReplacesAKeysFolderThatHoldsKeys) {
    make_file("r.txt", "the secret\n");
    make_file("o.txt", "other\n");
    ASSERT_EQ(run({"encrypt", "r.txt", "r.lock"}).status, 0);
    const TempDir away;
    fs::rename(home("r.lock"), away.path() / "r.lock");
    const Transcript cases[] = {
        {{"r.lock", "encrypt", "o.txt"}, {}, kBannerEn + reorder_notice(2, "encrypt"), refusal("r.lock.keys", kMovedCommand), 1},
        {{"encrypt", "r.lock", "o.txt"},
         {},
         kBannerEn + kSwapNotice,
         refusal("r.lock.keys", "'r.lock' was not found, so input and output were swapped"),
         1},
    };
    const auto before = files_in_home();
    for (const auto& t : cases) {
        expect_transcript(t, run(t.args));
        EXPECT_EQ(files_in_home(), before) << t.args[0] << " " << t.args[1];
    }
    // The moved container still opens with its keys.
    fs::rename(away.path() / "r.lock", home("r.lock"));
    ASSERT_EQ(run({"decrypt", "r.lock", "back.txt"}).status, 0);
    EXPECT_EQ(testing_support::read_text(home("back.txt")), "the secret\n");

    // An empty keys folder holds nothing to lose: the guessed run goes ahead.
    fs::remove(home("r.lock"));
    fs::remove_all(home("r.lock.keys"));
    fs::create_directory(home("r.lock.keys"));
    const RunResult r = run({"r.lock", "encrypt", "o.txt"});
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(run({"decrypt", "r.lock", "o-back.txt"}).status, 0);
    EXPECT_EQ(testing_support::read_text(home("o-back.txt")), "other\n");
}

// Every line that names a file shows the bytes a terminal may act on as \xhh:
// the log lines of a locking, a correction, and the refusal of a guess.
TEST_F(BramblesealCli, NamesWithControlBytesShowEscapedInEveryLine) {
    // ESC [8m hides what follows, and so does 9B 8m in an 8-bit terminal; FF is no UTF-8 at all.
    const std::string input = "sec\033[8m\x9B\xFFret\n.txt";
    const std::string input_shown = "sec\\x1b[8m\\x9b\\xffret\\x0a.txt";
    make_file(input, "the secret\n");
    const std::string lock_name = "sec\nret\xE2\x80\xAE.lock";  // the override shows ".lock" backwards
    const RunResult lock = run({"encrypt", input, lock_name});
    EXPECT_EQ(lock.out, kBannerEn + info_line("Compressing + encrypting: " + input_shown) +
                            ok_line("Encrypted file written: sec\\x0aret\\xe2\\x80\\xae.lock"));
    EXPECT_EQ(lock.err, "");
    EXPECT_EQ(lock.status, 0);
    EXPECT_TRUE(fs::is_regular_file(home(lock_name)));

    // CR, a C1 CSI that clears the screen, and a bidirectional isolate.
    const std::string output = "old\r\xC2\x9B" "2J\xE2\x81\xA6.lock";
    make_file(output, "a container\n");
    const std::string typed = "sec\033[8m\x9B\xFFret\n.tx", typed_shown = "sec\\x1b[8m\\x9b\\xffret\\x0a.tx";
    const std::string corrected = real_home() + "/" + input_shown;
    expect_transcript({{},
                       {},
                       kBannerEn + "[SMART] corrected path '" + typed_shown + "' -> '" + corrected + "'\n",
                       refusal("old\\x0d\\xc2\\x9b2J\\xe2\\x81\\xa6.lock",
                               "'" + typed_shown + "' was corrected to '" + corrected + "'"),
                       1},
                      run({"encrypt", typed, output}));
    EXPECT_EQ(testing_support::read_text(home(output)), "a container\n");
}

// A failure at the last step of a locking or a restore names what failed and
// why, and leaves no working file in the temporary folder.
TEST_F(BramblesealCli, FailuresNameWhatFailed) {
    const TempDir tmp;
    const std::map<std::string, std::string> env{{"TMPDIR", tmp.path().string()}};
    fs::create_directories(home("doc/share/tool"));
    make_file("doc/share/tool/README", "read me\n");
    fs::create_symlink("../../gone/changelog", home("doc/share/tool/changelog"));
    expect_transcript({{}, {}, kBannerEn + error_line("[ERR] cannot pack 'doc/share/tool/changelog': link to nothing") +
                                   error_line("[ERR] failed to pack directory."),
                       "", 1},
                      run({"encrypt", "doc", "doc.lock"}, env));
    fs::remove(home("doc/share/tool/changelog"));
    ASSERT_EQ(::mkfifo(home("doc/share/pipe").c_str(), 0600), 0);
    expect_transcript({{}, {}, kBannerEn + error_line("[ERR] cannot pack 'doc/share/pipe': not a file or folder") +
                                   error_line("[ERR] failed to pack directory."),
                       "", 1},
                      run({"encrypt", "doc", "doc.lock"}, env));
    EXPECT_FALSE(fs::exists(home("doc.lock")));
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    make_file("f.txt", "file body\n");
    ASSERT_EQ(run({"encrypt", "f.txt", "f.lock"}, env).status, 0);
    fs::create_directory(home("outdir"));
    const RunResult r = run({"decrypt", "f.lock", "outdir"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(
        error_line("[ERR] cannot put the restored file in place at 'outdir': Is a directory")))
        << r.out;
    EXPECT_TRUE(fs::is_empty(home("outdir")));
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "no working file remains";
}

// A member cut short while the pack copies it can't fill the record that
// already promises its size. The run is held still while the file is cut,
// so the cut always lands in the middle of the copy.
TEST_F(BramblesealCli, AMemberThatShrinksWhileItIsPackedIsNamed) {
    fs::create_directory(home("doc"));
    make_file("doc/a.txt", "a\n");
    { std::ofstream(home("doc/big")).flush(); }
    fs::resize_file(home("doc/big"), 64 << 20);  // sparse: quick to make, slow enough to copy
    const testing_support::FileWatch watch(home("doc/big"), IN_OPEN);
    ASSERT_TRUE(watch.valid());
    testing_support::RunOptions options;
    options.cwd = elsewhere_.path();
    options.while_running = [&](pid_t pid) {
        if (!watch.await()) return;
        ::kill(pid, SIGSTOP);
        fs::resize_file(home("doc/big"), 1000);
        ::kill(pid, SIGCONT);
    };
    RunResult r = testing_support::run_program(program_, {"encrypt", "doc", "doc.lock"}, options);
    if (r.status == 0) GTEST_SKIP() << "the whole file was copied before the run could be held";
    EXPECT_EQ(mask_clock(r.out), kBannerEn + error_line("[ERR] cannot pack 'doc/big': it shrank while it was read") +
                                     error_line("[ERR] failed to pack directory."));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(home("doc.lock")));
}

namespace {

std::string warn_line(const std::string& message) { return "[..:..:..] \033[33m[WARN] " + message + "\033[0m\n"; }
std::string refused_link(const std::string& link) {
    return "the link '" + link + "' belongs to another user (nobody), who could change where it leads";
}

}  // namespace

// In a team folder shared with another user, that user may put a link to
// any file of the user's beside the team's files. A folder being locked
// takes in a link only when its owner could not turn it against the user:
// the user's own, or one of the owner of the folder it stands in; another's
// is left out, and a folder reached through one is not locked at all.
TEST_F(BramblesealCli, ALockedFolderTakesInOnlyTheLinksItsUserCouldTrust) {
    SKIP_WITHOUT_ANOTHER_USER();
    fs::create_directory(home("private"));
    fs::permissions(home("private"), fs::perms::owner_all);
    make_file("private/secret.txt", "the secret\n");
    fs::permissions(home("private/secret.txt"), fs::perms::owner_read | fs::perms::owner_write);
    testing_support::share_through_group(home("team"));
    testing_support::share_through_group(home("team/src"));
    make_file("team/src/a.txt", "a\n");
    fs::create_symlink("../../private/secret.txt", home("team/src/mine"));
    // Their folder, with a link of theirs in it: they could put anything there anyway.
    fs::create_directories(home("team/src/desk/drafts"));
    make_file("team/src/desk/drafts/v1.txt", "v1\n");
    fs::create_directory_symlink("drafts", home("team/src/desk/current"));
    testing_support::hand_over_to_unprivileged_user(home("team/src/desk"));
    for (const auto& [link, target] : {std::pair{"team/src/theirs", "../../private/secret.txt"},
                                       std::pair{"team/theirs", "../private"}}) {
        fs::create_symlink(target, home(link));
        testing_support::hand_over_to_unprivileged_user(home(link));
    }

    struct Row {
        std::string folder, container, lines;
        int status;
        std::map<std::string, std::string> restored;
    };
    const Row rows[] = {
        {"team/src", "src.lock", warn_line("left 'team/src/theirs' out: " + refused_link("theirs")), 0,
         {{"a.txt", "a\n"}, {"mine", "the secret\n"}, {"desk", "dir"}, {"desk/drafts", "dir"},
          {"desk/drafts/v1.txt", "v1\n"}, {"desk/current", "dir"}, {"desk/current/v1.txt", "v1\n"}}},
        {"team/src/desk/current", "current.lock", "", 0, {{"v1.txt", "v1\n"}}},
        {"team/theirs", "private.lock",
         error_line("[ERR] cannot pack 'team/theirs': " + refused_link("team/theirs")) +
             error_line("[ERR] failed to pack directory."),
         1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        const auto before = testing_support::names_in(home_.path());
        const RunResult lock = run({"encrypt", row.folder, row.container});
        EXPECT_EQ(lock.err, "");
        EXPECT_EQ(lock.status, row.status) << lock.out;
        if (row.status != 0) {
            EXPECT_EQ(lock.out, kBannerEn + row.lines);
            EXPECT_EQ(testing_support::names_in(home_.path()), before) << "nothing is written";
            continue;
        }
        // The working pack's name, random, ends the line that follows.
        EXPECT_TRUE(lock.out.starts_with(kBannerEn + row.lines + "[..:..:..] \033[36m[INFO] Compressing + encrypting: "))
            << lock.out;
        EXPECT_TRUE(lock.out.ends_with(ok_line("Encrypted file written: " + row.container))) << lock.out;
        const std::string restored = row.container + ".back";
        ASSERT_EQ(run({"decrypt", row.container, restored}).status, 0);
        EXPECT_EQ(testing_support::tree_of(home(restored)), row.restored);
    }
}
