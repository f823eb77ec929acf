// The floor under Glimmerhide's figures: Crypto++ AES-256-GCM alone over the
// same bytes, whole file in memory, 2K tables, one pass through the filters,
// as the program does it, without the key encapsulation and the PNG.
//
//   gcm_probe encrypt <in> <out> <key-file>   writes nonce, ciphertext, tag
//   gcm_probe decrypt <in> <out> <key-file>   checks the tag, writes the plaintext
//   gcm_probe carrier <out.png> [side]        a small RGB PNG to embed into
//
// encrypt and decrypt print "codec_seconds=S in_bytes=N out_bytes=M": the
// cipher's time alone, without reading or writing files.

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include <crypto++/aes.h>
#include <crypto++/filters.h>
#include <crypto++/gcm.h>
#include <crypto++/osrng.h>
#include <crypto++/secblock.h>
#include <crypto++/sha.h>
#include <zlib.h>

#include "probe_io.h"

namespace {

using probe::print_figures;
using probe::read_whole;
using probe::seconds_since;
using probe::write_parts;

constexpr std::size_t kNonceBytes = 12;
// The filters take the tag size as an int. Encryption appends the 16-byte tag after the
// ciphertext, and decryption expects it as the last 16 bytes it is given.
constexpr int kTagBytes = 16;
// This is the exact size decrypt demands of a key file. It equals SHA-256's digest size, so the
// key encrypt writes always passes that check.
constexpr std::size_t kKeyBytes = 32;

using Bytes = std::vector<std::uint8_t>;

// Encrypts the whole input under a fresh key and nonce. It writes the nonce, ciphertext and tag to
// out_path and the raw 32-byte key to key_path, and times only the cipher block between the two
// clock reads.
int encrypt(const std::string& in_path, const std::string& out_path, const std::string& key_path) {
    Bytes plain;
    if (!read_whole(in_path, plain)) {
        std::cerr << "gcm_probe: cannot read " << in_path << '\n';
        return 1;
    }
    CryptoPP::AutoSeededRandomPool rng;
    // The key is a digest of a fresh 32-byte secret, as the program derives it.
    CryptoPP::SecByteBlock secret(kKeyBytes), key(CryptoPP::SHA256::DIGESTSIZE);
    rng.GenerateBlock(secret, secret.size());
    // Only the derived key is written out; the secret is dropped once the key has been computed.
    CryptoPP::SHA256().CalculateDigest(key, secret, secret.size());
    std::array<std::uint8_t, kNonceBytes> nonce{};
    rng.GenerateBlock(nonce.data(), nonce.size());

    Bytes sealed;
    const auto start = std::chrono::steady_clock::now();
    try {
        CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Encryption gcm;
        gcm.SetKeyWithIV(key, key.size(), nonce.data(), nonce.size());
        // The output is the plaintext length plus the tag, so reserving it keeps the sink from
        // reallocating inside the timed pass. For example, 1000 plaintext bytes give 1016 here and
        // a 1028-byte file with the nonce.
        sealed.reserve(plain.size() + kTagBytes);
        // The filter takes ownership of the VectorSink. false means no separate channel for
        // additional authenticated data.
        CryptoPP::AuthenticatedEncryptionFilter filter(gcm, new CryptoPP::VectorSink(sealed), false, kTagBytes);
        filter.Put(plain.data(), plain.size());
        // MessageEnd flushes the last block and appends the tag; without it, sealed would lack the
        // tag.
        filter.MessageEnd();
    } catch (const CryptoPP::Exception& e) {
        std::cerr << "gcm_probe: " << e.what() << '\n';
        return 1;
    }
    const double seconds = seconds_since(start);
    // Parts are written in order, so the nonce comes first, which is where decrypt looks for it.
    if (!write_parts(out_path, {{nonce.data(), nonce.size()}, {sealed.data(), sealed.size()}}) ||
        !write_parts(key_path, {{key.data(), key.size()}})) {
        std::cerr << "gcm_probe: cannot write " << out_path << " or " << key_path << '\n';
        return 1;
    }
    print_figures(seconds, plain.size(), nonce.size() + sealed.size());
    return 0;
}

// Needs a 32-byte key and a sealed file of at least 28 bytes (nonce plus tag). Exactly 28 bytes
// decrypts to an empty plaintext.
int decrypt(const std::string& in_path, const std::string& out_path, const std::string& key_path) {
    Bytes sealed, key;
    if (!read_whole(in_path, sealed) || !read_whole(key_path, key) || key.size() != kKeyBytes ||
        sealed.size() < kNonceBytes + kTagBytes) {
        std::cerr << "gcm_probe: cannot read a sealed file " << in_path << " and its key " << key_path << '\n';
        return 1;
    }
    Bytes plain;
    const auto start = std::chrono::steady_clock::now();
    try {
        CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>::Decryption gcm;
        // The IV is the first 12 bytes of the sealed file, as encrypt wrote them.
        gcm.SetKeyWithIV(key.data(), key.size(), sealed.data(), kNonceBytes);
        // The check above guarantees this subtraction cannot wrap.
        plain.reserve(sealed.size() - kNonceBytes - kTagBytes);
        // With THROW_EXCEPTION, a tag mismatch throws at MessageEnd, the handler below returns 1,
        // and no output file is written.
        CryptoPP::AuthenticatedDecryptionFilter filter(gcm, new CryptoPP::VectorSink(plain),
                                                       CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION,
                                                       kTagBytes);
        // The ciphertext and the trailing tag are fed together; the filter treats the last 16
        // bytes as the tag.
        filter.Put(sealed.data() + kNonceBytes, sealed.size() - kNonceBytes);
        filter.MessageEnd();
    } catch (const CryptoPP::Exception& e) {
        std::cerr << "gcm_probe: " << e.what() << '\n';
        return 1;
    }
    const double seconds = seconds_since(start);
    if (!write_parts(out_path, {{plain.data(), plain.size()}})) {
        std::cerr << "gcm_probe: cannot write " << out_path << '\n';
        return 1;
    }
    // in_bytes counts the whole sealed file, nonce included.
    print_figures(seconds, sealed.size(), plain.size());
    return 0;
}

// Writes most significant byte first, as PNG requires; for example, 64 becomes 00 00 00 40.
void put_be32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
}

