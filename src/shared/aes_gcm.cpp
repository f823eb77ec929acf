/*
 * Wraps Crypto++ GCM with 2K tables for sealing and opening. Each function builds its result in a
 * local vector and swaps it into the caller's vector only after MessageEnd returns. A thrown
 * CryptoPP::Exception therefore leaves that vector untouched and puts the library text in `error`.
 */
#include "shared/aes_gcm.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/osrng.h>

namespace {

using Gcm = CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>;
// The filters take the tag size as an int, and 16 fits.
constexpr int kTagBytes = static_cast<int>(kGcmTagBytes);

}  // namespace

bool aes_gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext, GcmNonce& nonce,
                  std::vector<std::uint8_t>& sealed, std::string& error) {
    try {
        CryptoPP::AutoSeededRandomPool rng;
        // The nonce is drawn before keying, so the caller's nonce is overwritten even when a later
        // step throws.
        rng.GenerateBlock(nonce.data(), nonce.size());
        Gcm::Encryption gcm;
        gcm.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
        std::vector<std::uint8_t> out;
        out.reserve(plaintext.size() + kGcmTagBytes);
        // false keeps associated data out of the sink. The filter appends the tag after the
        // ciphertext, and it owns the VectorSink it is given.
        CryptoPP::AuthenticatedEncryptionFilter filter(gcm, new CryptoPP::VectorSink(out), false, kTagBytes);
        filter.Put(plaintext.data(), plaintext.size());
        filter.MessageEnd();
        sealed.swap(out);
        return true;
    } catch (const CryptoPP::Exception& e) {
        error = e.what();
        return false;
    }
}

bool aes_gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag,
                  std::vector<std::uint8_t>& plaintext, std::string& error) {
    try {
        Gcm::Decryption gcm;
        gcm.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
        std::vector<std::uint8_t> opened;
        // GCM output is exactly as long as its ciphertext, so this reserve is the final size.
        opened.reserve(ciphertext.size());
        // The filter takes the tag after the ciphertext and throws when it does
        // not verify; the two parts are fed in turn, not joined in a copy.
        CryptoPP::AuthenticatedDecryptionFilter filter(gcm, new CryptoPP::VectorSink(opened),
                                                       CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION |
                                                           CryptoPP::AuthenticatedDecryptionFilter::MAC_AT_END,
                                                       kTagBytes);
        filter.Put(ciphertext.data(), ciphertext.size());
        // With MAC_AT_END, the last kTagBytes bytes fed are taken as the tag. MessageEnd throws on
        // a mismatch before the swap below is reached.
        filter.Put(tag.data(), tag.size());
        filter.MessageEnd();
        plaintext.swap(opened);
        return true;
    } catch (const CryptoPP::Exception& e) {
        error = e.what();
        return false;
    }
}
