#include "compress_encrypt/files.h"

#include <cryptopp/sha.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;

// A folder opens as a stream on Linux and reads as empty; taking it for an
// empty file would make two different folders "identical".
bool is_regular(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string to_hex(const CryptoPP::byte* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

}  // namespace

std::string sha256sum(const std::string& path) {
    std::ifstream in;
    if (is_regular(path)) in.open(path, std::ios::binary);
    if (!in.is_open()) {
        // The text is Latin-1: \xE3 is a-tilde, \xED i-acute.
        std::cerr << "[ERRO] SHA256: n\xE3o foi poss\xEDvel abrir " << path << "\n";
        return {};
    }
    CryptoPP::SHA256 hash;
    std::vector<char> block(kBlockBytes);
    while (in.good()) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) hash.Update(reinterpret_cast<const CryptoPP::byte*>(block.data()), static_cast<std::size_t>(got));
    }
    std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> digest{};
    hash.Final(digest.data());
    return to_hex(digest.data(), digest.size());
}

bool compare_sha256(const std::string& a, const std::string& b) {
    const std::string digest_a = sha256sum(a);
    const std::string digest_b = sha256sum(b);
    return !digest_a.empty() && digest_a == digest_b;
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        std::cerr << "[ERRO] Falha ao abrir arquivo para escrita: " << path << "\n";
        return false;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
        std::cerr << "[ERRO] Falha ao gravar no arquivo: " << path << "\n";
        return false;
    }
    out.close();
    return true;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in;
    if (is_regular(path)) in.open(path, std::ios::binary);
    if (!in.is_open()) {
        std::cerr << "[ERRO] Falha ao abrir arquivo para leitura: " << path << "\n";
        return {};
    }
    std::vector<std::uint8_t> bytes;
    std::vector<char> block(kBlockBytes);
    while (in.good()) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize got = in.gcount();
        bytes.insert(bytes.end(), block.data(), block.data() + got);
    }
    // Half a file passed off as the whole would be worse than none.
    if (!in.eof()) {
        std::cerr << "[ERRO] Falha ao ler arquivo: " << path << "\n";
        return {};
    }
    return bytes;
}
