#pragma once
// Round-3 Kyber-1024 as both programs keep it on disk: raw byte strings of
// these lengths, in files of these names, with no header.

#include <cstddef>

inline constexpr std::size_t kKyberPublicKeyBytes = 1568;
inline constexpr std::size_t kKyberSecretKeyBytes = 3168;
inline constexpr std::size_t kKyberCiphertextBytes = 1568;
inline constexpr std::size_t kKyberSharedSecretBytes = 32;

inline constexpr const char* kKyberPubFile = "kyber.pub";
inline constexpr const char* kKyberPrvFile = "kyber.prv";
