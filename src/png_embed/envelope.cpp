#include "png_embed/envelope.h"

#include <iostream>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include "oqs/kem_handle.h"
#include "png_embed/keys.h"
#include "png_embed/png_chunks.h"
#include "shared/sizes.h"

namespace {

// kem_ct_len, nonce, tag and payload_len: the envelope's bytes around kem_ct.
constexpr std::size_t kEnvelopeFrameBytes = 2 + kGcmNonceBytes + kGcmTagBytes + 8;
static_assert(kEnvelopeFrameBytes + kKyberCiphertextBytes == 1606);  // the envelope of an empty file
constexpr int kTagBytes = static_cast<int>(kGcmTagBytes);

using Gcm = CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>;

// The secret key's bytes are wiped however the operation ends.
struct SecretBytes {
    std::vector<std::uint8_t> bytes;
    ~SecretBytes() { CryptoPP::SecureWipeBuffer(bytes.data(), bytes.size()); }
};

std::span<const std::uint8_t> view(const CryptoPP::SecByteBlock& block) { return {block.data(), block.size()}; }

// liboqs reads exactly its own lengths from every buffer it is given: a key
// file or kem_ct of another size is refused here, before it gets that far.
bool has_kem_size(std::size_t size, std::size_t expected, const std::string& key_file) {
    if (size == expected) return true;
    std::cerr << "[ERR] " << key_file << " has " << size << " bytes, not " << expected << "\n";
    return false;
}

bool has_kem_ct_size(const StegoEnvelope& envelope) {
    if (envelope.kem_ct.size() == kKyberCiphertextBytes) return true;
    std::cerr << "[ERR] envelope field kem_ct_len is " << envelope.kem_ct.size() << ", not " << kKyberCiphertextBytes
              << "\n";
    return false;
}

// Only kyber.prv can ever open what is embedded for kyber.pub: a public key
// of another pair (a copy from elsewhere, a folder put together by hand) would
// take the secret where no key can reach it.
bool public_key_belongs_to_secret_key(const std::vector<std::uint8_t>& pub) {
    SecretBytes prv;
    if (!read_file(KYBER_PRV, prv.bytes)) {
        std::cerr << "[ERR] cannot read '" << KYBER_PRV << "' to check that '" << KYBER_PUB
                  << "' is its public key\n";
        return false;
    }
    if (public_key_inside_secret_key(prv.bytes) != pub) {
        std::cerr << "[ERR] '" << KYBER_PUB << "' is not the public key of '" << KYBER_PRV
                  << "': a file embedded for it could never be extracted\n";
        return false;
    }
    return true;
}

}  // namespace

bool run_embed(const std::string& input, const std::string& carrier, const std::string& output) {
    std::cout << "[INFO] Embedding '" << input << "' into carrier PNG '" << carrier << "' -> '" << output << "'\n";
    std::vector<std::uint8_t> plaintext;
    if (!read_file(input, plaintext)) {
        std::cerr << "[ERR] cannot read input file '" << input << "'\n";
        return false;
    }
    if (!encrypt_and_embed(std::move(plaintext), carrier, output)) return false;
    std::cout << "[OK] Stego PNG written: " << output << "\n";
    return true;
}

