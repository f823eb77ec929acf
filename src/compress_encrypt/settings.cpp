#include "compress_encrypt/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <span>
#include <sstream>

#include "shared/file_io.h"
#include "shared/idioms.h"
#include "shared/path_walk.h"
#include "shared/printable.h"

std::string trim_copy(const std::string& text) {
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return {};
    // Only blanks and tabs at the front: a stray leading CR or LF is kept.
    const std::size_t begin = text.find_first_not_of(" \t");
    return text.substr(begin, end + 1 - begin);
}

std::string prompt_line_def_tab(const std::string& label, const std::string& def) {
    std::cout << label;
    if (!def.empty()) std::cout << " [" << printable_name(def) << "]";  // a remembered name
    std::cout << ": " << std::flush;  // the prompt must be on screen before we wait

    // A fresh string each time: once input has ended getline fails without
    // touching its argument, and every later answer must read as empty.
    std::string line;
    std::getline(std::cin, line);
    line = trim_copy(line);
    return line.empty() ? def : line;
}

// getline fails only when it finds nothing at all to read; a last line
// without a newline merely sets the end-of-file bit.
bool input_has_ended() { return std::cin.fail(); }

std::optional<int> read_menu_number(const std::string& answer) {
    std::size_t i = answer.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string::npos) return std::nullopt;
    bool negative = false;
    if (answer[i] == '+' || answer[i] == '-') negative = answer[i++] == '-';

    const std::int64_t limit = negative ? -std::int64_t{INT32_MIN} : INT32_MAX;
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; i < answer.size() && answer[i] >= '0' && answer[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (answer[i] - '0');
        if (value > limit) return std::nullopt;  // stop before a long run of digits can overflow
    }
    if (digits == 0) return std::nullopt;
    return static_cast<int>(negative ? -value : value);
}

int prompt_choice_def(const std::string& title, const std::vector<std::string>& options, int def) {
    const int count = static_cast<int>(options.size());
    if (count == 0) return 0;  // nothing could ever be chosen; don't ask forever
    // An out-of-range default could never be accepted, and after the end of
    // input the default is the only answer left: keep it choosable.
    def = std::clamp(def, 1, count);

    std::cout << "\n" << title << "\n";
    // An option may show a name, a suggested keys folder for one.
    for (int n = 1; n <= count; ++n) std::cout << "  " << n << ") " << printable_name(options[n - 1]) << "\n";
    for (;;) {
        const std::string answer = trim_copy(prompt_line_def_tab(tr("wizard_select"), std::to_string(def)));
        const std::optional<int> choice = read_menu_number(answer);
        if (choice && *choice >= 1 && *choice <= count) return *choice;
        std::cout << tr("wizard_invalid");
    }
}

namespace {

constexpr const char* kHeader = "# Brambleseal wizard last values\n";

// The settings file opened with `flags`, a link at its name followed only
// when it is the user's own or root's, and `info` filled from it. Invalid
// when there is nothing to open; `refused` then says why when the file is
// not the user's to use.
Fd open_settings(int folder, const std::string& name, int flags, struct stat& info, std::string& refused) {
    Fd file = open_path(name, Links::Own, flags, folder);
    if (!file.valid()) {
        if (errno == kLinkRefused) refused = system_message(kLinkRefused);
        return file;
    }
    if (::fstat(file.get(), &info) != 0) return Fd();
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        refused = "it belongs to another user, who could choose its defaults and read the answers saved in it";
        return Fd();
    }
    return file;
}

}  // namespace

LoadedSettings conf_load_at(int folder, const std::string& name) {
    LoadedSettings loaded;
    struct stat info {};
    // O_NONBLOCK: a FIFO at the name must not wait for a writer; it is skipped below.
    const Fd file = open_settings(folder, name, O_RDONLY | O_NONBLOCK, info, loaded.refused);
    if (!file.valid() || !S_ISREG(info.st_mode)) return loaded;
    const std::optional<std::vector<std::uint8_t>> bytes = read_open_file(file.get());
    if (!bytes) return loaded;

    std::istringstream in(std::string(bytes->begin(), bytes->end()));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        // Nothing is trimmed: a value is remembered byte for byte, blanks and CR included.
        loaded.table[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return loaded;
}

void conf_save_at(int folder, const std::string& name, const Settings& table) {
    struct stat info {};
    std::string refused;
    open_settings(folder, name, O_PATH, info, refused);
    if (!refused.empty()) return;

    std::string text = kHeader;
    for (const auto& [key, value] : table) text += key + "=" + value + "\n";
    StagedFile file;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (file.write(folder, name, {bytes}, 0666, /*keep_existing_mode=*/true)) file.commit();
}

Settings conf_load(const std::filesystem::path& path) {
    const std::optional<Place> place = place_of(path.string(), Links::Own);
    return place ? conf_load_at(place->folder.get(), place->name).table : Settings{};
}

void conf_save(const std::filesystem::path& path, const Settings& table) {
    const std::optional<Place> place = place_of(path.string(), Links::Own);
    if (place) conf_save_at(place->folder.get(), place->name, table);
}
