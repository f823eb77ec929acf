#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png_embed/envelope.h"
#include "png_embed/operations.h"
#include "test_support.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// An envelope with the given kem_ct length field, payload_len field, and
// `after` bytes following payload_len.
Bytes envelope_with(std::uint16_t kem_ct_len, std::uint64_t payload_len, std::size_t after) {
    Bytes e(2 + kem_ct_len + 28, 0xAB);
    e[0] = static_cast<std::uint8_t>(kem_ct_len >> 8);
    e[1] = static_cast<std::uint8_t>(kem_ct_len);
    for (int shift = 56; shift >= 0; shift -= 8) e.push_back(static_cast<std::uint8_t>(payload_len >> shift));
    const Bytes tail = random_bytes(after, 5);
    e.insert(e.end(), tail.begin(), tail.end());
    return e;
}

TEST(Envelope, BuildLaysOutTheFieldsAndParseGivesThemBack) {
    const Bytes kem_ct = random_bytes(1568, 1), nonce = random_bytes(12, 2), tag = random_bytes(16, 3),
                ciphertext = random_bytes(300, 4);
    const Bytes e = build_envelope(kem_ct, nonce, tag, ciphertext);
    ASSERT_EQ(e.size(), 1606u + 300u);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 2), (Bytes{0x06, 0x20}));
    EXPECT_EQ(Bytes(e.begin() + 1598, e.begin() + 1606), (Bytes{0, 0, 0, 0, 0, 0, 0x01, 0x2C}));
    EXPECT_EQ(Bytes(e.begin() + 1570, e.begin() + 1582), nonce);
    EXPECT_EQ(Bytes(e.begin() + 1582, e.begin() + 1598), tag);

    StegoEnvelope parsed;
    ASSERT_TRUE(parse_envelope(e, parsed));
    EXPECT_EQ(bytes_of(parsed.kem_ct), kem_ct);
    EXPECT_EQ(bytes_of(parsed.gcm_nonce), nonce);
    EXPECT_EQ(bytes_of(parsed.gcm_tag), tag);
    EXPECT_EQ(bytes_of(parsed.payload_ct), ciphertext);
}

TEST(Envelope, ParseRefusesWhatCannotHoldAnEnvelope) {
    const std::string too_small = "[ERR] envelope too small (no encaps length)\n";
    const std::string inconsistent = "[ERR] envelope size inconsistent\n";
    const std::string too_big = "[ERR] envelope claims ciphertext bigger than buffer\n";
    Bytes cut = envelope_with(1568, 0, 0);
    cut.pop_back();
    Bytes cut_bare = envelope_with(0, 0, 0);
    cut_bare.pop_back();
    const struct {
        const char* name;
        Bytes bytes;
        std::string line;
    } cases[] = {
        {"empty", {}, too_small},
        {"one byte", {0x06}, too_small},
        {"1605 bytes for kem_ct_len 1568", cut, inconsistent},
        {"kem_ct_len 0, 37 bytes", cut_bare, inconsistent},
        {"kem_ct_len 65535 in a short buffer", Bytes(5000, 0xFF), inconsistent},
        {"payload_len one too large", envelope_with(1568, 11, 10), too_big},
        {"payload_len 2^64 - 1", envelope_with(1568, UINT64_MAX, 10), too_big},
        {"payload_len 2^64 - 1, nothing after", envelope_with(1568, UINT64_MAX, 0), too_big},
    };
    for (const auto& c : cases) {
        StreamCapture err(std::cerr);
        StegoEnvelope parsed;
        EXPECT_FALSE(parse_envelope(c.bytes, parsed)) << c.name;
        EXPECT_EQ(err.str(), c.line) << c.name;
    }
}

