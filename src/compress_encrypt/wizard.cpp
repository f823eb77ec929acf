#include "compress_encrypt/wizard.h"

#include <fcntl.h>

#include <array>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "compress_encrypt/files.h"
#include "compress_encrypt/entry_points.h"
#include "compress_encrypt/guess_rule.h"
#include "shared/idioms.h"
#include "compress_encrypt/settings.h"
#include "shared/file_io.h"
#include "shared/path_walk.h"
#include "shared/printable.h"

namespace fs = std::filesystem;

namespace {

// The language menu's entries after "Auto", and what last_lang may hold.
constexpr std::array<const char*, 7> kMenuCodes = {"auto", "en", "pt", "es", "fr", "de", "it"};
constexpr std::array<const char*, 6> kLangCodes = {"en", "pt", "es", "fr", "de", "it"};

constexpr const char* kSettingsFile = "conf.dat";

std::string remembered(const Settings& table, const std::string& key) {
    const auto it = table.find(key);
    return it == table.end() ? std::string{} : it->second;
}

// An empty remembered output counts as none: an operation must never be
// pointed at an empty path just because conf.dat was edited by hand.
std::string remembered_or(const Settings& table, const std::string& key, const std::string& fallback) {
    std::string value = remembered(table, key);
    return value.empty() ? fallback : value;
}

// Answers taken once input has ended were given by nobody: a run on them
// (a launcher's or a script's, fed from nothing) rests on a guess.
Guesses defaults_nobody_gave() {
    Guesses guesses;
    if (input_has_ended()) guesses.add(kWizardInputEnded);
    return guesses;
}

bool print_verdict(bool ok) {
    std::cout << tr(ok ? "wizard_ok" : "wizard_fail");
    return ok;
}

void choose_language(Settings& table) {
    int def = 1;
    const std::string last = to_lower(remembered(table, "last_lang"));
    for (std::size_t i = 0; i < kMenuCodes.size(); ++i)
        if (last == kMenuCodes[i]) def = static_cast<int>(i) + 1;

    std::vector<std::string> options{tr("wizard_language_auto")};
    options.insert(options.end(), kLangCodes.begin(), kLangCodes.end());
    const int choice = prompt_choice_def(tr("wizard_language_title"), options, def);
    if (choice == 1) {
        auto_detect_language_from_env_or_system();
        table["last_lang"] = "auto";
    } else {
        const std::string code = kLangCodes[static_cast<std::size_t>(choice - 2)];
        set_lang_from_code(code);
        table["last_lang"] = code;
    }
}

bool encrypt_dialogue(int conf_folder, Settings& table) {
    const std::string input = prompt_line_def_tab(tr("wizard_encrypt_in"), remembered(table, "last_in"));
    if (input.empty()) {
        std::cout << tr("wizard_path_required");
        return true;
    }
    const std::string output =
        prompt_line_def_tab(tr("wizard_encrypt_out"), remembered_or(table, "last_out_lock", "output.lock"));
    const fs::path keys = keys_dir_for_output_lock(output);
    if (refuse_run_on_guess(output, Operation::Lock, defaults_nobody_gave())) return false;

    table["last_in"] = input;
    table["last_out_lock"] = output;
    table["last_keys_dir"] = keys.string();
    table["last_mode"] = "encrypt";
    conf_save_at(conf_folder, kSettingsFile, table);  // before the run, so a failed run is still remembered

    return print_verdict(encrypt_path_any(input, output, keys));
}

// The name of the first ".lock" file that the program's folder lists, in
// listing order; "" when there is none or the listing fails. A dangling link
// is simply no file; any other error ends the search.
std::string first_lock_file_here() {
    std::error_code ec;
    for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".lock") continue;
        const bool regular = it->is_regular_file(ec);
        if (ec && ec != std::errc::no_such_file_or_directory) return {};
        if (regular) return it->path().filename().string();
    }
    return {};
}

bool decrypt_dialogue(int conf_folder, Settings& table) {
    std::string def = remembered(table, "last_in_lock");
    if (def.empty()) def = first_lock_file_here();
    // Trimmed again: a remembered default is returned as stored, blanks and all.
    const std::string container = trim_copy(prompt_line_def_tab(tr("wizard_decrypt_in_lock"), def));
    if (container.empty()) {
        std::cout << tr("wizard_lock_required");
        return true;
    }
    const std::string output =
        prompt_line_def_tab(tr("wizard_decrypt_out_any"), remembered_or(table, "last_out_any", "restored"));

    const fs::path suggested = suggest_lock_keys_dir(container);
    // A folder we cannot even test (no search permission, a link loop) is as
    // useless as a missing one: offer "keys" instead.
    fs::path last_keys = remembered_or(table, "last_keys_dir", "keys");
    std::error_code ec;
    if (!fs::exists(last_keys, ec)) last_keys = "keys";

    const int choice = prompt_choice_def(tr("wizard_keys_title_decrypt"),
                                         {tr("wizard_keys_auto") + suggested.string(),
                                          tr("wizard_keys_last") + last_keys.string(),
                                          tr("wizard_keys_use_dot_keys"), tr("wizard_keys_other")},
                                         1);
    fs::path keys = suggested;
    if (choice == 2) keys = last_keys;
    if (choice == 3) keys = "keys";
    if (choice == 4) keys = prompt_line_def_tab(tr("wizard_keys_enter"), suggested.string());
    if (refuse_run_on_guess(output, Operation::Restore, defaults_nobody_gave())) return false;

    table["last_in_lock"] = container;
    table["last_out_any"] = output;
    table["last_keys_dir"] = keys.string();
    table["last_mode"] = "decrypt";
    conf_save_at(conf_folder, kSettingsFile, table);

    return print_verdict(decrypt_path_any(container, output, keys));
}

bool verify_dialogue(int conf_folder, Settings& table) {
    const std::string a = prompt_line_def_tab(tr("wizard_verify_a"), remembered(table, "last_verify_a"));
    const std::string b = prompt_line_def_tab(tr("wizard_verify_b"), remembered(table, "last_verify_b"));

    table["last_verify_a"] = a;
    table["last_verify_b"] = b;
    table["last_mode"] = "verify";
    conf_save_at(conf_folder, kSettingsFile, table);

    std::cout << tr(print_digests(a, b) ? "wizard_match" : "wizard_diff");
    return true;
}

}  // namespace

bool run_wizard() {
    // Start-up made the program's folder current, so conf.dat lives beside the
    // program. The folder is held from here on: conf.dat is read and written
    // in that very folder, wherever its name comes to lead meanwhile.
    const Fd conf_folder = open_path(".", Links::Own, O_PATH | O_DIRECTORY);
    const LoadedSettings loaded = conf_load_at(conf_folder.get(), kSettingsFile);
    if (!loaded.refused.empty()) print_cannot("use the settings file", kSettingsFile, loaded.refused);
    Settings table = loaded.table;

    choose_language(table);

    // After locking something, restoring it is the likely next step.
    const int mode_default = to_lower(remembered(table, "last_mode")) == "encrypt" ? 2 : 1;
    const int mode = prompt_choice_def(
        tr("wizard_mode_title"), {tr("wizard_mode_encrypt"), tr("wizard_mode_decrypt"), tr("wizard_mode_verify")},
        mode_default);
    if (mode == 1) return encrypt_dialogue(conf_folder.get(), table);
    if (mode == 2) return decrypt_dialogue(conf_folder.get(), table);
    return verify_dialogue(conf_folder.get(), table);
}
