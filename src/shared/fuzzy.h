#pragma once
// Forgiving matching of words and file names.

#include <string>
#include <string_view>

// Edit distance with unit costs; ASCII letters compare without case.
int levenshtein(std::string_view a, std::string_view b);

// A path that does not exist becomes the regular file of its folder whose name
// is nearest (3 edits at most), announced with a notice; otherwise unchanged.
std::string smart_fix_existing_path(const std::string& path);
