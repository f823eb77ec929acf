#pragma once
// The encrypted envelope and the "embed" and "extract" operations.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// A parsed StegoEnvelope: views into the bytes it was parsed from.
struct StegoEnvelope {
    std::span<const std::uint8_t> kem_ct;
    std::span<const std::uint8_t> gcm_nonce;
    std::span<const std::uint8_t> gcm_tag;
    std::span<const std::uint8_t> payload_ct;
};

// What the dispatch runs. Each prints its "[INFO] " line first, its own
// failure lines, and on success its "[OK] " line.
bool run_embed(const std::string& input, const std::string& carrier, const std::string& output);
bool run_extract(const std::string& stego, const std::string& output);

// Takes the plaintext over, so that its memory can be released as soon as it
// has been encrypted. Released, not wiped: it is a copy of the user's own
// file, which stays on disk, and a wipe would cost another pass over it.
// Encrypts only for a kyber.pub that is the public key of kyber.prv.
bool encrypt_and_embed(std::vector<std::uint8_t> plaintext, const std::string& carrier, const std::string& output);
bool extract_and_decrypt(std::span<const std::uint8_t> envelope, const std::string& output);

bool aes_gcm_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                     std::vector<std::uint8_t>& nonce, std::vector<std::uint8_t>& tag,
                     std::vector<std::uint8_t>& ciphertext);
bool aes_gcm_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> tag, std::span<const std::uint8_t> ciphertext,
                     std::vector<std::uint8_t>& plaintext);
// SHA-256 of the shared secret: 32 bytes at `out`.
bool derive_aes256_from_shared(const std::uint8_t* data, std::size_t length, std::uint8_t* out);

std::vector<std::uint8_t> build_envelope(std::span<const std::uint8_t> kem_ct, std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> tag, std::span<const std::uint8_t> ciphertext);
// False after one line on standard error when the bytes cannot hold an envelope.
bool parse_envelope(std::span<const std::uint8_t> bytes, StegoEnvelope& envelope);
