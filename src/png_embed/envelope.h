#pragma once
// The StegoEnvelope, byte for byte: big-endian u16 kem_ct_len, kem_ct, the
// 12-byte GCM nonce, the 16-byte tag, big-endian u64 payload_len, then the
// ciphertext. Nothing else (no magic, no names) travels in the image.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "oqs/kyber.h"
#include "shared/aes_gcm.h"

// kem_ct_len, nonce, tag and payload_len: the envelope's bytes around kem_ct.
inline constexpr std::size_t kEnvelopeFrameBytes = 2 + kGcmNonceBytes + kGcmTagBytes + 8;
static_assert(kEnvelopeFrameBytes + kKyberCiphertextBytes == 1606, "the envelope of an empty file");

// A parsed StegoEnvelope: views into the bytes it was parsed from.
struct StegoEnvelope {
    std::span<const std::uint8_t> kem_ct;
    std::span<const std::uint8_t> gcm_nonce;
    std::span<const std::uint8_t> gcm_tag;
    std::span<const std::uint8_t> payload_ct;
};

// Every field before the ciphertext, for a ciphertext of `payload_len` bytes
// that follows it (kept apart, so that the payload is never copied to join it).
std::vector<std::uint8_t> envelope_head(std::span<const std::uint8_t> kem_ct, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> tag, std::uint64_t payload_len);

// The whole envelope in one buffer.
std::vector<std::uint8_t> build_envelope(std::span<const std::uint8_t> kem_ct, std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> tag, std::span<const std::uint8_t> ciphertext);

// False after one line on standard error when the bytes cannot hold an envelope.
bool parse_envelope(std::span<const std::uint8_t> bytes, StegoEnvelope& envelope);
