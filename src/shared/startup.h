#pragma once
// The start-up both programs share: their own folder, then the language.

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Makes the folder that holds the program (the parent of its own command-line
// word, made absolute) the current folder, so "keys" and the settings file
// resolve beside the program. Prints a line on standard error and gives false
// when that folder cannot be entered.
bool enter_program_folder(const std::string& program_word);

// Selects English, then takes a leading language code off `args` and returns it
// as typed; without one, asks the environment and returns nothing.
std::optional<std::string> take_language_argument(std::vector<std::string>& args);

// Runs a program's body. Whatever escapes it (memory running out, a file
// system that refuses) ends the run with one line on standard error and
// status 1, never with an abort.
int run_guarded(const std::function<int()>& body);
