#include "compress_encrypt/files.h"

#include <cryptopp/sha.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "shared/file_io.h"
#include "shared/idioms.h"
#include "shared/printable.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;

bool is_folder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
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
    std::size_t size = 0;
    // A folder opens on Linux and would read as empty; taking it for an
    // empty file would make two different folders "identical".
    const Fd file = open_regular_file(path, size);
    if (!file.valid()) {
        print_cannot("open", path, errno);
        // The text is Latin-1: \xE3 is a-tilde, \xED i-acute.
        std::cerr << "[ERRO] SHA256: n\xE3o foi poss\xEDvel abrir " << printable_name(path) << "\n";
        return {};
    }
    CryptoPP::SHA256 hash;
    std::vector<CryptoPP::byte> block(kBlockBytes);
    for (;;) {
        const ssize_t got = ::read(file.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // The digest of part of a file would pass for that of the file.
            print_cannot("read", path, errno);
            return {};
        }
        if (got == 0) break;
        hash.Update(block.data(), static_cast<std::size_t>(got));
    }
    std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> digest{};
    hash.Final(digest.data());
    return to_hex(digest.data(), digest.size());
}

bool digests_match(const std::string& a, const std::string& b) { return !a.empty() && a == b; }

bool compare_sha256(const std::string& a, const std::string& b) {
    const std::string digest_a = sha256sum(a);  // first, so that its line comes first
    return digests_match(digest_a, sha256sum(b));
}

bool print_digests(const std::string& a, const std::string& b) {
    const std::string digest_a = sha256sum(a);
    const std::string digest_b = sha256sum(b);
    std::cout << tr("orig_label") << digest_a << "\n" << tr("rest_label") << digest_b << "\n";
    return digests_match(digest_a, digest_b);
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // Written whole beside the file, then renamed over it: a failed write
    // leaves the old content, never half of the new one.
    StagedFile file;
    if (is_folder(path) || !file.open(path, 0666, /*keep_existing_mode=*/true)) {
        std::cerr << "[ERRO] Falha ao abrir arquivo para escrita: " << printable_name(path) << "\n";
        return false;
    }
    if (!write_fully(file.fd(), bytes) || !file.finish() || !file.commit()) {
        std::cerr << "[ERRO] Falha ao gravar no arquivo: " << printable_name(path) << "\n";
        return false;
    }
    return true;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::size_t size = 0;
    const Fd file = open_regular_file(path, size);
    if (!file.valid()) {
        std::cerr << "[ERRO] Falha ao abrir arquivo para leitura: " << printable_name(path) << "\n";
        return {};
    }
    // Half a file passed off as the whole would be worse than none.
    std::vector<std::uint8_t> bytes(size);
    if (!read_fully(file.get(), bytes)) {
        std::cerr << "[ERRO] Falha ao ler arquivo: " << printable_name(path) << "\n";
        return {};
    }
    return bytes;
}
