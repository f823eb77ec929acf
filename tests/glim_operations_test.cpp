// The AES-256-GCM stages of embedding and extraction, with their own
// failure lines, and the key they derive from the shared secret.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png_embed/operations.h"
#include "test_support.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Encrypts each plaintext twice with one key, checks sizes, fresh nonces and the round trip, then
// tampers with each part in turn.
TEST(Operations, EncryptionRoundTripsWithFreshNoncesAndRefusesAnyChange) {
    const Bytes key = random_bytes(32, 9);
    // Lengths straddle the 16-byte AES block, include empty input and one long input.
    for (std::size_t n : {0, 1, 15, 16, 17, 70000}) {
        const Bytes plaintext = random_bytes(n, static_cast<std::uint32_t>(n));
        Bytes nonce, tag, ciphertext, nonce2, tag2, ciphertext2;
        ASSERT_TRUE(aes_gcm_encrypt(key, plaintext, nonce, tag, ciphertext)) << n;
        ASSERT_TRUE(aes_gcm_encrypt(key, plaintext, nonce2, tag2, ciphertext2)) << n;
        EXPECT_EQ(nonce.size(), 12u);
        EXPECT_EQ(tag.size(), 16u);
        EXPECT_EQ(ciphertext.size(), n);
        // Two encryptions of the same plaintext must not reuse a nonce.
        EXPECT_NE(nonce, nonce2) << n;
        Bytes opened;
        ASSERT_TRUE(aes_gcm_decrypt(key, nonce, tag, ciphertext, opened)) << n;
        EXPECT_EQ(opened, plaintext) << n;

        // Flips one bit in the middle byte of nonce, tag and ciphertext in turn, flipping it back
        // afterwards so each part is tested alone; the empty ciphertext of n = 0 is skipped.
        for (Bytes* field : {&nonce, &tag, &ciphertext}) {
            if (field->empty()) continue;
            (*field)[field->size() / 2] ^= 0x01;
            StreamCapture err(std::cerr);
            Bytes none;
            EXPECT_FALSE(aes_gcm_decrypt(key, nonce, tag, ciphertext, none)) << n;
            EXPECT_TRUE(none.empty()) << n;
            EXPECT_TRUE(err.str().starts_with("[ERR] Crypto++ aes_gcm_decrypt (tag mismatch?): ")) << err.str();
            // The prefix alone is 48 characters, so this asks for at least 3 characters of the
            // library's message after it.
            EXPECT_GT(err.str().size(), 50u);
            (*field)[field->size() / 2] ^= 0x01;
        }
    }
}

TEST(Operations, CryptoExceptionsBecomeTheStagesLines) {
    // A 5-byte key is no AES key length, so the library throws inside both stages.
    const Bytes short_key(5, 1), nonce(12), tag(16), data(4);
    Bytes a, b, c;
    StreamCapture err(std::cerr);
    EXPECT_FALSE(aes_gcm_encrypt(short_key, data, a, b, c));
    const std::string encrypt_line = err.str();
    EXPECT_TRUE(encrypt_line.starts_with("[ERR] Crypto++ aes_gcm_encrypt: ")) << encrypt_line;
    EXPECT_NE(encrypt_line.find("5 is not a valid key length"), std::string::npos) << encrypt_line;
    EXPECT_FALSE(aes_gcm_decrypt(short_key, nonce, tag, data, a));
    // The leading newline shows the decrypt line follows the encrypt line, which ended its own
    // line.
    EXPECT_NE(err.str().find("\n[ERR] Crypto++ aes_gcm_decrypt (tag mismatch?): "), std::string::npos) << err.str();
}

TEST(Operations, KeyIsTheSha256OfTheSharedSecret) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    std::uint8_t key[32];
    ASSERT_TRUE(derive_aes256_from_shared(abc, 3, key));
    // The expected value is the SHA-256 digest of the 3 bytes "abc".
    EXPECT_EQ(Bytes(key, key + 32), from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

}  // namespace