bool encrypt_and_embed(std::vector<std::uint8_t> plaintext, const std::string& carrier, const std::string& output) {
    std::vector<std::uint8_t> pub;
    if (!read_file(KYBER_PUB, pub)) {
        std::cerr << "[ERR] cannot read Kyber public key from '" << KYBER_PUB << "'\n";
        return false;
    }
    if (!has_kem_size(pub.size(), kKyberPublicKeyBytes, "Kyber public key '" + KYBER_PUB + "'")) return false;
    if (!public_key_belongs_to_secret_key(pub)) return false;

    KemHandle kem = new_kyber_kem();
    if (!kem) {
        std::cerr << "[ERR] OQS_KEM_new(OQS_KEM_alg_kyber_1024) failed in encrypt_and_embed\n";
        return false;
    }
    std::vector<std::uint8_t> kem_ct(kem->length_ciphertext);
    CryptoPP::SecByteBlock shared(kem->length_shared_secret);
    if (OQS_KEM_encaps(kem.get(), kem_ct.data(), shared.data(), pub.data()) != OQS_SUCCESS) {
        std::cerr << "[ERR] OQS_KEM_encaps() failed\n";
        return false;
    }
    CryptoPP::SecByteBlock key(kAes256KeyBytes);
    if (!derive_aes256_from_shared(shared.data(), shared.size(), key.data())) {
        std::cerr << "[ERR] derive_aes256_from_shared() failed\n";
        return false;
    }
    std::vector<std::uint8_t> nonce, tag, ciphertext;
    const bool encrypted = aes_gcm_encrypt(view(key), plaintext, nonce, tag, ciphertext);
    std::vector<std::uint8_t>().swap(plaintext);  // the whole file need not be held twice from here on
    if (!encrypted) {
        std::cerr << "[ERR] aes_gcm_encrypt() failed\n";
        return false;
    }
    kem.reset();

    const std::vector<std::uint8_t> envelope = build_envelope(kem_ct, nonce, tag, ciphertext);
    std::vector<std::uint8_t>().swap(ciphertext);
    if (!embed_into_png(carrier, output, envelope)) {
        std::cerr << "[ERR] embed_into_png() failed\n";
        return false;
    }
    return true;
}

bool aes_gcm_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                     std::vector<std::uint8_t>& nonce, std::vector<std::uint8_t>& tag,
                     std::vector<std::uint8_t>& ciphertext) {
    try {
        nonce.assign(kGcmNonceBytes, 0);
        tag.assign(kGcmTagBytes, 0);
        CryptoPP::AutoSeededRandomPool rng;
        rng.GenerateBlock(nonce.data(), nonce.size());
        Gcm::Encryption gcm;
        gcm.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
        std::vector<std::uint8_t> sealed;  // ciphertext, then the tag
        sealed.reserve(plaintext.size() + kGcmTagBytes);
        CryptoPP::AuthenticatedEncryptionFilter filter(gcm, new CryptoPP::VectorSink(sealed), false, kTagBytes);
        filter.Put(plaintext.data(), plaintext.size());
        filter.MessageEnd();
        const auto tag_at = sealed.end() - kTagBytes;
        std::copy(tag_at, sealed.end(), tag.begin());
        sealed.erase(tag_at, sealed.end());
        ciphertext.swap(sealed);
        return true;
    } catch (const CryptoPP::Exception& e) {
        std::cerr << "[ERR] Crypto++ aes_gcm_encrypt: " << e.what() << "\n";
        return false;
    }
}

std::vector<std::uint8_t> build_envelope(std::span<const std::uint8_t> kem_ct, std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> tag, std::span<const std::uint8_t> ciphertext) {
    std::vector<std::uint8_t> out;
    out.reserve(2 + kem_ct.size() + nonce.size() + tag.size() + 8 + ciphertext.size());
    out.push_back(static_cast<std::uint8_t>(kem_ct.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(kem_ct.size()));
    out.insert(out.end(), kem_ct.begin(), kem_ct.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), tag.begin(), tag.end());
    const std::uint64_t payload_len = ciphertext.size();
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(payload_len >> shift));
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return out;
}

bool run_extract(const std::string& stego, const std::string& output) {
    std::cout << "[INFO] Extracting from stego PNG '" << stego << "' -> '" << output << "'\n";
    std::vector<std::uint8_t> envelope;
    if (!extract_from_png(stego, envelope)) return false;
    if (!extract_and_decrypt(envelope, output)) return false;
    std::cout << "[OK] Payload restored to file: " << output << "\n";
    return true;
}

