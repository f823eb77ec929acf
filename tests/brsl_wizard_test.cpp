// The wizard, driven through a pipe on standard input of the installed program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shared/idioms.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::install_program;
using testing_support::mask_clock;
using testing_support::random_bytes;
using testing_support::read_bytes;
using testing_support::read_text;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::tree_of;
using testing_support::write_bytes;
using testing_support::write_text;

namespace {

const std::string kHeader = "# Brambleseal wizard last values\n";
const std::string kLanguageMenu = "\nLanguage\n  1) Auto\n  2) en\n  3) pt\n  4) es\n  5) fr\n  6) de\n  7) it\n";
const std::string kEncryptIn = "1) Secret path (file OR folder)";
const std::string kDecryptIn = "1) Input .lock file path";
const std::string kDecryptOut = "2) Output path (file OR folder)";
// The first line of the command line's usage, which no wizard run prints.
const std::string kUsageLine = "  Brambleseal [lang] encrypt <input> <output>\n";
// sha256 of "hello\n".
const std::string kHelloDigest = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

std::string banner() { return tr("banner_title") + "\n" + tr("banner_site") + "\n\n"; }

std::string mode_menu(int def) {
    return "\nMode\n  1) Encrypt (file/folder -> .lock)\n  2) Decrypt (.lock -> file/folder)\n"
           "  3) Verify (sha256 compare two files)\nSelect [" + std::to_string(def) + "]: ";
}

// Up to and including the mode prompt, both menus answered by their defaults.
std::string english_opening(int language_default = 1, int mode_default = 1) {
    return banner() + kLanguageMenu + "Select [" + std::to_string(language_default) + "]: " + mode_menu(mode_default);
}

std::string keys_menu(const std::string& suggested, const std::string& last) {
    return "\nKeys location (decrypt)\n  1) Auto-detected: " + suggested + "\n  2) Last keys folder used: " + last +
           "\n  3) Use ./keys\n  4) Other directory (type path)\nSelect [1]: ";
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The program installed in a folder of its own, started from another one, so
// every relative path and conf.dat must resolve beside the program.
struct Site {
    TempDir root;
    fs::path dir = root / "prog";
    fs::path elsewhere = root / "started_from";
    fs::path program;

    Site() {
        program = install_program(BRAMBLESEAL_BIN, dir);
        fs::create_directories(elsewhere);
    }

    RunResult run(const std::string& input, const std::vector<std::string>& args = {},
                  const std::map<std::string, std::string>& env = {}) const {
        RunOptions options;
        options.stdin_text = input;
        options.cwd = elsewhere;
        options.env = env;
        return testing_support::run_program(program, args, options);
    }

    fs::path operator/(const std::string& name) const { return dir / name; }
    std::string conf() const { return read_text(dir / "conf.dat"); }
    bool has_conf() const { return fs::exists(dir / "conf.dat"); }
    // What the folder holds besides the program, whose megabytes would only
    // drown a failure's report.
    std::map<std::string, std::string> files() const {
        auto tree = tree_of(dir);
        tree.erase(program.filename().string());
        return tree;
    }
    bool started_from_is_empty() const { return fs::is_empty(elsewhere); }
};

}  // namespace

// Input ends at once: every menu takes its default and the encrypt input,
// which has none, stops the dialogue before anything is saved. Whatever
// follows a wizard word is never read as a command.
TEST(Wizard, StartsWithoutArgumentsOrWithAGuiWordOrALanguageCode) {
    const std::vector<std::vector<std::string>> starts = {
        {}, {"--gui"}, {"-g"}, {"gui"}, {"gui", "x", "y", "z"}, {"-g", "encrypt", "a", "b"}, {"gui", "--help"}};
    Site site;
    for (const auto& args : starts) {
        const RunResult r = site.run("", args);
        const std::string label = args.empty() ? "(none)" : args.front();
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.out, english_opening() + kEncryptIn + ": [ERR] Path is required.\n") << label;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_FALSE(site.has_conf()) << label;
    }

