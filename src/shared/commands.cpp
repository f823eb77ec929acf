/*
 * Maps a typed command word onto a table row. It tries exact matches against names and aliases
 * first, then the nearest alias by Levenshtein distance within three edits, announcing that
 * correction on standard output.
 */
#include "shared/commands.h"

#include <climits>
#include <iostream>

#include "shared/fuzzy.h"
#include "shared/printable.h"

namespace {
constexpr int kMaxCommandDistance = 3;
}

// Every leading dash goes: "--help" gives "help", and "---" gives an empty string.
std::string strip_leading_dashes(const std::string& word) {
    const size_t first = word.find_first_not_of('-');
    return first == std::string::npos ? std::string() : word.substr(first);
}

NearestAlias nearest_alias(const std::string& word, std::span<const CommandPattern> table) {
    // INT_MAX with a null row means no alias seen yet, and an empty table returns it as is. The
    // strict < below keeps the first of tied aliases in table order.
    NearestAlias nearest{INT_MAX, nullptr};
    for (const auto& row : table)
        for (const auto& alias : row.aliases) {
            const int distance = levenshtein(word, alias);
            if (distance < nearest.distance) nearest = {distance, &row};
        }
    return nearest;
}

CommandResolution resolve_command(const std::string& word, std::span<const CommandPattern> table) {
    if (word.empty()) return {};
    const std::string stripped = strip_leading_dashes(word);

    for (const auto& row : table) {
        // The name is compared only with the word as typed, but aliases are compared with both the
        // typed and the stripped form.
        if (row.name == word) return {row.name};
        for (const auto& alias : row.aliases)
            if (alias == word || alias == stripped) return {row.name};
    }

    const NearestAlias nearest = nearest_alias(stripped, table);
    // For example, "embd" against an alias "embed" is one edit and is corrected, while four or
    // more edits give the empty resolution.
    if (nearest.row == nullptr || nearest.distance > kMaxCommandDistance) return {};
    std::cout << "[SMART] corrected command '" << printable_name(word) << "' -> '" << nearest.row->name << "'\n";
    return {nearest.row->name, nearest.distance > 0};
}

std::string smart_normalize_command(const std::string& word, std::span<const CommandPattern> table) {
    return resolve_command(word, table).name;
}
