#include "shared/commands.h"

#include <climits>
#include <iostream>

#include "shared/fuzzy.h"

namespace {
constexpr int kMaxCommandDistance = 3;
}

std::string strip_leading_dashes(const std::string& word) {
    const size_t first = word.find_first_not_of('-');
    return first == std::string::npos ? std::string() : word.substr(first);
}

std::string smart_normalize_command(const std::string& word, std::span<const CommandPattern> table) {
    if (word.empty()) return {};
    const std::string stripped = strip_leading_dashes(word);

    for (const auto& row : table) {
        if (row.name == word) return row.name;
        for (const auto& alias : row.aliases)
            if (alias == word || alias == stripped) return row.name;
    }

    int best = INT_MAX;
    const CommandPattern* candidate = nullptr;
    for (const auto& row : table)
        for (const auto& alias : row.aliases) {
            const int distance = levenshtein(stripped, alias);
            if (distance < best) {
                best = distance;
                candidate = &row;
            }
        }
    if (candidate == nullptr || best > kMaxCommandDistance) return {};
    std::cout << "[SMART] corrected command '" << word << "' -> '" << candidate->name << "'\n";
    return candidate->name;
}