    // A language code alone leaves nothing: the wizard, in that language.
    const std::string banner_pt = "Brambleseal - Compressao + AES256 Lock (SMART CLI)\n" + tr("banner_site") + "\n\n";
    const RunResult pt = site.run("", {"pt"});
    EXPECT_EQ(pt.status, 0);
    EXPECT_EQ(pt.out, banner_pt +
                          "\nIdioma\n  1) Auto\n  2) en\n  3) pt\n  4) es\n  5) fr\n  6) de\n  7) it\nSelecione [1]: "
                          "\nModo\n  1) Criptografar (arquivo/pasta -> .lock)\n  2) Descriptografar (.lock -> arquivo/pasta)\n"
                          "  3) Verificar (sha256 comparar dois arquivos)\nSelecione [1]: "
                          "1) Caminho do segredo (arquivo OU pasta): [ERRO] Caminho obrigatorio.\n");
    EXPECT_EQ(pt.err, "");
    EXPECT_FALSE(site.has_conf());

    // The code is taken without asking the environment: no notice before the banner.
    const RunResult over_env = site.run("", {"pt"}, {{"LC_ALL", "de_DE.UTF-8"}});
    EXPECT_EQ(over_env.status, 0);
    EXPECT_TRUE(over_env.out.starts_with(banner_pt + "\nIdioma\n  1) Auto\n")) << over_env.out;
    EXPECT_EQ(over_env.out.find(kUsageLine), std::string::npos) << over_env.out;
    EXPECT_EQ(over_env.err, "");
    EXPECT_FALSE(site.has_conf());
    EXPECT_TRUE(site.started_from_is_empty());
}

TEST(Wizard, EncryptThenDecryptOnDefaultsRestoresTheFolderAndPreselectsWhatWasSaved) {
    Site site;
    fs::create_directories(site / "docs" / "sub" / "empty");
    write_bytes(site / "docs" / "a.bin", random_bytes(70000, 7));
    write_text(site / "docs" / "sub" / "notes.txt", "remember the milk\n");
    write_text(site / "docs" / "zero", "");

    // The whole encrypt run: both menus on their defaults, docs typed, default output.
    const RunResult enc = site.run("\n\ndocs\n\n");
    EXPECT_EQ(enc.status, 0);
    const std::string opening = english_opening() + kEncryptIn + ": 2) Output .lock file path [output.lock]: ";
    ASSERT_EQ(enc.out.substr(0, opening.size()), opening) << enc.out;
    const std::string log = mask_clock(enc.out.substr(opening.size()));
    EXPECT_NE(log.find("Compressing + encrypting: "), std::string::npos) << log;
    EXPECT_NE(log.find("Encrypted file written: output.lock"), std::string::npos) << log;
    EXPECT_TRUE(ends_with(log, "[OK]\n")) << log;
    EXPECT_EQ(site.conf(), kHeader +
                               "last_in=docs\nlast_keys_dir=output.lock.keys\nlast_lang=auto\nlast_mode=encrypt\n"
                               "last_out_lock=output.lock\n");
    EXPECT_TRUE(fs::is_regular_file(site / "output.lock"));
    for (const char* key : {"kyber.pub", "kyber.prv", "cipher.key"})
        EXPECT_TRUE(fs::is_regular_file(site / "output.lock.keys" / key)) << key;

    // Next run, nothing typed: the mode menu now offers Decrypt, the container
    // defaults to the only .lock file here, and its keys folder is found.
    const RunResult dec = site.run("");
    EXPECT_EQ(dec.status, 0);
    const std::string dialogue = english_opening(1, 2) + kDecryptIn + " [output.lock]: " + kDecryptOut +
                                 " [restored]: " + keys_menu("output.lock.keys", "output.lock.keys");
    ASSERT_EQ(dec.out.substr(0, dialogue.size()), dialogue) << dec.out;
    EXPECT_TRUE(ends_with(dec.out, "[OK]\n")) << dec.out;
    EXPECT_EQ(tree_of(site / "restored"), tree_of(site / "docs"));
    EXPECT_EQ(site.conf(), kHeader +
                               "last_in=docs\nlast_in_lock=output.lock\nlast_keys_dir=output.lock.keys\nlast_lang=auto\n"
                               "last_mode=decrypt\nlast_out_any=restored\nlast_out_lock=output.lock\n");

    // After a decrypt run the mode menu is back on Encrypt, which remembers docs.
    const RunResult again = site.run("\n3\n\n\n");
    EXPECT_EQ(again.out.substr(0, english_opening().size()), english_opening());
    EXPECT_TRUE(site.started_from_is_empty());
}

