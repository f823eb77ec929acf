#include "engine.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/secblock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <span>

#include "idioms.h"
#include "log.h"
#include "lzma_codec.h"
#include "oqs.h"
#include "sizes.h"
#include "work_files.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kKyberPub = "kyber.pub";
constexpr const char* kKyberPrv = "kyber.prv";
constexpr const char* kCipherKey = "cipher.key";

using Gcm = CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>;
using KemPtr = std::unique_ptr<OQS_KEM, decltype(&OQS_KEM_free)>;

KemPtr new_kem() {
    return KemPtr(OQS_KEM_new(OQS_KEM_alg_kyber_1024), &OQS_KEM_free);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::span<const std::uint8_t> bytes_of(const CryptoPP::SecByteBlock& block) {
    return {block.data(), block.size()};
}

// Key bytes read into an ordinary vector are wiped before the memory is freed.
struct WipeOnExit {
    std::vector<std::uint8_t>& bytes;
    ~WipeOnExit() { CryptoPP::SecureWipeArray(bytes.data(), bytes.size()); }
};

std::vector<std::uint8_t> read_stream(std::istream& in, std::size_t size_hint) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size_hint);
    char chunk[64 * 1024];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    return bytes;
}

std::size_t size_hint_of(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
}

void log_compression_failed() {
    zr::log(zr::Error, tr("log_encrypt_compression_fail"));
}

void log_lzma_failed(int code) {
    zr::log(zr::Error, tr("log_lzma_failed_prefix") + std::to_string(code) + tr("log_lzma_failed_suffix"));
}