TEST(Envelope, ParseAcceptsAnEmptyPayloadAndIgnoresTrailingBytes) {
    StegoEnvelope parsed;
    const Bytes empty = envelope_with(1568, 0, 0);
    ASSERT_EQ(empty.size(), 1606u);
    ASSERT_TRUE(parse_envelope(empty, parsed));
    EXPECT_TRUE(parsed.payload_ct.empty());

    const Bytes trailing = envelope_with(1568, 3, 8);
    ASSERT_TRUE(parse_envelope(trailing, parsed));
    EXPECT_EQ(bytes_of(parsed.payload_ct), Bytes(trailing.begin() + 1606, trailing.begin() + 1609));

    // Whether kem_ct has the KEM's length is the caller's concern.
    ASSERT_TRUE(parse_envelope(envelope_with(0, 0, 0), parsed));
    EXPECT_TRUE(parsed.kem_ct.empty());
}

// Published GCM test case 15: AES-256, 96-bit IV, no associated data.
TEST(Envelope, DecryptionMatchesAPublishedGcmVector) {
    const Bytes key = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes iv = from_hex("cafebabefacedbaddecaf888");
    const Bytes plaintext = from_hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba"
        "637b391aafd255");
    const Bytes ciphertext = from_hex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abc"
        "c9f662898015ad");
    const Bytes tag = from_hex("b094dac5d93471bdec1a502270e3cc6c");
    Bytes opened;
    ASSERT_TRUE(aes_gcm_decrypt(key, iv, tag, ciphertext, opened));
    EXPECT_EQ(opened, plaintext);
}

TEST(Envelope, EncryptionRoundTripsWithFreshNoncesAndRefusesAnyChange) {
    const Bytes key = random_bytes(32, 9);
    for (std::size_t n : {0, 1, 15, 16, 17, 70000}) {
        const Bytes plaintext = random_bytes(n, static_cast<std::uint32_t>(n));
        Bytes nonce, tag, ciphertext, nonce2, tag2, ciphertext2;
        ASSERT_TRUE(aes_gcm_encrypt(key, plaintext, nonce, tag, ciphertext)) << n;
        ASSERT_TRUE(aes_gcm_encrypt(key, plaintext, nonce2, tag2, ciphertext2)) << n;
        EXPECT_EQ(nonce.size(), 12u);
        EXPECT_EQ(tag.size(), 16u);
        EXPECT_EQ(ciphertext.size(), n);
        EXPECT_NE(nonce, nonce2) << n;
        Bytes opened;
        ASSERT_TRUE(aes_gcm_decrypt(key, nonce, tag, ciphertext, opened)) << n;
        EXPECT_EQ(opened, plaintext) << n;

        for (Bytes* field : {&nonce, &tag, &ciphertext}) {
            if (field->empty()) continue;
            (*field)[field->size() / 2] ^= 0x01;
            StreamCapture err(std::cerr);
            Bytes none;
            EXPECT_FALSE(aes_gcm_decrypt(key, nonce, tag, ciphertext, none)) << n;
            EXPECT_TRUE(none.empty()) << n;
            EXPECT_TRUE(err.str().starts_with("[ERR] Crypto++ aes_gcm_decrypt (tag mismatch?): ")) << err.str();
            EXPECT_GT(err.str().size(), 50u);
            (*field)[field->size() / 2] ^= 0x01;
        }
    }
}

TEST(Envelope, CryptoExceptionsBecomeTheStagesLines) {
    const Bytes short_key(5, 1), nonce(12), tag(16), data(4);
    Bytes a, b, c;
    StreamCapture err(std::cerr);
    EXPECT_FALSE(aes_gcm_encrypt(short_key, data, a, b, c));
    const std::string encrypt_line = err.str();
    EXPECT_TRUE(encrypt_line.starts_with("[ERR] Crypto++ aes_gcm_encrypt: ")) << encrypt_line;
    EXPECT_NE(encrypt_line.find("5 is not a valid key length"), std::string::npos) << encrypt_line;
    EXPECT_FALSE(aes_gcm_decrypt(short_key, nonce, tag, data, a));
    EXPECT_NE(err.str().find("\n[ERR] Crypto++ aes_gcm_decrypt (tag mismatch?): "), std::string::npos) << err.str();
}

TEST(Envelope, KeyIsTheSha256OfTheSharedSecret) {
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    std::uint8_t key[32];
    ASSERT_TRUE(derive_aes256_from_shared(abc, 3, key));
    EXPECT_EQ(Bytes(key, key + 32), from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

}  // namespace