// Builds a PNG chunk: length, type, data, CRC. The CRC covers the type and data but not the
// length, which is why type_at is taken after the length is written.
void put_chunk(Bytes& png, const char (&type)[5], const Bytes& data) {
    put_be32(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t type_at = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, png.data() + type_at, static_cast<uInt>(png.size() - type_at));
    put_be32(png, static_cast<std::uint32_t>(crc));
}

// A plain 8-bit RGB gradient; any decoder shows it, and it is a few KiB.
int carrier(const std::string& out_path, std::uint32_t side) {
    // Each row is one filter byte followed by three bytes per pixel, so a side of 64 gives 64 ×
    // 193 = 12352 bytes.
    Bytes raw;
    for (std::uint32_t y = 0; y < side; ++y) {
        raw.push_back(0);  // filter type None
        for (std::uint32_t x = 0; x < side; ++x) {
            // Since x < side, the value stays below 255; for side 64 and x 63 it is 251.
            raw.push_back(static_cast<std::uint8_t>(x * 255 / side));
            raw.push_back(static_cast<std::uint8_t>(y * 255 / side));
            raw.push_back(static_cast<std::uint8_t>((x + y) * 127 / side));
        }
    }
    // compressBound is zlib's worst case, so compress2 cannot run out of room. packed_size then
    // holds the real length.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packed_size);
    // Level 9 is the strongest setting. compress2 emits the zlib-wrapped stream that IDAT data
    // must be.
    if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) {
        std::cerr << "gcm_probe: zlib failed\n";
        return 1;
    }
    packed.resize(packed_size);

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put_be32(header, side);
    put_be32(header, side);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // depth 8, RGB, deflate, adaptive filters, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    // IEND has no data, so its CRC covers the type alone.
    put_chunk(png, "IEND", {});
    if (!write_parts(out_path, {{png.data(), png.size()}})) {
        std::cerr << "gcm_probe: cannot write " << out_path << '\n';
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "encrypt") return encrypt(args[1], args[2], args[3]);
    if (args.size() == 4 && args[0] == "decrypt") return decrypt(args[1], args[2], args[3]);
    if ((args.size() == 2 || args.size() == 3) && args[0] == "carrier") {
        // The default side is 64. The range check below also keeps the cast to uint32_t lossless
        // and x × 255 far from overflow.
        const unsigned long side = args.size() == 3 ? std::stoul(args[2]) : 64;
        if (side == 0 || side > 4096) {
            std::cerr << "gcm_probe: side must be 1 to 4096\n";
            return 2;
        }
        return carrier(args[1], static_cast<std::uint32_t>(side));
    }
    std::cerr << "usage: gcm_probe encrypt|decrypt <in> <out> <key-file>\n"
                 "       gcm_probe carrier <out.png> [side]\n";
    // Usage errors return 2, while runtime failures in the modes return 1.
    return 2;
}