bool extract_and_decrypt(std::span<const std::uint8_t> envelope, const std::string& output) {
    StegoEnvelope parsed;
    if (!parse_envelope(envelope, parsed) ||
        !has_kem_ct_size(parsed)) {
        std::cerr << "[ERR] invalid envelope in stego PNG\n";
        return false;
    }
    SecretBytes prv;
    if (!read_file(KYBER_PRV, prv.bytes)) {
        std::cerr << "[ERR] missing kyber.prv in '" << KYBER_PRV << "'\n";
        return false;
    }
    if (!has_kem_size(prv.bytes.size(), kKyberSecretKeyBytes, "Kyber secret key '" + KYBER_PRV + "'")) return false;

    KemHandle kem = new_kyber_kem();
    if (!kem) {
        std::cerr << "[ERR] OQS_KEM_new(OQS_KEM_alg_kyber_1024) failed in extract_and_decrypt\n";
        return false;
    }
    // A secret key that does not belong to kem_ct still yields *a* secret; the
    // GCM tag check below is what tells that this image was not made for it.
    CryptoPP::SecByteBlock shared(kem->length_shared_secret);
    if (OQS_KEM_decaps(kem.get(), shared.data(), parsed.kem_ct.data(), prv.bytes.data()) != OQS_SUCCESS) {
        std::cerr << "[ERR] OQS_KEM_decaps() failed (wrong keypair for this stego?)\n";
        return false;
    }
    CryptoPP::SecByteBlock key(kAes256KeyBytes);
    if (!derive_aes256_from_shared(shared.data(), shared.size(), key.data())) {
        std::cerr << "[ERR] derive_aes256_from_shared() failed (decrypt)\n";
        return false;
    }
    kem.reset();

    std::vector<std::uint8_t> plaintext;
    if (!aes_gcm_decrypt(view(key), parsed.gcm_nonce, parsed.gcm_tag, parsed.payload_ct, plaintext)) {
        std::cerr << "[ERR] AES-GCM decrypt fail (tag mismatch?)\n";
        return false;
    }
    if (!write_file(output, plaintext)) {
        std::cerr << "[ERR] cannot write outfile '" << output << "'\n";
        return false;
    }
    return true;
}

bool parse_envelope(std::span<const std::uint8_t> bytes, StegoEnvelope& envelope) {
    if (bytes.size() < 2) {
        std::cerr << "[ERR] envelope too small (no encaps length)\n";
        return false;
    }
    const std::size_t kem_ct_len = std::size_t{bytes[0]} << 8 | bytes[1];
    const std::size_t header = kem_ct_len + kEnvelopeFrameBytes;
    if (bytes.size() < header) {
        std::cerr << "[ERR] envelope size inconsistent\n";
        return false;
    }
    std::uint64_t payload_len = 0;
    for (const std::uint8_t b : bytes.subspan(header - 8, 8)) payload_len = payload_len << 8 | b;
    // Judged against what is left, so no claimed length can overflow a sum.
    if (payload_len > bytes.size() - header) {
        std::cerr << "[ERR] envelope claims ciphertext bigger than buffer\n";
        return false;
    }
    envelope.kem_ct = bytes.subspan(2, kem_ct_len);
    envelope.gcm_nonce = bytes.subspan(2 + kem_ct_len, kGcmNonceBytes);
    envelope.gcm_tag = bytes.subspan(2 + kem_ct_len + kGcmNonceBytes, kGcmTagBytes);
    envelope.payload_ct = bytes.subspan(header, payload_len);
    return true;
}

bool aes_gcm_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> tag, std::span<const std::uint8_t> ciphertext,
                     std::vector<std::uint8_t>& plaintext) {
    try {
        Gcm::Decryption gcm;
        gcm.SetKeyWithIV(key.data(), key.size(), nonce.data(), nonce.size());
        std::vector<std::uint8_t> opened;
        opened.reserve(ciphertext.size());
        // The filter expects the tag after the ciphertext and throws when it
        // does not verify; the two parts are fed in turn, not joined in a copy.
        CryptoPP::AuthenticatedDecryptionFilter filter(gcm, new CryptoPP::VectorSink(opened),
                                                       CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION,
                                                       kTagBytes);
        filter.Put(ciphertext.data(), ciphertext.size());
        filter.Put(tag.data(), tag.size());
        filter.MessageEnd();
        plaintext.swap(opened);
        return true;
    } catch (const CryptoPP::Exception& e) {
        std::cerr << "[ERR] Crypto++ aes_gcm_decrypt (tag mismatch?): " << e.what() << "\n";
        return false;
    }
}

bool derive_aes256_from_shared(const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
    try {
        CryptoPP::SHA256().CalculateDigest(out, data, length);
        return true;
    } catch (const CryptoPP::Exception& e) {
        std::cerr << "[ERR] Crypto++ derive_aes256_from_shared: " << e.what() << "\n";
        return false;
    }
}
