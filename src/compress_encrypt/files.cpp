// Placeholder until the digests are written.
#include "files.h"

std::string sha256sum(const std::string&) { return {}; }
bool compare_sha256(const std::string&, const std::string&) { return false; }
bool writeFile(const std::string&, const std::vector<std::uint8_t>&) { return false; }
std::vector<std::uint8_t> readFile(const std::string&) { return {}; }
