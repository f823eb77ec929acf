#pragma once
// AES-256-GCM as both programs use it: a 12-byte random nonce, the full
// 16-byte tag, no associated data. The two file formats place the pieces
// differently and key them differently; the sealing itself is this one.
//
// The cipher library reports failures by exceptions; they stop here, and the
// caller gets false with the library's text to put after its own words.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;
inline constexpr std::size_t kAes256KeyBytes = 32;

using GcmNonce = std::array<std::uint8_t, kGcmNonceBytes>;

// Encrypts `plaintext` under `key` with a fresh random nonce. `sealed`
// receives the ciphertext (as long as the plaintext) followed by the tag.
bool aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext, GcmNonce& nonce,
                  std::vector<std::uint8_t>& sealed, std::string& error);

// Checks the tag and decrypts. A ciphertext and tag that are together
// shorter than a tag are fed as they are, so the library says what is wrong.
// `plaintext` is only filled when the tag verifies.
bool aes_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                  std::vector<std::uint8_t>& plaintext, std::string& error);
