#pragma once
// Command tables and the one rule by which both programs resolve a command word.

#include <span>
#include <string>
#include <vector>

struct CommandPattern {
    std::string name;                  // what a resolution returns
    std::vector<std::string> aliases;  // matching order; the name itself first
};

// The word without every leading '-'.
std::string strip_leading_dashes(const std::string& word);

// The alias of `table` nearest to `word` by edit distance, in table and alias
// order on a tie: its distance (INT_MAX for an empty table) and its row.
struct NearestAlias {
    int distance;
    const CommandPattern* row;
};
NearestAlias nearest_alias(const std::string& word, std::span<const CommandPattern> table);

// What a command word resolved to: the row's name ("" for no command), and
// whether it was a guess, that is corrected by edit distance above 0. An alias
// typed in other letter case is announced like a correction, but is no guess.
struct CommandResolution {
    std::string name;
    bool guessed = false;
};

// The row `word` resolves to in `table`. An exact alias wins silently;
// otherwise the nearest alias within 3 edits, announced with a
// "[SMART] corrected command" notice.
CommandResolution resolve_command(const std::string& word, std::span<const CommandPattern> table);

// The name alone: resolve_command(word, table).name.
std::string smart_normalize_command(const std::string& word, std::span<const CommandPattern> table);