TEST(Wizard, DecryptsThroughEachEntryOfTheKeysMenu) {
    Site site;
    const auto secret = random_bytes(5000, 3);
    write_bytes(site / "secret.bin", secret);
    // Language 2 (en), mode 1 (encrypt), typed input and output.
    const RunResult enc = site.run("2\n1\nsecret.bin\nsecret.lock\n");
    ASSERT_TRUE(ends_with(enc.out, "[OK]\n")) << enc.out;
    ASSERT_TRUE(fs::is_directory(site / "secret.lock.keys"));

    struct Case {
        std::string keys_at;        // where the keys folder lies for this run
        std::string remembered;     // last_keys_dir in conf.dat
        std::string answers;        // keys menu entry and what follows it
        std::string suggested, last;  // as the menu shows them
        std::string used;           // last_keys_dir afterwards
        std::string verdict;
    };
    const Case cases[] = {
        {"secret.lock.keys", "secret.lock.keys", "1\n", "secret.lock.keys", "secret.lock.keys", "secret.lock.keys", "[OK]\n"},
        {"saved/k2", "saved/k2", "2\n", "keys", "saved/k2", "saved/k2", "[OK]\n"},
        {"keys", "gone", "3\n", "keys", "keys", "keys", "[OK]\n"},
        {"other/k4", "keys", "4\nother/k4\n", "keys", "keys", "other/k4", "[OK]\n"},
        {"secret.lock.keys", "none", "4\n\n", "secret.lock.keys", "keys", "secret.lock.keys", "[OK]\n"},
        // Keys nowhere the chosen entry looks: the answers are saved all the same.
        {"hidden/k", "keys", "1\n", "keys", "keys", "keys", "[FAIL]\n"},
    };
    fs::path keys_now = site / "secret.lock.keys";
    int n = 0;
    for (const auto& c : cases) {
        const std::string out_name = "out" + std::to_string(++n);
        fs::create_directories((site / c.keys_at).parent_path());
        fs::rename(keys_now, site / c.keys_at);
        keys_now = site / c.keys_at;
        write_text(site / "conf.dat", kHeader + "last_keys_dir=" + c.remembered + "\nlast_mode=encrypt\n");

        const RunResult r = site.run("\n\n\n" + out_name + "\n" + c.answers);
        EXPECT_EQ(r.status, c.verdict == "[OK]\n" ? 0 : 1) << c.answers;
        std::string want = english_opening(1, 2) + kDecryptIn + " [secret.lock]: " + kDecryptOut + " [restored]: " +
                           keys_menu(c.suggested, c.last);
        if (c.answers.front() == '4') want += "Enter keys directory [" + c.suggested + "]: ";
        ASSERT_EQ(r.out.substr(0, want.size()), want) << c.answers;
        EXPECT_TRUE(ends_with(r.out, c.verdict)) << r.out;
        EXPECT_EQ(fs::exists(site / out_name), c.verdict == "[OK]\n") << c.answers;
        if (c.verdict == "[OK]\n") {
            EXPECT_EQ(read_bytes(site / out_name), secret) << c.answers;
        }
        EXPECT_EQ(site.conf(), kHeader + "last_in_lock=secret.lock\nlast_keys_dir=" + c.used +
                                   "\nlast_lang=auto\nlast_mode=decrypt\nlast_out_any=" + out_name + "\n")
            << c.answers;
    }
}

