#pragma once
// Where the command line and the wizard reach the container engine: a file
// or a whole folder locked into a container and restored from one, the keys
// folder a container goes with, and the working files in between.

#include <filesystem>
#include <string>

// A file goes straight into a container; a folder is packed into a working
// file first. True when the container and its keys folder were written.
bool encrypt_path_any(const std::string& input, const std::string& output, const std::filesystem::path& keys);

// Restores a container: a folder when what it holds is one whole folder
// pack, otherwise the file it holds. True when the output was written.
bool decrypt_path_any(const std::string& container, const std::string& output, const std::filesystem::path& keys);

// The container's path with ".keys" appended: where locking writes the keys.
std::filesystem::path keys_dir_for_output_lock(const std::filesystem::path& output);
// That folder when it exists, otherwise "keys" beside the program.
std::filesystem::path suggest_lock_keys_dir(const std::filesystem::path& container);
