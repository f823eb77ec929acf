// Placeholder until the container engine is written.
#include "engine.h"

bool encrypt_file(const std::string&, const std::string&, const std::filesystem::path&) { return false; }
bool decrypt_file(const std::string&, const std::string&, const std::filesystem::path&) { return false; }
void write_all_bytes(const std::string&, const std::vector<std::uint8_t>&) {}
std::vector<std::uint8_t> read_all_bytes(const std::string&) { return {}; }
