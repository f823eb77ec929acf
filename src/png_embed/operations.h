#pragma once
// The "embed" and "extract" operations: a file encrypted for the lasting key
// pair and hidden in a carrier image, and taken out again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// What the dispatch runs, with the key folder gen_keys_if_missing() opened
// (`keys`), whose key files are read through it. Each prints its "[INFO] "
// line first, its own failure lines, and on success its "[OK] " line.
bool run_embed(int keys, const std::string& input, const std::string& carrier, const std::string& output);
bool run_extract(int keys, const std::string& stego, const std::string& output);

// Takes the plaintext over, so that its memory can be released as soon as it
// has been encrypted. Released, not wiped: it is a copy of the user's own
// file, which stays on disk, and a wipe would cost another pass over it.
// Encrypts only for a kyber.pub that is the public key of kyber.prv.
bool encrypt_and_embed(int keys, std::vector<std::uint8_t> plaintext, const std::string& carrier,
                       const std::string& output);
bool extract_and_decrypt(int keys, std::span<const std::uint8_t> envelope, const std::string& output);

// The AES-256-GCM stages, with their own failure lines.
bool aes_gcm_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                     std::vector<std::uint8_t>& nonce, std::vector<std::uint8_t>& tag,
                     std::vector<std::uint8_t>& ciphertext);
bool aes_gcm_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> tag, std::span<const std::uint8_t> ciphertext,
                     std::vector<std::uint8_t>& plaintext);
// SHA-256 of the shared secret: 32 bytes at `out`.
bool derive_aes256_from_shared(const std::uint8_t* data, std::size_t length, std::uint8_t* out);
