// A whole restore: container, cipher.key and kyber.prv from the input, the
// working files in a temporary folder of the run's own. The first input byte
// chooses what the rest is:
//   0: a container, opened with the fixed key pair's files;
//   1: a CompressedStream, sealed here under the fixed pair's shared secret
//      into a container (random bytes never pass the GCM tag, so this is how
//      the fuzzer reaches the decoder, the pack reader and the restore);
//   2: u32 length + container, u32 length + cipher.key, then kyber.prv;
//   3: a plaintext (a pack, or a file's content), compressed here by the
//      SDK's encoder at its fastest setting and sealed as in 1, so that
//      mutations of a pack reach the restore whole.
// The container is opened here a second way and its stream decoded by the
// SDK's one-call decoder, which tells what the restore must give: nothing at
// the output, the file the stream holds, or the tree of the pack it holds.
// Whatever happens, no working file stays in the temporary folder and
// nothing appears in the scratch folder but the output.

#include <stdlib.h>
#include <unistd.h>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>

#include <LzmaEnc.h>

#include "compress_encrypt/entry_points.h"
#include "compress_encrypt/lzma_codec.h"
#include "support.h"

namespace {

// The restore writes the whole stream's output to disk: only streams that
// the one-call decoder finishes within this many bytes are restored.
constexpr std::size_t kRoom = 1 << 20;

std::string g_base;
std::string g_scratch;
rlim_t g_open_files = 0;

struct Parts {
    fuzz::Bytes container, cipher_key, secret_key;
};

std::span<const std::uint8_t> take_prefixed(std::span<const std::uint8_t>& rest) {
    if (rest.size() < 4) {
        const auto all = rest;
        rest = {};
        return all;
    }
    const std::size_t n = std::min<std::size_t>(fuzz::le32(rest.data()), rest.size() - 4);
    const auto piece = rest.subspan(4, n);
    rest = rest.subspan(4 + n);
    return piece;
}

fuzz::Bytes seal(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> shared_secret) {
    static const std::uint8_t kNonce[kGcmNonceBytes] = {'f', 'i', 'x', 'e', 'd', ' ', 'n', 'o', 'n', 'c', 'e', '!'};
    fuzz::Bytes sealed(kNonce, kNonce + sizeof kNonce);
    CryptoPP::GCM<CryptoPP::AES>::Encryption gcm;
    gcm.SetKeyWithIV(shared_secret.data(), shared_secret.size(), kNonce, sizeof kNonce);
    std::string out;
    CryptoPP::AuthenticatedEncryptionFilter filter(gcm, new CryptoPP::StringSink(out), false,
                                                   static_cast<int>(kGcmTagBytes));
    filter.Put(stream.data(), stream.size());
    filter.MessageEnd();
    sealed.insert(sealed.end(), out.begin(), out.end());
    return sealed;
}

// A CompressedStream of `plain` with the end marker, made quickly: the
// smallest dictionary, hash chains, and one encoder kept for every run, so
// its tables are mapped once.
fuzz::Bytes compress_fast(std::span<const std::uint8_t> plain) {
    static const CLzmaEncHandle encoder = [] {
        const CLzmaEncHandle e = LzmaEnc_Create(&g_Alloc);
        CLzmaEncProps props;
        LzmaEncProps_Init(&props);
        props.level = 0;
        props.dictSize = 1 << 12;
        props.btMode = 0;
        props.numHashBytes = 4;
        props.numThreads = 1;
        if (e == nullptr || LzmaEnc_SetProps(e, &props) != SZ_OK) std::abort();
        return e;
    }();
    fuzz::Bytes stream(5 + plain.size() + plain.size() / 2 + 1024);
    SizeT props_len = 5;
    FUZZ_CHECK(LzmaEnc_WriteProperties(encoder, stream.data(), &props_len) == SZ_OK && props_len == 5);
    SizeT data_len = stream.size() - 5;
    FUZZ_CHECK(LzmaEnc_MemEncode(encoder, stream.data() + 5, &data_len, plain.data(), plain.size(), 1, nullptr,
                                 &g_Alloc, &g_Alloc) == SZ_OK);
    stream.resize(5 + data_len);
    return stream;
}

Parts split(std::span<const std::uint8_t> input) {
    const fuzz::FixedKeys& keys = fuzz::fixed_keys();
    const std::uint8_t mode = input[0] % 4;
    std::span<const std::uint8_t> rest = input.subspan(1);
    if (mode == 0) return {{rest.begin(), rest.end()}, keys.ciphertext, keys.secret_key};
    if (mode == 1) return {seal(rest, keys.shared_secret), keys.ciphertext, keys.secret_key};
    if (mode == 3) return {seal(compress_fast(rest), keys.shared_secret), keys.ciphertext, keys.secret_key};
    Parts parts;
    const auto container = take_prefixed(rest);
    const auto cipher_key = take_prefixed(rest);
    return {{container.begin(), container.end()}, {cipher_key.begin(), cipher_key.end()}, {rest.begin(), rest.end()}};
}

// The stream inside the container, opened with the raw shared secret that
// the key files give: nonce, ciphertext, tag.
std::optional<fuzz::Bytes> open_by_hand(const Parts& parts) {
    if (parts.secret_key.size() < kKyberSecretKeyBytes || parts.cipher_key.size() < kKyberCiphertextBytes ||
        parts.container.size() < kGcmNonceBytes + kGcmTagBytes)
        return std::nullopt;
    OQS_KEM* kem = OQS_KEM_new(OQS_KEM_alg_kyber_1024);
    FUZZ_CHECK(kem != nullptr);
    std::uint8_t shared[kKyberSharedSecretBytes];
    // A secret key whose own checks fail is refused by the KEM, and so by the restore.
    const bool decapsulated =
        OQS_KEM_decaps(kem, shared, parts.cipher_key.data(), parts.secret_key.data()) == OQS_SUCCESS;
    OQS_KEM_free(kem);
    if (!decapsulated) return std::nullopt;
    try {
        CryptoPP::GCM<CryptoPP::AES>::Decryption gcm;
        gcm.SetKeyWithIV(shared, sizeof shared, parts.container.data(), kGcmNonceBytes);
        std::string plain;
        CryptoPP::AuthenticatedDecryptionFilter filter(
            gcm, new CryptoPP::StringSink(plain),
            CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION | CryptoPP::AuthenticatedDecryptionFilter::MAC_AT_END,
            static_cast<int>(kGcmTagBytes));
        filter.Put(parts.container.data() + kGcmNonceBytes, parts.container.size() - kGcmNonceBytes);
        filter.MessageEnd();
        return fuzz::Bytes(plain.begin(), plain.end());
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

// What the restore must write at the output: nothing, or what the stream
// decodes to. Empty when the decoded output would be larger than kRoom.
struct Expected {
    bool too_large = false;
    std::optional<fuzz::Bytes> plain;
};

Expected expect(const Parts& parts) {
    Expected e;
    const std::optional<fuzz::Bytes> stream = open_by_hand(parts);
    // The restore takes no stream of the properties alone, and no dictionary
    // beyond its own.
    if (!stream || stream->size() <= kLzmaPropsBytes || fuzz::announced_dictionary(*stream) > kLzmaMaxDictionary)
        return e;
    fuzz::OneCall decoded = fuzz::one_call_decode(*stream, kRoom);
    if (decoded.filled) e.too_large = true;
    else if (decoded.code == 0) e.plain = std::move(decoded.out);
    return e;
}

void write_or_die(const std::string& path, std::span<const std::uint8_t> bytes) {
    FUZZ_CHECK(fuzz::write_bytes(path, bytes));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_program_output();
    g_base = fuzz::make_process_folder("fuzz_container_restore").string();
    g_scratch = g_base + "/run";
    g_open_files = fuzz::raise_open_file_limit();
    fuzz::fixed_keys();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return -1;
    const Parts parts = split({data, size});
    const Expected expected = expect(parts);
    if (expected.too_large) return -1;
    // What was sealed here must open to what it was made from.
    if (data[0] % 4 == 3) FUZZ_CHECK(expected.plain == fuzz::Bytes(data + 1, data + size));
    const fuzz::PackModel model = expected.plain ? fuzz::read_pack_model(*expected.plain) : fuzz::PackModel{};
    if (model.deepest + 64 > g_open_files / 2) return -1;

    const std::string tmp = g_scratch + "/tmp";
    const std::string keys = g_scratch + "/keys";
    const std::string container = g_scratch + "/c.lock";
    const std::string output = g_scratch + "/out";
    FUZZ_CHECK(::mkdir(g_scratch.c_str(), 0700) == 0 && ::mkdir(tmp.c_str(), 0700) == 0 &&
               ::mkdir(keys.c_str(), 0700) == 0);
    write_or_die(container, parts.container);
    write_or_die(keys + "/cipher.key", parts.cipher_key);
    write_or_die(keys + "/kyber.prv", parts.secret_key);
    FUZZ_CHECK(::setenv("TMPDIR", tmp.c_str(), 1) == 0);

    const bool restored = decrypt_path_any(container, output, keys);

    // A pack the reading here refuses is some file's content: restored as a
    // folder, its members may have climbed out of the output.
    const std::string as_pack = model.refusal.empty() ? "" : "the stream is no pack: " + model.refusal;
    FUZZ_CHECK(fuzz::names_in(tmp).empty());
    FUZZ_CHECK(fuzz::names_in(keys) == (std::set<std::string>{"cipher.key", "kyber.prv"}));
    FUZZ_CHECK_NOTE(fuzz::names_in(g_base) == std::set<std::string>{"run"},
                    "something was made above the output; " + as_pack);
    std::set<std::string> beside = fuzz::names_in(g_scratch);
    beside.erase("out");
    FUZZ_CHECK_NOTE(beside == (std::set<std::string>{"c.lock", "keys", "tmp"}),
                    "something was made beside the output; " + as_pack);

    if (!expected.plain) {
        FUZZ_CHECK(!restored);
        FUZZ_CHECK(fuzz::names_in(g_scratch).count("out") == 0);
    } else if (model.well_formed) {
        const fuzz::Tree tree = fuzz::snapshot(output);
        FUZZ_CHECK(restored || model.conflict || model.long_part);
        if (restored) {
            struct stat st {};
            FUZZ_CHECK(::lstat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
            FUZZ_CHECK_NOTE(!model.conflict && !model.long_part, "restored, though the pack holds " + model.obstacle);
            FUZZ_CHECK(tree == model.tree);
        } else {
            for (const auto& [path, node] : tree) FUZZ_CHECK(model.reachable.count(path) == 1);
        }
    } else {
        FUZZ_CHECK_NOTE(restored, "not restored as one file; " + as_pack);
        struct stat st {};
        FUZZ_CHECK_NOTE(::lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode),
                        "not restored as one file; " + as_pack);
        FUZZ_CHECK(fuzz::read_bytes(output) == expected.plain);
    }
    fuzz::remove_tree(g_scratch);
    return 0;
}
