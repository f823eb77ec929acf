#pragma once
// Brambleseal's command line: the banner, the dispatch of the remaining
// arguments, the three-argument run and the one-argument suggestion.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/commands.h"
#include "shared/guesses.h"

// Brambleseal's own command table. Row order and alias order decide ties.
extern const std::array<CommandPattern, 3> kCommands;

// The smallest edit distance between the token (leading '-' removed) and any
// alias of kCommands; INT_MAX for an empty token. No threshold.
int estimate_command_score(const std::string& token);

// Which of three arguments is the command, and which are input and output.
struct ArgumentOrder {
    int position = 1;           // 1, 2 or 3
    std::string command_token;  // as typed
    std::string input;
    std::string output;
};

// The lowest score wins, ties to the earlier position; input and output follow
// the command cyclically.
ArgumentOrder order_arguments(const std::string& first, const std::string& second, const std::string& third);

// The two banner lines, in the current language.
void print_banner();

// Runs the one action the remaining arguments ask for and gives the exit status.
// `language_argument` is the language code consumed at start-up, as typed.
int dispatch(const std::vector<std::string>& args, const std::optional<std::string>& language_argument);

// encrypt / decrypt / --verify from three arguments in any order. `guesses`:
// what the run already rests on before its words are read (words dropped).
int run_three_arguments(const std::string& first, const std::string& second, const std::string& third,
                        Guesses guesses = {});

// A lone command word: prints a ready-made command line for the newest
// plausible input of the current folder, its names quoted for the shell
// where they need it; runs nothing.
int run_one_argument_suggestion(const std::string& word, const std::optional<std::string>& language_argument);

// Regular files of the current folder (absolute paths) that could be an input,
// newest first.
std::vector<std::filesystem::path> find_candidate_inputs_in_cwd();
