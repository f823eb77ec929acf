#pragma once
// Brambleseal's rule for a run that rests on a guess (see shared/guesses.h):
// it may create what is new, but never replace what the user already has.
// The command line and the wizard both ask it before anything is read or
// written.

#include <string>

#include "shared/guesses.h"

enum class Operation { Lock, Restore };

// True, after the one refusal line, when the run rests on a guess and would
// replace the output or, for a locking, the keys folder beside the output
// while that folder holds key files. A restore writes no keys, and an empty
// keys folder loses nothing, so neither is a reason to refuse.
bool refuse_run_on_guess(const std::string& output, Operation operation, const Guesses& guesses);

// Brambleseal's own guesses, each completing "... would be replaced only
// because ". Corrected words and names use the shared wordings.
inline constexpr const char* kCommandAtPosition2 =
    "the command word was found at position 2, which makes the first argument the output";
inline constexpr const char* kExtraWordsDropped = "the words after the first three were dropped";
inline constexpr const char* kWizardInputEnded = "standard input had ended and the wizard took its default answers";
std::string input_and_output_were_swapped(const std::string& input);
