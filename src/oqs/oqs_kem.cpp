// liboqs's KEM calls for "Kyber1024" over Botan's round-3 Kyber. Keys,
// ciphertexts and secrets are the raw round-3 byte layouts, so files written
// through this layer read the same as those of any other round-3 Kyber-1024.

#include "oqs/oqs.h"

#include "oqs/kyber.h"

#include <botan/kyber.h>
#include <botan/pubkey.h>
#include <botan/rng.h>
#include <botan/system_rng.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

namespace {

using RandomBytesFn = void (*)(uint8_t*, size_t);

std::atomic<RandomBytesFn> g_custom_random{nullptr};

// Hands every draw to the installed generator unchanged, one call per draw, so
// a deterministic generator sees exactly the calls the reference code makes.
class CustomRng final : public Botan::RandomNumberGenerator {
public:
    explicit CustomRng(RandomBytesFn fn) : fn_(fn) {}
    bool accepts_input() const override { return false; }
    std::string name() const override { return "custom"; }
    void clear() override {}
    bool is_seeded() const override { return true; }

private:
    void fill_bytes_with_input(std::span<uint8_t> out, std::span<const uint8_t>) override {
        if (!out.empty()) fn_(out.data(), out.size());
    }
    RandomBytesFn fn_;
};

// Runs `work` with the current random source; any failure inside becomes
// OQS_ERROR, because nothing may be thrown through a C-shaped interface.
template <typename Work>
OQS_STATUS with_rng(Work&& work) noexcept {
    try {
        if (const RandomBytesFn fn = g_custom_random.load()) {
            CustomRng rng(fn);
            work(rng);
        } else {
            Botan::System_RNG rng;
            work(rng);
        }
        return OQS_SUCCESS;
    } catch (...) {
        return OQS_ERROR;
    }
}

constexpr Botan::KyberMode::Mode kMode = Botan::KyberMode::Kyber1024_R3;

}  // namespace

extern "C" {

OQS_KEM* OQS_KEM_new(const char* method_name) {
    if (method_name == nullptr || std::strcmp(method_name, OQS_KEM_alg_kyber_1024) != 0) return nullptr;
    return new (std::nothrow) OQS_KEM{OQS_KEM_alg_kyber_1024, kKyberPublicKeyBytes, kKyberSecretKeyBytes, kKyberCiphertextBytes,
                                      kKyberSharedSecretBytes};
}

OQS_STATUS OQS_KEM_keypair(const OQS_KEM* kem, uint8_t* public_key, uint8_t* secret_key) {
    if (kem == nullptr || public_key == nullptr || secret_key == nullptr) return OQS_ERROR;
    return with_rng([&](Botan::RandomNumberGenerator& rng) {
        const Botan::Kyber_PrivateKey key(rng, kMode);
        const auto pk = key.raw_public_key_bits();
        const auto sk = key.private_key_bits();
        if (pk.size() != kKyberPublicKeyBytes || sk.size() != kKyberSecretKeyBytes) throw std::length_error("key size");
        std::copy(pk.begin(), pk.end(), public_key);
        std::copy(sk.begin(), sk.end(), secret_key);
    });
}

OQS_STATUS OQS_KEM_encaps(const OQS_KEM* kem, uint8_t* ciphertext, uint8_t* shared_secret,
                          const uint8_t* public_key) {
    if (kem == nullptr || ciphertext == nullptr || shared_secret == nullptr || public_key == nullptr) {
        return OQS_ERROR;
    }
    return with_rng([&](Botan::RandomNumberGenerator& rng) {
        const Botan::Kyber_PublicKey key(std::span(public_key, kKyberPublicKeyBytes), kMode);
        Botan::PK_KEM_Encryptor encryptor(key, "Raw");
        encryptor.encrypt(std::span(ciphertext, kKyberCiphertextBytes), std::span(shared_secret, kKyberSharedSecretBytes),
                          rng, kKyberSharedSecretBytes);
    });
}

OQS_STATUS OQS_KEM_decaps(const OQS_KEM* kem, uint8_t* shared_secret, const uint8_t* ciphertext,
                          const uint8_t* secret_key) {
    if (kem == nullptr || shared_secret == nullptr || ciphertext == nullptr || secret_key == nullptr) {
        return OQS_ERROR;
    }
    // A ciphertext made for another key still decapsulates (implicit
    // rejection): the caller learns of the mismatch from its own tag check.
    return with_rng([&](Botan::RandomNumberGenerator& rng) {
        const Botan::Kyber_PrivateKey key(std::span(secret_key, kKyberSecretKeyBytes), kMode);
        Botan::PK_KEM_Decryptor decryptor(key, rng, "Raw");
        decryptor.decrypt(std::span(shared_secret, kKyberSharedSecretBytes), std::span(ciphertext, kKyberCiphertextBytes),
                          kKyberSharedSecretBytes);
    });
}

void OQS_KEM_free(OQS_KEM* kem) { delete kem; }

void OQS_randombytes_custom_algorithm(void (*algorithm_ptr)(uint8_t* random_array, size_t bytes_to_read)) {
    g_custom_random.store(algorithm_ptr);
}

}  // extern "C"