TEST(Wizard, VerifyComparesDigestsAndRemembersBothFiles) {
    struct Case { std::string a, b, screen, err_paths; };
    const Case cases[] = {
        {"a.txt", "a.txt", "Orig: " + kHelloDigest + "\nRest: " + kHelloDigest + "\n[MATCH]\n", ""},
        {"a.txt", "c.txt",
         "Orig: " + kHelloDigest + "\nRest: 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n[DIFF]\n", ""},
        {"nope1", "nope2", "Orig: \nRest: \n[DIFF]\n", "nope1 nope2"},
        {"", "", "Orig: \nRest: \n[DIFF]\n", " "},
        {"a.txt", "b.txt", "Orig: " + kHelloDigest + "\nRest: " + kHelloDigest + "\n[MATCH]\n", ""},
    };
    Site site;
    write_text(site / "a.txt", "hello\n");
    write_text(site / "b.txt", "hello\n");
    write_text(site / "c.txt", "hello");
    for (const auto& c : cases) {
        write_text(site / "conf.dat", kHeader + "zz_not_ours=kept = as is \n");
        const RunResult r = site.run("\n3\n" + c.a + "\n" + c.b + "\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, english_opening() + "File A: File B: " + c.screen) << c.a << " " << c.b;
        if (c.err_paths.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            // Each file's reason, then its digest's failure line.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
            EXPECT_NE(r.err.find("[ERR] cannot open '" + c.a + "': No such file or directory\n"), std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("SHA256: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.a), std::string::npos) << r.err;
        }
        EXPECT_EQ(site.conf(), kHeader + "last_lang=auto\nlast_mode=verify\nlast_verify_a=" + c.a +
                                   "\nlast_verify_b=" + c.b + "\nzz_not_ours=kept = as is \n");
    }
    // The next run offers both files again.
    const RunResult r = site.run("\n3\n");
    EXPECT_TRUE(ends_with(r.out, "File A [a.txt]: File B [b.txt]: Orig: " + kHelloDigest + "\nRest: " + kHelloDigest +
                                     "\n[MATCH]\n"))
        << r.out;
}

TEST(Wizard, InvalidMenuAnswersAskAgainWithoutTheMenu) {
    Site site;
    write_text(site / "a.txt", "hello\n");
    const RunResult r = site.run("x\n9\n2\n0\n4\n-1\nabc\n99999999999\n3abc\na.txt\na.txt\n");
    EXPECT_EQ(r.status, 0);
    std::string want = banner() + kLanguageMenu + "Select [1]: Invalid.\nSelect [1]: Invalid.\nSelect [1]: " + mode_menu(1);
    for (int i = 0; i < 5; ++i) want += "Invalid.\nSelect [1]: ";
    want += "File A: File B: Orig: " + kHelloDigest + "\nRest: " + kHelloDigest + "\n[MATCH]\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(site.conf(), kHeader + "last_lang=en\nlast_mode=verify\nlast_verify_a=a.txt\nlast_verify_b=a.txt\n");
}

TEST(Wizard, EndOfInputInsideADialogueTakesEveryLaterDefault) {
    Site site;
    // Verify: input ends inside the answer for file A; file B has no default.
    write_text(site / "a.txt", "hello\n");
    RunResult r = site.run("\n3\na.txt");
    EXPECT_EQ(r.out, english_opening() + "File A: File B: Orig: " + kHelloDigest + "\nRest: \n[DIFF]\n");
    EXPECT_EQ(r.status, 0) << "a comparison is a verdict, not a failed operation";
    EXPECT_EQ(site.conf(), kHeader + "last_lang=auto\nlast_mode=verify\nlast_verify_a=a.txt\nlast_verify_b=\n");

    // Decrypt: input ends after the mode; the container, the output and the
    // keys entry all take their defaults, and the run is remembered.
    fs::remove(site / "conf.dat");
    write_text(site / "junk.lock", "not a container");
    r = site.run("\n2\n");
    EXPECT_EQ(r.status, 1) << "the restore it ran failed";
    const std::string want =
        english_opening() + kDecryptIn + " [junk.lock]: " + kDecryptOut + " [restored]: " + keys_menu("keys", "keys");
    EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
    EXPECT_TRUE(ends_with(r.out, "[FAIL]\n")) << r.out;
    EXPECT_EQ(site.conf(), kHeader + "last_in_lock=junk.lock\nlast_keys_dir=keys\nlast_lang=auto\nlast_mode=decrypt\n"
                                     "last_out_any=restored\n");
    EXPECT_FALSE(fs::exists(site / "restored"));
}

// Started with nothing on standard input (a launcher, cron, a script fed
// from /dev/null), the wizard takes every default, and the mode's default
// alternates: run after run it would lock the last input over the last
// container, then restore that over the last output. Defaults nobody gave
// may make something new, but never replace anything; typed answers,
// an empty line or a last line without a newline included, replace as asked.
TEST(Wizard, DefaultsNobodyGaveNeverReplaceAFile) {
    const std::string refused_because =
        "' already exists and would be replaced only because standard input had ended and the wizard took its "
        "default answers; nothing was done\n";
    const std::string lock_conf = "last_in=notes.txt\nlast_mode=decrypt\nlast_out_lock=notes.lock\n";
    struct Case {
        std::string conf;      // after the header
        std::string input;     // standard input
        std::string refused;   // the place the refusal names; "" when the run goes ahead
        std::string written;   // when it goes ahead: what it writes
    };
    const Case cases[] = {
        {lock_conf, "", "notes.lock", ""},
        {lock_conf, "\n1\nnotes.txt\n", "notes.lock", ""},  // input ends after some typed answers
        {"last_in_lock=notes.lock\nlast_mode=encrypt\nlast_out_any=notes.txt\n", "", "notes.txt", ""},
        // The container was moved away from its keys.
        {"last_in=notes.txt\nlast_mode=decrypt\nlast_out_lock=moved.lock\n", "", "moved.lock.keys", ""},
        {"last_in=notes.txt\nlast_mode=decrypt\nlast_out_lock=new.lock\n", "", "", "new.lock"},
        {"last_in=notes.txt\nlast_mode=decrypt\nlast_out_lock=empty.lock\n", "", "", "empty.lock"},
        {"last_in_lock=notes.lock\nlast_mode=encrypt\nlast_out_any=new.txt\n", "", "", "new.txt"},
        {lock_conf, "\n\n\n\n", "", "notes.lock"},
        {lock_conf, "\n\n\nnotes.lock", "", "notes.lock"},
        {"last_in_lock=notes.lock\nlast_mode=encrypt\nlast_out_any=notes.txt\n", "\n\n\n\n\n", "", "notes.txt"},
    };
    for (const auto& c : cases) {
        Site site;
        write_text(site / "notes.txt", "my notes\n");
        ASSERT_TRUE(ends_with(site.run("2\n1\nnotes.txt\nnotes.lock\n").out, "[OK]\n"));
        write_text(site / "notes.txt", "my edits\n");
        fs::copy(site / "notes.lock.keys", site / "moved.lock.keys");
        fs::create_directory(site / "empty.lock.keys");
        write_text(site / "conf.dat", kHeader + c.conf);
        const auto before = site.files();

        const RunResult r = site.run(c.input);
        const std::string label = testing::PrintToString(c.conf + " / " + c.input);
        if (!c.refused.empty()) {
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_EQ(r.err, "[ERR] '" + c.refused + refused_because) << label;
            EXPECT_TRUE(ends_with(r.out, ": ")) << "nothing after the last prompt: " << r.out;
            EXPECT_EQ(site.files(), before) << label;  // conf.dat included
            continue;
        }
        EXPECT_EQ(r.status, 0) << label << r.out;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_TRUE(ends_with(r.out, "[OK]\n")) << r.out;
        EXPECT_NE(site.files()[c.written], before.count(c.written) ? before.at(c.written) : "") << label;
        EXPECT_NE(site.conf(), kHeader + c.conf) << label;
        // What a restore writes is the content that was locked.
        if (c.written.ends_with(".txt")) {
            EXPECT_EQ(read_text(site / c.written), "my notes\n") << label;
        }
    }
}

TEST(Wizard, AnEmptyRequiredPathStopsWithoutSavingAnything) {
    struct Case { std::string conf, input, tail; };
    const Case cases[] = {
        {"", "\n1\n   \n", kEncryptIn + ": [ERR] Path is required.\n"},
        {"", "\n2\n", kDecryptIn + ": [ERR] .lock path is required.\n"},  // no .lock file to offer
        {kHeader + "last_in_lock=\nlast_lang=it\n", "2\n2\n \t\n", kDecryptIn + ": [ERR] .lock path is required.\n"},
        {kHeader + "last_in=\nlast_lang=de\n", "2\n\n", kEncryptIn + ": [ERR] Path is required.\n"},
    };
    Site site;
    write_text(site / "x.LOCK", "only .lock counts, and case matters");
    fs::create_directory(site / "folder.lock");
    for (const auto& c : cases) {
        fs::remove(site / "conf.dat");
        if (!c.conf.empty()) write_text(site / "conf.dat", c.conf);
        const RunResult r = site.run(c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(ends_with(r.out, c.tail)) << r.out;
        EXPECT_EQ(site.has_conf(), !c.conf.empty());
        if (!c.conf.empty()) {
            EXPECT_EQ(site.conf(), c.conf);  // not even the language chosen is written
        }
    }
}

TEST(Wizard, SettingsWithCrLfLineEndsKeepTheCarriageReturns) {
    Site site;
    fs::create_directory(site / "docs");
    write_text(site / "conf.dat",
               "# Brambleseal wizard last values\r\nlast_lang=de\r\nlast_mode=encrypt\r\nlast_in=docs\r\n"
               "last_out_lock=out.lock\r\n");
    // "de\r" and "encrypt\r" match nothing, so both menus fall back to entry 1;
    // the defaults are offered, the CR shown as \x0d, and used with their CR.
    const RunResult r = site.run("");
    EXPECT_EQ(r.status, 1) << "the locking it ran failed";
    const std::string want = english_opening() + kEncryptIn + " [docs\\x0d]: 2) Output .lock file path [out.lock\\x0d]: ";
    ASSERT_EQ(r.out.substr(0, want.size()), want) << r.out;
    EXPECT_NE(r.out.find("input not found: docs\\x0d"), std::string::npos) << r.out;
    EXPECT_TRUE(ends_with(r.out, "[FAIL]\n")) << r.out;
    EXPECT_EQ(site.conf(), kHeader + "last_in=docs\r\nlast_keys_dir=out.lock\r.keys\nlast_lang=auto\nlast_mode=encrypt\n"
                                     "last_out_lock=out.lock\r\n");
    EXPECT_FALSE(fs::exists(site / "out.lock\r"));
    EXPECT_FALSE(fs::exists(site / "out.lock\r.keys"));
}

TEST(Wizard, RememberedValuesPreselectMenusAndPrompts) {
    struct Case {
        std::string conf;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string input;
        std::vector<std::string> pieces;  // in this order on standard output
        std::string saved_line;           // a line conf.dat must hold afterwards ("" when nothing is saved)
        int status = 0;                   // 1 when the operation run failed
    };
    const Case cases[] = {
        {"last_lang=it\n", {}, {}, "",
         {"Select [7]: ", "\nModalita\n", "Seleziona [1]: ",
          "1) Percorso del segreto (file O cartella): [ERRORE] Il percorso e obbligatorio.\n"}, ""},
        {"last_lang=PT\n", {}, {}, "", {"Select [3]: ", "\nModo\n", "Selecione [1]: "}, ""},
        {"last_lang=pt-br\n", {}, {}, "", {"Select [1]: ", "\nMode\n"}, ""},
        {"last_mode=ENCRYPT\n", {}, {}, "\n\n", {"Select [2]: ", kDecryptIn}, ""},
        {"last_mode=verify\nlast_lang=en\n", {}, {}, "", {"Select [2]: ", "\nMode\n", "Select [1]: ", kEncryptIn}, ""},
        // The language changes mid-run: Portuguese from the start, German from the mode menu on.
        {"", {"pt"}, {}, "6\n",
         {"\nIdioma\n", "Selecione [1]: ", "\nModus\n", "Auswaehlen [1]: ", "[FEHLER] Pfad ist erforderlich.\n"}, ""},
        // "Auto" asks the environment again and says so.
        {"", {}, {{"ZR_LANG", "fr"}}, "1\n",
         {"[SMART] auto-detected language from environment: fr\n", "\nLangue\n",
          "[SMART] auto-detected language from environment: fr\n", "\nMode\n", "Selectionner [1]: "}, ""},
        {"last_in= notes.txt \n", {}, {}, "", {kEncryptIn + " [ notes.txt ]: "}, "last_in= notes.txt \n", 1},
        {"last_in_lock=  backup.lock  \nlast_mode=encrypt\n", {}, {}, "\n\n",
         {kDecryptIn + " [  backup.lock  ]: ", "Auto-detected: keys\n", "[FAIL]\n"}, "last_in_lock=backup.lock\n", 1},
        {"last_keys_dir=gone\nlast_mode=encrypt\nlast_in_lock=x.lock\n", {}, {}, "\n\n\n\n2\n",
         {"  2) Last keys folder used: keys\n", "[FAIL]\n"}, "last_keys_dir=keys\n", 1},
    };
    for (const auto& c : cases) {
        Site site;
        if (!c.conf.empty()) write_text(site / "conf.dat", kHeader + c.conf);
        const RunResult r = site.run(c.input, c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.conf;
        std::size_t at = 0;
        for (const auto& piece : c.pieces) {
            const std::size_t found = r.out.find(piece, at);
            ASSERT_NE(found, std::string::npos) << "missing " << testing::PrintToString(piece) << " in " << r.out;
            at = found + piece.size();
        }
        if (c.saved_line.empty()) {
            EXPECT_EQ(site.has_conf() ? site.conf() : "", c.conf.empty() ? "" : kHeader + c.conf);
        } else {
            EXPECT_NE(site.conf().find("\n" + c.saved_line), std::string::npos) << site.conf();
        }
    }
}

TEST(Wizard, TheContainerDefaultIsTheFirstLockFileNotAFolderOrABrokenLink) {
    Site site;
    fs::create_directory(site / "folder.lock");
    fs::create_symlink(site / "nowhere", site / "broken.lock");
    write_text(site / "upper.LOCK", "x");  // the extension is compared with its case
    write_text(site / "real.lock", "x");
    // Mode 2, then end of input: the prompt shows its default and the dialogue
    // goes on with it (the restore itself fails: these are no containers).
    const RunResult r = site.run("\n2\n");
    EXPECT_NE(r.out.find(kDecryptIn + " [real.lock]: "), std::string::npos) << r.out;
}

// In a folder the user shares with a team, another user may leave a conf.dat
// of theirs, or a link at that name. Neither may choose the wizard's
// defaults (an output over the user's thesis) nor receive its answers: the
// wizard offers the defaults it offers without settings, says why once, and
// leaves their entry as it was. A link of the user's own is followed for
// the defaults, then replaced by the settings file, never written through.
TEST(Wizard, SettingsFileOfAnotherUserIsNeitherUsedNorReplaced) {
    SKIP_WITHOUT_ANOTHER_USER();
    const uid_t nobody = testing_support::unprivileged_user()->uid;
    const std::string link_reason =
        "the link 'conf.dat' belongs to another user (nobody), who could change where it leads";
    const std::string file_reason =
        "it belongs to another user, who could choose its defaults and read the answers saved in it";
    struct Case {
        std::string label;
        bool link;          // conf.dat a link to `held`, a file of the user's elsewhere; else conf.dat is that file
        bool link_theirs;
        bool file_theirs;   // the file at or behind conf.dat
        std::string content;  // of that file; "@thesis" stands for the thesis's path
        std::string input;
        std::string reason;  // why conf.dat is refused; "" when it is the user's
    };
    const std::string naming_thesis = kHeader + "last_in=a.txt\nlast_lang=it\nlast_out_lock=@thesis\n";
    const Case cases[] = {
        {"their link to the user's draft", true, true, false, "my draft\n", "\n1\na.txt\nout.lock\n", link_reason},
        {"their file naming the thesis", false, false, true, naming_thesis, "\n1\na.txt\n\n", file_reason},
        {"the user's link to their file", true, false, true, naming_thesis, "\n1\na.txt\n\n", file_reason},
        {"the user's link to the user's file", true, false, false, kHeader + "last_in=a.txt\n", "\n1\n\nout.lock\n", ""},
    };
    for (const auto& c : cases) {
        Site site;
        testing_support::share_through_group(site.dir);
        const fs::path thesis = site.root / "thesis.txt";
        const fs::path held = site.root / "held.dat";
        write_text(thesis, "my thesis\n");
        write_text(site / "a.txt", "hello\n");
        std::string content = c.content;
        if (const std::size_t at = content.find("@thesis"); at != std::string::npos) content.replace(at, 7, thesis.string());
        const fs::path file = c.link ? held : site / "conf.dat";
        write_text(file, content);
        fs::permissions(file, fs::perms(0666));
        if (c.file_theirs) testing_support::hand_over_to_unprivileged_user(file);
        if (c.link) fs::create_symlink(held, site / "conf.dat");
        if (c.link_theirs) testing_support::hand_over_to_unprivileged_user(site / "conf.dat");
        auto names = testing_support::names_in(site.dir);

        const RunResult r = site.run(c.input);
        EXPECT_EQ(r.status, 0) << c.label;
        EXPECT_EQ(r.err, c.reason.empty() ? "" : "[ERR] cannot use the settings file 'conf.dat': " + c.reason + "\n")
            << c.label;
        const std::string dialogue = english_opening() + kEncryptIn + (c.reason.empty() ? " [a.txt]" : "") +
                                     ": 2) Output .lock file path [output.lock]: ";
        EXPECT_EQ(r.out.substr(0, dialogue.size()), dialogue) << c.label;
        EXPECT_TRUE(ends_with(r.out, "[OK]\n")) << c.label << r.out;
        EXPECT_EQ(read_text(thesis), "my thesis\n") << c.label;
        EXPECT_EQ(read_text(file), content) << c.label;

        // Only the container and its keys are new: no staged file is left behind.
        const std::string out = c.input.ends_with("\n\n") ? "output.lock" : "out.lock";
        names.insert({out, out + ".keys"});
        EXPECT_EQ(testing_support::names_in(site.dir), names) << c.label;
        struct stat conf {};
        ASSERT_EQ(::lstat((site / "conf.dat").c_str(), &conf), 0) << c.label;
        if (!c.reason.empty()) {
            EXPECT_EQ(S_ISLNK(conf.st_mode), c.link) << c.label;
            EXPECT_EQ(conf.st_uid, c.link_theirs || (!c.link && c.file_theirs) ? nobody : 0u) << c.label;
            if (c.link) {
                EXPECT_EQ(fs::read_symlink(site / "conf.dat"), held) << c.label;
            }
            continue;
        }
        EXPECT_TRUE(S_ISREG(conf.st_mode)) << c.label;
        EXPECT_EQ(site.conf(), kHeader + "last_in=a.txt\nlast_keys_dir=out.lock.keys\nlast_lang=auto\n"
                                         "last_mode=encrypt\nlast_out_lock=out.lock\n")
            << c.label;
    }
}
