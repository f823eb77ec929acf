#include "compress_encrypt/settings.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>

#include "shared/idioms.h"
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

Settings conf_load(const std::filesystem::path& path) {
    Settings table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        // Nothing is trimmed: a value is remembered byte for byte, blanks and CR included.
        table[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return table;
}

void conf_save(const std::filesystem::path& path, const Settings& table) {
    std::ofstream out(path, std::ios::trunc);
    if (!out) return;
    out << "# Brambleseal wizard last values\n";
    for (const auto& [key, value] : table) out << key << "=" << value << "\n";
}
