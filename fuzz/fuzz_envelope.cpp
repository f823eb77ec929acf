// The envelope parser and its decryption with a fixed key pair in keys/.
// The first input byte chooses what the rest is:
//   even: an envelope, parsed and opened here a second way (its fields laid
//         out by hand, the key decapsulated and the payload opened with
//         Crypto++ directly); parse_envelope must give the same fields, and
//         extract_and_decrypt must succeed exactly when that opening does,
//         writing its plaintext, and otherwise write nothing;
//   odd:  a plaintext, sealed for the fixed key pair here and framed by
//         build_envelope; it must come out again unchanged.
// Either way the envelope ends where readable memory ends, so nothing, the
// prebuilt KEM included, reads past it unseen.

#include <fcntl.h>
#include <unistd.h>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/sha.h>

#include "png_embed/envelope.h"
#include "png_embed/operations.h"
#include "support.h"


namespace {

std::string g_folder;
std::string g_started_in;
int g_keys = -1;  // the keys folder, held as the program holds it
const char* const kOutput = "out.bin";

struct Fields {
    std::size_t kem_ct_len = 0;
    std::uint64_t payload_len = 0;
};

// kem_ct_len (u16 BE), kem_ct, nonce (12), tag (16), payload_len (u64 BE), payload.
std::optional<Fields> read_fields(std::span<const std::uint8_t> e) {
    if (e.size() < 2) return std::nullopt;
    Fields f;
    f.kem_ct_len = std::size_t{e[0]} << 8 | e[1];
    const std::size_t header = 2 + f.kem_ct_len + 12 + 16 + 8;
    if (e.size() < header) return std::nullopt;
    for (std::size_t i = header - 8; i < header; ++i) f.payload_len = f.payload_len << 8 | e[i];
    if (f.payload_len > e.size() - header) return std::nullopt;
    return f;
}

bool same_view(std::span<const std::uint8_t> view, std::span<const std::uint8_t> whole, std::size_t at,
               std::size_t n) {
    return view.data() == whole.data() + at && view.size() == n;
}

// The plaintext the fixed secret key opens, or nothing.
std::optional<fuzz::Bytes> open_by_hand(std::span<const std::uint8_t> e, const Fields& f) {
    if (f.kem_ct_len != kKyberCiphertextBytes) return std::nullopt;
    const fuzz::FixedKeys& keys = fuzz::fixed_keys();
    OQS_KEM* kem = OQS_KEM_new(OQS_KEM_alg_kyber_1024);
    FUZZ_CHECK(kem != nullptr);
    std::uint8_t shared[kKyberSharedSecretBytes];
    FUZZ_CHECK(OQS_KEM_decaps(kem, shared, e.data() + 2, keys.secret_key.data()) == OQS_SUCCESS);
    OQS_KEM_free(kem);
    std::uint8_t key[32];
    CryptoPP::SHA256().CalculateDigest(key, shared, sizeof shared);
    const std::uint8_t* nonce = e.data() + 2 + f.kem_ct_len;
    const std::uint8_t* tag = nonce + 12;
    const std::uint8_t* payload = tag + 16 + 8;
    try {
        CryptoPP::GCM<CryptoPP::AES>::Decryption gcm;
        gcm.SetKeyWithIV(key, sizeof key, nonce, 12);
        fuzz::Bytes plain(static_cast<std::size_t>(f.payload_len));
        CryptoPP::AuthenticatedDecryptionFilter filter(gcm, new CryptoPP::ArraySink(plain.data(), plain.size()),
                                                       CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION, 16);
        filter.Put(payload, static_cast<std::size_t>(f.payload_len));
        filter.Put(tag, 16);
        filter.MessageEnd();
        return plain;
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

// Seals `plain` for the fixed key pair's one encapsulation, the way an
// embed does: the key is SHA-256 of the shared secret.
fuzz::Bytes seal(std::span<const std::uint8_t> plain) {
    static const std::uint8_t kNonce[12] = {'e', 'n', 'v', 'e', 'l', 'o', 'p', 'e', ' ', 'i', 'v', '.'};
    const fuzz::FixedKeys& keys = fuzz::fixed_keys();
    std::uint8_t key[32];
    CryptoPP::SHA256().CalculateDigest(key, keys.shared_secret.data(), keys.shared_secret.size());
    CryptoPP::GCM<CryptoPP::AES>::Encryption gcm;
    gcm.SetKeyWithIV(key, sizeof key, kNonce, sizeof kNonce);
    std::string sealed;  // ciphertext, then the tag
    CryptoPP::AuthenticatedEncryptionFilter filter(gcm, new CryptoPP::StringSink(sealed), false, 16);
    filter.Put(plain.data(), plain.size());
    filter.MessageEnd();
    const fuzz::Bytes ciphertext(sealed.begin(), sealed.end() - 16);
    const fuzz::Bytes tag(sealed.end() - 16, sealed.end());
    return build_envelope(keys.ciphertext, kNonce, tag, ciphertext);
}

}  // namespace

// A folder of its own with the fixed pair in keys/, where the decryption
// looks for the secret key. Every run works in it and then returns to the
// folder it started in, where libFuzzer's relative paths lead.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_program_output();
    g_started_in = std::filesystem::current_path().string();
    g_folder = fuzz::make_process_folder("fuzz_envelope").string();
    const fuzz::FixedKeys& keys = fuzz::fixed_keys();
    if (::mkdir((g_folder + "/keys").c_str(), 0700) != 0 ||
        !fuzz::write_bytes(g_folder + "/keys/kyber.pub", keys.public_key) ||
        !fuzz::write_bytes(g_folder + "/keys/kyber.prv", keys.secret_key))
        std::abort();
    g_keys = ::open((g_folder + "/keys").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (g_keys < 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;
    FUZZ_CHECK(::chdir(g_folder.c_str()) == 0);
    const bool sealed = data[0] % 2 == 1;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    // Nothing readable after the envelope: a length the parser or the
    // decryption trusts past its bytes faults at once.
    const fuzz::Bytes sealed_bytes = sealed ? seal(rest) : fuzz::Bytes{};
    const fuzz::GuardedBytes guarded(sealed ? std::span<const std::uint8_t>(sealed_bytes) : rest);
    const std::span<const std::uint8_t> envelope = guarded.bytes();

    const std::optional<Fields> fields = read_fields(envelope);
    StegoEnvelope parsed;
    FUZZ_CHECK(parse_envelope(envelope, parsed) == fields.has_value());
    std::optional<fuzz::Bytes> expected;
    if (fields) {
        const std::size_t header = 2 + fields->kem_ct_len + 36;
        FUZZ_CHECK(same_view(parsed.kem_ct, envelope, 2, fields->kem_ct_len));
        FUZZ_CHECK(same_view(parsed.gcm_nonce, envelope, 2 + fields->kem_ct_len, 12));
        FUZZ_CHECK(same_view(parsed.gcm_tag, envelope, 2 + fields->kem_ct_len + 12, 16));
        FUZZ_CHECK(same_view(parsed.payload_ct, envelope, header, static_cast<std::size_t>(fields->payload_len)));
        expected = open_by_hand(envelope, *fields);
    }
    if (sealed) {
        FUZZ_CHECK(expected.has_value());
        FUZZ_CHECK(*expected == fuzz::Bytes(rest.begin(), rest.end()));
    }

    const bool opened = extract_and_decrypt(g_keys, envelope, kOutput);
    FUZZ_CHECK(opened == expected.has_value());
    if (opened) {
        FUZZ_CHECK(fuzz::read_bytes(kOutput) == expected);
        FUZZ_CHECK(::unlink(kOutput) == 0);
    }
    // A failure writes nothing, and no working file stays behind either way.
    FUZZ_CHECK(fuzz::names_in(".") == std::set<std::string>{"keys"});
    FUZZ_CHECK(fuzz::names_in("keys") == (std::set<std::string>{"kyber.prv", "kyber.pub"}));
    FUZZ_CHECK(::chdir(g_started_in.c_str()) == 0);
    return 0;
}
