/*
 * Checks the byte layout that build_envelope writes and parse_envelope reads back: a two-byte
 * big-endian kem_ct length, kem_ct, a 12-byte nonce, a 16-byte tag, an eight-byte big-endian
 * payload length, then the payload. One test builds an envelope and parses it back. Another feeds
 * malformed buffers and matches the single error line sent to std::cerr. A third checks the edge
 * cases the parser accepts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "png_embed/envelope.h"
#include "test_support.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies a parsed span into a vector so gtest can compare it with the bytes that went in.
Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// An envelope with the given kem_ct length field, payload_len field, and
// `after` bytes following payload_len.
Bytes envelope_with(std::uint16_t kem_ct_len, std::uint64_t payload_len, std::size_t after) {
    // 28 is the 12-byte nonce plus the 16-byte tag; every byte before the length fields is 0xAB.
    Bytes e(2 + kem_ct_len + 28, 0xAB);
    e[0] = static_cast<std::uint8_t>(kem_ct_len >> 8);
    e[1] = static_cast<std::uint8_t>(kem_ct_len);
    // Writes payload_len big-endian, most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8) e.push_back(static_cast<std::uint8_t>(payload_len >> shift));
    const Bytes tail = random_bytes(after, 5);
    e.insert(e.end(), tail.begin(), tail.end());
    return e;
}

TEST(Envelope, BuildLaysOutTheFieldsAndParseGivesThemBack) {
    const Bytes kem_ct = random_bytes(1568, 1), nonce = random_bytes(12, 2), tag = random_bytes(16, 3),
                ciphertext = random_bytes(300, 4);
    const Bytes e = build_envelope(kem_ct, nonce, tag, ciphertext);
    // The header is 1606 = 2 + 1568 + 12 + 16 + 8 bytes, and the 300 ciphertext bytes follow it.
    ASSERT_EQ(e.size(), 1606u + 300u);
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 2), (Bytes{0x06, 0x20}));
    // 0x012C is 300, the payload length, placed right after the tag.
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
    // A full 1606-byte header minus one byte, so the fixed fields no longer fit.
    Bytes cut = envelope_with(1568, 0, 0);
    cut.pop_back();
    // With kem_ct_len 0 the smallest whole envelope is 2 + 28 + 8 = 38 bytes, so 37 is one short.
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
        // Captures std::cerr anew for each case so every error line is checked on its own.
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
    // payload_len 3 takes bytes 1606 to 1608, and the five bytes after them stay out of
    // payload_ct.
    EXPECT_EQ(bytes_of(parsed.payload_ct), Bytes(trailing.begin() + 1606, trailing.begin() + 1609));

    // Whether kem_ct has the KEM's length is the caller's concern.
    ASSERT_TRUE(parse_envelope(envelope_with(0, 0, 0), parsed));
    EXPECT_TRUE(parsed.kem_ct.empty());
}

}  // namespace
