#pragma once
// SHA-256 digests of files, and the unit's whole-file helpers.

#include <cstdint>
#include <string>
#include <vector>

// 64 lower-case hex digits, or "" (after a line on standard error) when the
// file cannot be opened.
std::string sha256sum(const std::string& path);
bool compare_sha256(const std::string& a, const std::string& b);

// Whether two digests say "identical": both files could be read, and their
// digests agree.
bool digests_match(const std::string& digest_a, const std::string& digest_b);

// Prints the digests of both files under the "Orig: " and "Rest: " labels,
// the way --verify and the wizard show them; whether they match.
bool print_digests(const std::string& a, const std::string& b);

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readFile(const std::string& path);
