// Placeholder until the folder pack is written.
#include "folder_pack.h"

bool encrypt_path_any(const std::string&, const std::string&, const std::filesystem::path&) { return false; }
bool decrypt_path_any(const std::string&, const std::string&, const std::filesystem::path&) { return false; }
std::filesystem::path keys_dir_for_output_lock(const std::filesystem::path& output) { return output.string() + ".keys"; }
std::filesystem::path suggest_lock_keys_dir(const std::filesystem::path&) { return "keys"; }
