#pragma once
// The doors to the container engine: a file or a whole folder, locked and restored.

#include <filesystem>
#include <string>

bool encrypt_path_any(const std::string& input, const std::string& output, const std::filesystem::path& keys);
bool decrypt_path_any(const std::string& container, const std::string& output, const std::filesystem::path& keys);

// The container's path with ".keys" appended: where locking writes the keys.
std::filesystem::path keys_dir_for_output_lock(const std::filesystem::path& output);
// That folder when it exists, otherwise "keys" beside the program.
std::filesystem::path suggest_lock_keys_dir(const std::filesystem::path& container);