// The locking's working file lies beside the input as input + ".lzma". When
// that name is taken (it may be a file of the user's) or is the container
// itself, the clock is put in front of ".lzma" until a free name is found.
int create_lock_work_file(const std::string& input, const std::string& container, std::string& work) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        work = attempt == 0 ? input + ".lzma" : input + "." + clock_hex() + ".lzma";
        if (same_place(work, container)) continue;
        const int fd = create_exclusive(work, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The keys folder is made private when this call creates it; an existing
// folder is taken as it is.
bool make_keys_folder(const fs::path& keys) {
    const fs::path folder = keys.has_filename() ? keys : keys.parent_path();
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return true;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    return errno == EEXIST && fs::is_directory(folder, ec);
}

// Compresses the input into a fresh working file; false after the failure lines.
bool write_compressed_work_file(const std::string& input, const std::string& container, WorkFileGuard& guard,
                                std::string& work) {
    std::vector<std::uint8_t> stream;
    {
        const std::vector<std::uint8_t> data = read_all_bytes(input);
        if (data.empty()) {
            log_compression_failed();
            return false;
        }
        const int res = lzma_compress(data, stream);
        if (res != 0) {
            log_lzma_failed(res);
            log_compression_failed();
            return false;
        }
    }
    const int fd = create_lock_work_file(input, container, work);
    if (fd < 0) {
        log_compression_failed();
        return false;
    }
    guard.arm(work);
    bool ok = write_fully(fd, stream);
    ok = ::close(fd) == 0 && ok;
    if (!ok) log_compression_failed();
    return ok;
}

bool lock(const std::string& input, const std::string& container, const fs::path& keys) {
    WorkFileGuard guard;
    std::string work;
    if (!write_compressed_work_file(input, container, guard, work)) return false;

    const KemPtr kem = new_kem();
    if (!kem) {
        zr::log(zr::Error, tr("log_kem_init_failed"));
        return false;
    }
    std::vector<std::uint8_t> public_key(kem->length_public_key);
    CryptoPP::SecByteBlock secret_key(kem->length_secret_key);
    CryptoPP::SecByteBlock ciphertext(kem->length_ciphertext);
    CryptoPP::SecByteBlock shared_secret(kem->length_shared_secret);
    if (OQS_KEM_keypair(kem.get(), public_key.data(), secret_key.data()) != OQS_SUCCESS ||
        OQS_KEM_encaps(kem.get(), ciphertext.data(), shared_secret.data(), public_key.data()) != OQS_SUCCESS) {
        zr::log(zr::Error, tr("log_kem_init_failed"));
        return false;
    }

    if (!make_keys_folder(keys)) {
        zr::log(zr::Error, "[ERR] failed to create keys directory: " + keys.string());
        return false;
    }
    // A container is worthless without its keys, so a key file that can't be
    // written stops the locking before any container exists.
    struct KeyFile {
        const char* name;
        std::span<const std::uint8_t> bytes;
        mode_t mode;
        bool private_file;
    };
    const KeyFile key_files[] = {{kKyberPub, public_key, 0666, false},
                                 {kKyberPrv, bytes_of(secret_key), 0600, true},
                                 {kCipherKey, bytes_of(ciphertext), 0666, false}};
    for (const KeyFile& key : key_files) {
        const std::string path = (keys / key.name).string();
        if (!write_file_checked(path, key.bytes, key.mode, key.private_file)) {
            zr::log(zr::Error, "[ERR] failed to write key file: " + path);
            return false;
        }
    }

    std::vector<std::uint8_t> stream = read_all_bytes(work);
    if (stream.empty()) {
        log_compression_failed();
        return false;
    }
    CryptoPP::SecByteBlock iv(kGcmNonceBytes);
    std::vector<std::uint8_t> sealed;
    try {
        CryptoPP::AutoSeededRandomPool rng;
        rng.GenerateBlock(iv.data(), iv.size());
        Gcm::Encryption gcm;
        gcm.SetKeyWithIV(shared_secret.data(), shared_secret.size(), iv.data(), iv.size());
        sealed.reserve(stream.size() + kGcmTagBytes);
        CryptoPP::StringSource source(stream.data(), stream.size(), true,
                                      new CryptoPP::AuthenticatedEncryptionFilter(
                                          gcm, new CryptoPP::VectorSink(sealed), false, kGcmTagBytes));
    } catch (const CryptoPP::Exception& e) {
        zr::log(zr::Error, std::string("[ERR] encryption failed: ") + e.what());
        return false;
    }
    std::vector<std::uint8_t>().swap(stream);

    if (!replace_file_atomically(container, {bytes_of(iv), sealed})) return false;
    guard.reset();
    return true;
}

// Decodes the working file into the output; false after its LZMA line, if any.
bool decompress_work_file(const std::string& work, const std::string& output) {
    const FilePtr in(std::fopen(work.c_str(), "rb"));
    FilePtr out(std::fopen(output.c_str(), "wb"));
    if (!in || !out) return false;
    if (std::fseek(in.get(), 0, SEEK_END) != 0) return false;
    const long length = std::ftell(in.get());
    if (length <= static_cast<long>(kLzmaPropsBytes) || std::fseek(in.get(), 0, SEEK_SET) != 0) return false;

    const int res = lzma_decode_file(in.get(), out.get());
    if (res == kLzmaReadError || res == kLzmaWriteError) return false;  // a file failed, not the stream
    if (res != 0) {
        log_lzma_failed(res);
        // What was decoded before the damage is no restore; leave it empty.
        std::fflush(out.get());
        if (::ftruncate(::fileno(out.get()), 0) != 0) {
            // Nothing more to do: the restore fails either way.
        }
        return false;
    }
    return std::fclose(out.release()) == 0;
}

bool restore(const std::string& container, const std::string& output, const fs::path& keys) {
    const KemPtr kem = new_kem();
    if (!kem) return false;

    const fs::path prv_path = keys / kKyberPrv;
    const fs::path cipher_path = keys / kCipherKey;
    std::vector<std::uint8_t> secret_key = read_all_bytes(prv_path.string());
    const WipeOnExit wipe_secret{secret_key};
    const std::vector<std::uint8_t> ciphertext = read_all_bytes(cipher_path.string());
    // Decapsulation reads full-length keys; a short file would make it read
    // past the end of what we hold.
    if (secret_key.empty() || ciphertext.empty() || secret_key.size() < kem->length_secret_key ||
        ciphertext.size() < kem->length_ciphertext) {
        zr::log(zr::Error, "[ERR] Missing " + prv_path.string() + " or " + cipher_path.string());
        return false;
    }
    // Decapsulating with the wrong secret key still yields *a* secret; the GCM
    // tag check below is what tells these keys and this container apart.
    CryptoPP::SecByteBlock shared_secret(kem->length_shared_secret);
    if (OQS_KEM_decaps(kem.get(), shared_secret.data(), ciphertext.data(), secret_key.data()) != OQS_SUCCESS) {
        zr::log(zr::Error, tr("log_decrypt_error_prefix") + "key decapsulation failed");
        return false;
    }

    std::vector<std::uint8_t> plain;
    {
        std::ifstream in(container, std::ios::binary);
        if (!in.is_open()) {
            zr::log(zr::Error, tr("log_encrypted_not_found"));
            return false;
        }
        const std::vector<std::uint8_t> sealed = read_stream(in, size_hint_of(container));
        const std::size_t iv_len = std::min(sealed.size(), kGcmNonceBytes);
        CryptoPP::SecByteBlock iv(kGcmNonceBytes);
        iv.CleanNew(kGcmNonceBytes);
        std::copy_n(sealed.begin(), iv_len, iv.begin());
        try {
            Gcm::Decryption gcm;
            gcm.SetKeyWithIV(shared_secret.data(), shared_secret.size(), iv.data(), iv.size());
            CryptoPP::AuthenticatedDecryptionFilter filter(
                gcm, new CryptoPP::VectorSink(plain),
                CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION |
                    CryptoPP::AuthenticatedDecryptionFilter::MAC_AT_END,
                kGcmTagBytes);
            filter.Put(sealed.data() + iv_len, sealed.size() - iv_len);
            filter.MessageEnd();
        } catch (const CryptoPP::Exception& e) {
            zr::log(zr::Error, tr("log_decrypt_error_prefix") + e.what());
            return false;
        }
    }

    // The restore's working file is only ever made new: it must not replace
    // anything that already bears its name.
    const std::string work = output + ".lzma";
    const int fd = create_exclusive(work, 0600);
    if (fd < 0) {
        zr::log(zr::Error, tr("log_decompress_failed"));
        return false;
    }
    WorkFileGuard guard(work);
    bool written = write_fully(fd, plain);
    written = ::close(fd) == 0 && written;
    const std::size_t plain_len = plain.size();
    std::vector<std::uint8_t>().swap(plain);
    zr::log(zr::Info, tr("log_temp_file_prefix") + work + tr("log_temp_file_mid") + std::to_string(plain_len) +
                          tr("log_temp_file_bytes_suffix"));

    bool ok = written && decompress_work_file(work, output);
    if (ok)
        zr::log(zr::Ok, tr("log_decompress_file_ok_prefix") + output + tr("log_decompress_file_ok_suffix"));
    guard.reset();
    if (!ok) {
        zr::log(zr::Error, tr("log_decompress_failed"));
        return false;
    }
    zr::log(zr::Ok, tr("log_restored_file") + output);
    return true;
}

}  // namespace

void write_all_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out.is_open()) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_all_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return {};
    return read_stream(in, size_hint_of(path));
}

bool encrypt_file(const std::string& input, const std::string& container, const fs::path& keys) {
    zr::log(zr::Info, tr("log_encrypt") + input);
    bool ok = false;
    try {
        ok = lock(input, container, keys);
    } catch (const std::bad_alloc&) {
        zr::log(zr::Error, "[ERR] not enough memory to lock " + input);
        return false;
    }
    if (ok) zr::log(zr::Ok, tr("log_encrypted_written") + container);
    return ok;
}

bool decrypt_file(const std::string& container, const std::string& output, const fs::path& keys) {
    zr::log(zr::Info, tr("log_decrypt") + container);
    try {
        return restore(container, output, keys);
    } catch (const std::bad_alloc&) {
        zr::log(zr::Error, "[ERR] not enough memory to restore " + container);
        return false;
    }
}
