#include "png_embed/operations.h"

#include <cerrno>
#include <iostream>

#include <cryptopp/misc.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include "oqs/kem_handle.h"
#include "oqs/kyber.h"
#include "png_embed/envelope.h"
#include "png_embed/keys.h"
#include "png_embed/png_chunks.h"
#include "png_embed/whole_files.h"
#include "shared/aes_gcm.h"
#include "shared/printable.h"
#include "shared/signal_cleanup.h"

namespace {

// The secret key's bytes are wiped however the operation ends.
struct SecretBytes {
    std::vector<std::uint8_t> bytes;
    ~SecretBytes() { CryptoPP::SecureWipeBuffer(bytes.data(), bytes.size()); }
};

std::span<const std::uint8_t> view(const CryptoPP::SecByteBlock& block) { return {block.data(), block.size()}; }

// liboqs reads exactly its own lengths from every buffer it is given: a key
// file or kem_ct of another size is refused here, before it gets that far.
bool has_kem_size(std::size_t size, std::size_t expected, std::string_view key_file) {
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
bool public_key_belongs_to_secret_key(int keys, const std::vector<std::uint8_t>& pub) {
    SecretBytes prv;
    if (!read_file(keys, key_name(KYBER_PRV), prv.bytes)) {
        print_cannot("read", KYBER_PRV, errno);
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

bool run_embed(int keys, const std::string& input, const std::string& carrier, const std::string& output) {
    std::cout << "[INFO] Embedding '" << printable_name(input) << "' into carrier PNG '" << printable_name(carrier)
              << "' -> '" << printable_name(output) << "'\n";
    std::vector<std::uint8_t> plaintext;
    if (!read_file(input, plaintext)) {
        print_cannot("read", input, errno);
        std::cerr << "[ERR] cannot read input file '" << printable_name(input) << "'\n";
        return false;
    }
    if (!encrypt_and_embed(keys, std::move(plaintext), carrier, output)) return false;
    ignore_closed_pipe_from_now_on();
    std::cout << "[OK] Stego PNG written: " << printable_name(output) << "\n";
    return true;
}

bool encrypt_and_embed(int keys, std::vector<std::uint8_t> plaintext, const std::string& carrier,
                       const std::string& output) {
    std::vector<std::uint8_t> pub;
    if (!read_file(keys, key_name(KYBER_PUB), pub)) {
        print_cannot("read", KYBER_PUB, errno);
        std::cerr << "[ERR] cannot read Kyber public key from '" << KYBER_PUB << "'\n";
        return false;
    }
    if (!has_kem_size(pub.size(), kKyberPublicKeyBytes, "Kyber public key '" + std::string(KYBER_PUB) + "'"))
        return false;
    if (!public_key_belongs_to_secret_key(keys, pub)) return false;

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

    // The ciphertext goes to the image as it is, behind the envelope's head:
    // never copied into an envelope of its own.
    const std::vector<std::uint8_t> head = envelope_head(kem_ct, nonce, tag, ciphertext.size());
    if (!embed_into_png(carrier, output, {head, ciphertext})) {
        std::cerr << "[ERR] embed_into_png() failed\n";
        return false;
    }
    return true;
}

bool aes_gcm_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                     std::vector<std::uint8_t>& nonce, std::vector<std::uint8_t>& tag,
                     std::vector<std::uint8_t>& ciphertext) {
    GcmNonce fresh{};
    std::vector<std::uint8_t> sealed;  // ciphertext, then the tag
    std::string error;
    if (!aes_gcm_seal(key, plaintext, fresh, sealed, error)) {
        std::cerr << "[ERR] Crypto++ aes_gcm_encrypt: " << error << "\n";
        return false;
    }
    nonce.assign(fresh.begin(), fresh.end());
    tag.assign(sealed.end() - static_cast<std::ptrdiff_t>(kGcmTagBytes), sealed.end());
    sealed.resize(sealed.size() - kGcmTagBytes);
    ciphertext.swap(sealed);
    return true;
}

bool run_extract(int keys, const std::string& stego, const std::string& output) {
    std::cout << "[INFO] Extracting from stego PNG '" << printable_name(stego) << "' -> '" << printable_name(output)
              << "'\n";
    // The envelope is read where it lies in the image, never copied out of it.
    std::vector<std::uint8_t> image;
    std::span<const std::uint8_t> envelope;
    if (!extract_from_png(stego, image, envelope)) return false;
    if (!extract_and_decrypt(keys, envelope, output)) return false;
    ignore_closed_pipe_from_now_on();
    std::cout << "[OK] Payload restored to file: " << printable_name(output) << "\n";
    return true;
}

bool extract_and_decrypt(int keys, std::span<const std::uint8_t> envelope, const std::string& output) {
    StegoEnvelope parsed;
    if (!parse_envelope(envelope, parsed) || !has_kem_ct_size(parsed)) {
        std::cerr << "[ERR] invalid envelope in stego PNG\n";
        return false;
    }
    SecretBytes prv;
    if (!read_file(keys, key_name(KYBER_PRV), prv.bytes)) {
        // The line below already tells a missing key; any other failure needs its reason.
        if (errno != ENOENT) print_cannot("read", KYBER_PRV, errno);
        std::cerr << "[ERR] missing kyber.prv in '" << KYBER_PRV << "'\n";
        return false;
    }
    if (!has_kem_size(prv.bytes.size(), kKyberSecretKeyBytes, "Kyber secret key '" + std::string(KYBER_PRV) + "'"))
        return false;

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
        print_cannot("write", output, errno);
        std::cerr << "[ERR] cannot write outfile '" << printable_name(output) << "'\n";
        return false;
    }
    return true;
}

bool aes_gcm_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                     std::span<const std::uint8_t> tag, std::span<const std::uint8_t> ciphertext,
                     std::vector<std::uint8_t>& plaintext) {
    std::string error;
    if (aes_gcm_open(key, nonce, ciphertext, tag, plaintext, error)) return true;
    std::cerr << "[ERR] Crypto++ aes_gcm_decrypt (tag mismatch?): " << error << "\n";
    return false;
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
