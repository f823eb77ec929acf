#pragma once
// Forgiving matching of words and file names.

#include <string>
#include <string_view>

// Edit distance with unit costs; ASCII letters compare without case.
int levenshtein(std::string_view a, std::string_view b);

// A path that does not exist becomes the regular file of its folder whose name
// is nearest (3 edits at most), announced with a notice; otherwise unchanged.
std::string smart_fix_existing_path(const std::string& path);

// Correction and argument order are guesses, and a guess must never cost the
// user a file: true, after one "[ERR] " line on standard error, when `output`
// already names something (a link included, even a dangling one) that a run
// led there by `guess` would replace. `guess` completes "only because ...".
bool refuse_replacing_on_guess(const std::string& output, const std::string& guess);
