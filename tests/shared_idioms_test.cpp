/*
 * Checks the message catalogue and the choice of language. catalogue_rows gives one row per key
 * with one text for each language, and tr looks a key up in the language chosen last by
 * set_lang_from_code or by auto_detect_language_from_env_or_system. Detection reads the variables
 * listed below and prints a [SMART] notice when it takes a language from them. The chosen language
 * and the environment are process-wide, so each test starts and ends in English with those
 * variables unset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "shared/idioms.h"
#include "test_support.h"

using testing_support::StreamCapture;

namespace {

constexpr const char* kLanguageVariables[] = {"ZR_LANG", "HTTP_ACCEPT_LANGUAGE", "LC_ALL",
                                              "LC_MESSAGES", "LANG", "LANGUAGE"};

// Every test starts and ends in English with no language in the environment.
class Idioms : public ::testing::Test {
protected:
    // Clearing the variables before choosing English keeps one test's environment from deciding
    // the language of the next.
    void SetUp() override {
        for (const char* name : kLanguageVariables) ::unsetenv(name);
        set_lang_from_code("en");
    }
    void TearDown() override { SetUp(); }
};

// Counts only the newlines at the very end; "a\n\n" gives 2 and "a\nb" gives 0.
size_t trailing_newlines(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && text[text.size() - 1 - n] == '\n') ++n;
    return n;
}

// The language now selected, read back through a key whose six texts differ.
std::string selected() {
    // wizard_select differs in all six languages, so its text identifies the language now in use.
    const std::string word = tr("wizard_select");
    for (const auto& [code, text] : {std::pair{"en", "Select"}, {"pt", "Selecione"}, {"es", "Seleccionar"},
                                     {"fr", "Selectionner"}, {"de", "Auswaehlen"}, {"it", "Seleziona"}})
        if (word == text) return code;
    // An unrecognised text is returned as it stands, so a failing comparison shows what tr
    // actually gave.
    return word;
}

}  // namespace

TEST_F(Idioms, EveryLanguageHasTheSameFiftyEightKeysOnce) {
    std::set<std::string_view> keys;
    for (const auto& row : catalogue_rows()) keys.insert(row.key);
    // A repeated key would still add a row but leave the set smaller than 58, so the two counts
    // together catch duplicates.
    EXPECT_EQ(catalogue_rows().size(), 58u);
    EXPECT_EQ(keys.size(), 58u);
}

TEST_F(Idioms, RowsKeepOneFormAcrossLanguages) {
    for (const auto& row : catalogue_rows())
        for (std::string_view text : row.text) {
            EXPECT_FALSE(text.empty()) << row.key;
            // Each text must match the first text of its row in leading and trailing spaces and in
            // trailing newlines, so joined messages keep the same layout in every language.
            EXPECT_EQ(text.starts_with(' '), row.text[0].starts_with(' ')) << row.key;
            EXPECT_EQ(text.ends_with(' '), row.text[0].ends_with(' ')) << row.key;
            EXPECT_EQ(trailing_newlines(text), trailing_newlines(row.text[0])) << row.key;
            // Only printable ASCII and newline are allowed, which is why the expected texts carry
            // no accented letters.
            for (char c : text) EXPECT_TRUE(c == '\n' || (c >= ' ' && c <= '~')) << row.key << ": " << text;
        }
}

TEST_F(Idioms, TextsWithTrapsComeOutExactly) {
    struct Case { const char* lang; const char* key; const char* text; };
    const Case cases[] = {
        {"fr", "wizard_keys_auto", "Auto-detecte: "},
        {"fr", "wizard_keys_last", "Dernier dossier de cles utilise: "},
        {"fr", "smart_detected_cmd", "  Commande detectee : "},
        {"fr", "orig_label", "Orig : "},
        {"fr", "log_encrypt", "Compression + chiffrement : "},
        {"en", "no_input_files", "No obvious input files were found in the current directory.\n\n"},
        {"de", "smart_example_cmd", "  Beispiel-Befehl:\n\n"},
        {"en", "smart_detected_input", "  Detected candidate input file in this folder: "},
        {"de", "wizard_select", "Auswaehlen"},
        {"de", "wizard_invalid", "Ungueltig.\n"},
        {"it", "wizard_ok", "[OK]\n"},
        {"pt", "log_lzma_failed_suffix", ")"},
        {"es", "log_test_failed", "TEST FAILED :: El contenido es diferente."},
        {"de", "invalid_cmd_try_help", "Ungueltiger Befehl. Versuchen Sie: Brambleseal --help\n"},
        {"pt", "banner_title", "Brambleseal - Compressao + AES256 Lock (SMART CLI)"},
        {"fr", "usage_full",
         "Utilisation :\n  Brambleseal [lang] encrypt <input> <output>\n  Brambleseal [lang] decrypt <input> "
         "<output>\n  Brambleseal [lang] --verify <input> <output>\n  Brambleseal [lang] --help\n  Brambleseal "
         "[lang] --version\n"},
    };
    for (const auto& c : cases) {
        // ASSERT stops at a code that is not taken, so no later lookup runs in the wrong language.
        ASSERT_TRUE(set_lang_from_code(c.lang));
        EXPECT_EQ(tr(c.key), c.text) << c.lang << " " << c.key;
    }
}

TEST_F(Idioms, BannerSiteIsOneAddressInEveryLanguage) {
    const std::string english = tr("banner_site");
    EXPECT_TRUE(english.starts_with("https://")) << english;
    for (const char* code : {"pt", "es", "fr", "de", "it"}) {
        set_lang_from_code(code);
        EXPECT_EQ(tr("banner_site"), english) << code;
    }
}

TEST_F(Idioms, UnknownKeysComeBackAsThemselves) {
    // A key missing from the catalogue comes back unchanged whatever the language, and the empty
    // key gives an empty text.
    set_lang_from_code("de");
    EXPECT_EQ(tr("no_such_key"), "no_such_key");
    EXPECT_EQ(tr(""), "");
}

TEST_F(Idioms, LanguageCodes) {
    struct Case { const char* code; bool accepted; const char* now; };
    const Case cases[] = {
        {"EN", true, "en"},     {"Pt", true, "pt"},     {"BR", true, "pt"}, {"PT-BR", true, "pt"},
        {"pt_Br", true, "pt"},  {"FR", true, "fr"},     {"de", true, "de"}, {"iT", true, "it"},
        {" en", false, "de"},   {"en-us", false, "de"}, {"english", false, "de"},
        {"e", false, "de"},     {"pt-pt", false, "de"}, {"", false, "de"},
    };
    for (const auto& c : cases) {
        // Choosing German first makes a rejected code visible: the selection must still read as
        // "de" afterwards.
        set_lang_from_code("de");
        EXPECT_EQ(set_lang_from_code(c.code), c.accepted) << c.code;
        EXPECT_EQ(selected(), c.now) << c.code;
    }
}

TEST_F(Idioms, ToLowerFoldsAsciiCapitalsOnly) {
    // Only A to Z are lowered; the two bytes of the accented capital pass through as they were.
    EXPECT_EQ(to_lower("PT-BR \xC3\x89Z09"), "pt-br \xC3\x89z09");
}

TEST_F(Idioms, EnvironmentDetection) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* now;
        const char* notice;  // "" for none
    };
    // An empty or unknown value is passed over for the next variable in the list. The notice shows
    // the code as it was read, so "br" is announced as "br" while Portuguese is chosen. "C" and
    // "POSIX" locales, and values such as "fr;q=0.8", "it:en" or ",de", leave English in place
    // with no notice.
    const std::vector<Case> cases = {
        {{{"LANG", "de_DE.UTF-8"}}, "de", "de"},
        {{{"ZR_LANG", ""}, {"LANG", "de_DE.UTF-8"}}, "de", "de"},
        {{{"ZR_LANG", "xx"}, {"LC_ALL", "fr_FR"}}, "fr", "fr"},
        {{{"HTTP_ACCEPT_LANGUAGE", "pt-BR,pt;q=0.9"}}, "pt", "pt"},
        {{{"LANGUAGE", "ES"}}, "es", "es"},
        {{{"LC_MESSAGES", "br"}}, "pt", "br"},
        {{{"LC_ALL", "C.UTF-8"}, {"LANG", "POSIX"}}, "en", ""},
        {{{"ZR_LANG", "fr;q=0.8"}, {"LC_ALL", "it:en"}, {"LANG", ",de"}}, "en", ""},
        {{}, "en", ""},
    };
    for (const auto& c : cases) {
        // SetUp runs again for each case so that no variable set for an earlier case is still in
        // the environment.
        SetUp();
        for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
        StreamCapture out;
        auto_detect_language_from_env_or_system();
        const std::string want =
            *c.notice ? std::string("[SMART] auto-detected language from environment: ") + c.notice + "\n" : "";
        EXPECT_EQ(out.str(), want) << (c.env.empty() ? "(none)" : c.env.front().second);
        EXPECT_EQ(selected(), c.now);
    }
}
