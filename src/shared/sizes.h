/*
 * Fixed byte lengths of the AES-256-GCM and Kyber fields, so both programs agree on every layout
 * they read and write.
 */
#pragma once
// Field sizes both programs' formats share.

#include <cstddef>

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;
inline constexpr std::size_t kAes256KeyBytes = 32;

inline constexpr std::size_t kKyberPublicKeyBytes = 1568;
inline constexpr std::size_t kKyberSecretKeyBytes = 3168;
inline constexpr std::size_t kKyberCiphertextBytes = 1568;
inline constexpr std::size_t kKyberSharedSecretBytes = 32;
