#pragma once
// A forgiving command line bends what was typed: it corrects a word or a
// name, moves a word, swaps two names, drops extra words; the wizard takes a
// default nobody gave once its input has ended. Each of these is a guess, and
// a guess may create a file but never cost the user one. Every place that
// bends a run records why here; one rule per program reads it.

#include <string>
#include <vector>

struct Guesses {
    // Each one completes "... would be replaced only because ".
    std::vector<std::string> reasons;

    void add(std::string reason) { reasons.push_back(std::move(reason)); }
    bool any() const { return !reasons.empty(); }
    // The reasons joined with " and ".
    std::string text() const;
};

// The wordings both programs share.
std::string command_was_corrected(const std::string& typed, const std::string& command);
std::string path_was_corrected(const std::string& typed, const std::string& used);

// True, after one "[ERR] " line on standard error, when the run rests on a
// guess and `place` already names something: anything at all, a dangling
// link or a path that cannot even be examined included.
bool refuse_replacing_on_guess(const std::string& place, const Guesses& guesses);
