#pragma once
// Locking one file into a .lock container and restoring it.
//
// LockContainer: 12-byte GCM nonce, AES-256-GCM ciphertext of the
// CompressedStream, 16-byte tag; keyed with the raw Kyber-1024 shared secret.
// The keys folder holds kyber.pub, kyber.prv and cipher.key, raw.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class HeldKeysFolder;

bool encrypt_file(const std::string& input, const std::string& container, const std::filesystem::path& keys);
// The same into a keys folder held already, or taken first: a folder's
// locking holds it from before the folder is read.
bool encrypt_file(const std::string& input, const std::string& container, HeldKeysFolder& keys);
// The same for a working file of the caller's, read from its start through
// `input_fd`, never again by its name; `input` is what the lines call it.
bool encrypt_open_file(const std::string& input, int input_fd, const std::string& container, HeldKeysFolder& keys);
// Restores a container into the file `output`, made or emptied once its
// stream is decrypted.
bool decrypt_file(const std::string& container, const std::string& output, const std::filesystem::path& keys);
// The same into the empty file open as `output_fd`, written only through it;
// `output` is what the lines call it.
bool decrypt_file(const std::string& container, int output_fd, const std::string& output,
                  const std::filesystem::path& keys);

void write_all_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_all_bytes(const std::string& path);
