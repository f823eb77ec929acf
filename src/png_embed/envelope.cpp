/*
 * Writes and reads the StegoEnvelope layout. envelope_head lays out every field before the
 * ciphertext, and build_envelope appends the ciphertext to it. parse_envelope checks the lengths
 * and fills a StegoEnvelope with views into the bytes it was given.
 */
#include "png_embed/envelope.h"

#include <iostream>

std::vector<std::uint8_t> envelope_head(std::span<const std::uint8_t> kem_ct, std::span<const std::uint8_t> nonce,
                                        std::span<const std::uint8_t> tag, std::uint64_t payload_len) {
    std::vector<std::uint8_t> out;
    // Reserves the exact head size, so the inserts below never reallocate.
    out.reserve(2 + kem_ct.size() + nonce.size() + tag.size() + 8);
    out.push_back(static_cast<std::uint8_t>(kem_ct.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(kem_ct.size()));
    out.insert(out.end(), kem_ct.begin(), kem_ct.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), tag.begin(), tag.end());
    // Eight bytes, most significant first: shifts 56, 48, …, 0.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(payload_len >> shift));
    return out;
}

std::vector<std::uint8_t> build_envelope(std::span<const std::uint8_t> kem_ct, std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> tag, std::span<const std::uint8_t> ciphertext) {
    std::vector<std::uint8_t> out = envelope_head(kem_ct, nonce, tag, ciphertext.size());
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return out;
}

bool parse_envelope(std::span<const std::uint8_t> bytes, StegoEnvelope& envelope) {
    if (bytes.size() < 2) {
        std::cerr << "[ERR] envelope too small (no encaps length)\n";
        return false;
    }
    // The big-endian u16 from the first two bytes; for example, 0x06 0x20 gives 1568.
    const std::size_t kem_ct_len = std::size_t{bytes[0]} << 8 | bytes[1];
    // The fixed 38 framing bytes plus kem_ct: 1606 for a 1568-byte kem_ct.
    const std::size_t header = kem_ct_len + kEnvelopeFrameBytes;
    if (bytes.size() < header) {
        std::cerr << "[ERR] envelope size inconsistent\n";
        return false;
    }
    std::uint64_t payload_len = 0;
    // payload_len is read from the last eight bytes of the header.
    for (const std::uint8_t b : bytes.subspan(header - 8, 8)) payload_len = payload_len << 8 | b;
    // Judged against what is left, so no claimed length can overflow a sum.
    if (payload_len > bytes.size() - header) {
        std::cerr << "[ERR] envelope claims ciphertext bigger than buffer\n";
        return false;
    }
    // These spans point into `bytes`, so `bytes` must outlive `envelope`.
    envelope.kem_ct = bytes.subspan(2, kem_ct_len);
    envelope.gcm_nonce = bytes.subspan(2 + kem_ct_len, kGcmNonceBytes);
    envelope.gcm_tag = bytes.subspan(2 + kem_ct_len + kGcmNonceBytes, kGcmTagBytes);
    envelope.payload_ct = bytes.subspan(header, payload_len);
    return true;
}
