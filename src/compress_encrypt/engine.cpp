#include "compress_encrypt/engine.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/osrng.h>
#include <cryptopp/secblock.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "shared/file_io.h"
#include "shared/idioms.h"
#include "oqs/kem_handle.h"
#include "shared/log.h"
#include "compress_encrypt/lzma_codec.h"
#include "shared/signal_cleanup.h"
#include "shared/sizes.h"
#include "compress_encrypt/work_files.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kKyberPub = "kyber.pub";
constexpr const char* kKyberPrv = "kyber.prv";
constexpr const char* kCipherKey = "cipher.key";

using Gcm = CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::span<const std::uint8_t> bytes_of(const CryptoPP::SecByteBlock& block) {
    return {block.data(), block.size()};
}

// Everything up to the end of the stream. A read error is no end of file:
// it gives nothing, so a file cut short by the error is never taken for the
// whole one.
std::optional<std::vector<std::uint8_t>> read_stream(std::istream& in, std::size_t size_hint) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size_hint);
    // The chunk carries plaintext through; it is wiped on every way out.
    CryptoPP::SecByteBlock chunk(64 * 1024);
    char* const piece = reinterpret_cast<char*>(chunk.data());
    while (in.read(piece, static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + in.gcount());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::size_t size_hint_of(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::size_t>(size);
}

// The whole file; nothing when it can't be opened or a read fails.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    return read_stream(in, size_hint_of(path));
}

// A key file, whole, straight into memory that is wiped when it is freed: no
// stream buffer or stack chunk is left holding a copy of the secret key.
// False for a file that is missing, empty, no regular file or fails to read.
bool read_key_file(const std::string& path, CryptoPP::SecByteBlock& bytes) {
    std::size_t size = 0;
    const Fd file = open_regular_file(path, size);
    if (!file.valid() || size == 0) return false;
    bytes.New(size);
    return read_fully(file.get(), {bytes.data(), bytes.size()});
}

// Writes the new content of `target` under a temporary name beside it. A
// folder in the target's place would refuse only the final rename, after
// other files were already replaced, so it fails the staging instead.
bool stage(StagedFile& file, const std::string& target, std::initializer_list<std::span<const std::uint8_t>> pieces,
           mode_t mode, bool keep_existing_mode) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec))) {
        errno = EISDIR;
        return false;
    }
    return file.write(target, pieces, mode, keep_existing_mode);
}

void log_container_failed(const std::string& container) {
    zr::log(zr::Error, "[ERR] failed to write container: " + container + " (" + std::strerror(errno) + ")");
}

// The key files of an earlier locking into the same place, kept under a
// second name until the new container is in place: if anything fails before
// that, they are put back, so the old container can still be opened.
class KeptKeys {
public:
    KeptKeys() = default;
    KeptKeys(const KeptKeys&) = delete;
    KeptKeys& operator=(const KeptKeys&) = delete;
    ~KeptKeys() { put_back(); }

    // Keeps what stands at `path` (nothing to keep is no failure).
    bool keep(const std::string& path) {
        Kept entry{path, {}};
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            kept_.push_back(std::move(entry));  // put back means: remove the new one
            return true;
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = path + "." + clock_hex() + ".kept";
            // A second name for the same file leaves the key in place meanwhile;
            // where the file system has no such names, it moves aside instead.
            if (::link(path.c_str(), name.c_str()) == 0 || (errno != EEXIST && ::rename(path.c_str(), name.c_str()) == 0)) {
                entry.kept = name;
                kept_.push_back(std::move(entry));
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }
    // The new files are in place: the old ones go.
    void release() {
        for (const Kept& entry : kept_)
            if (!entry.kept.empty()) ::unlink(entry.kept.c_str());
        kept_.clear();
    }

private:
    struct Kept {
        std::string path;
        std::string kept;  // empty: there was no file to keep
    };
    void put_back() {
        for (const Kept& entry : kept_) {
            if (entry.kept.empty()) ::unlink(entry.path.c_str());
            else ::rename(entry.kept.c_str(), entry.path.c_str());
        }
        kept_.clear();
    }
    std::vector<Kept> kept_;
};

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
        const int fd = create_listed_file(AT_FDCWD, work, 0600);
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
        const std::optional<std::vector<std::uint8_t>> data = read_whole_file(input);
        if (!data || data->empty()) {
            log_compression_failed();
            return false;
        }
        const int res = lzma_compress(*data, stream);
        if (res != 0) {
            log_lzma_failed(res);
            log_compression_failed();
            return false;
        }
    }
    Fd file(create_lock_work_file(input, container, work));
    if (!file.valid()) {
        log_compression_failed();
        return false;
    }
    guard.arm(work);
    bool ok = write_fully(file.get(), stream);
    ok = file.close() && ok;
    if (!ok) log_compression_failed();
    return ok;
}

bool lock(const std::string& input, const std::string& container, const fs::path& keys) {
    WorkFileGuard guard;
    std::string work;
    if (!write_compressed_work_file(input, container, guard, work)) return false;

    const KemHandle kem = new_kyber_kem();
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
    // A container is worthless without its keys, and the keys of an earlier
    // locking into the same place are worthless without its container. So
    // nothing is replaced until the three key files and the container are all
    // written whole beside their places; only then do they move in, the keys
    // first. A locking that fails before that leaves the old pair as it was.
    struct KeyFile {
        const char* name;
        std::span<const std::uint8_t> bytes;
        mode_t mode;
        bool keep_existing_mode;  // the secret key is owner-only, whatever an older one allowed
    };
    const KeyFile key_files[] = {{kKyberPub, public_key, 0666, true},
                                 {kKyberPrv, bytes_of(secret_key), 0600, false},
                                 {kCipherKey, bytes_of(ciphertext), 0666, true}};
    std::string key_paths[std::size(key_files)];
    StagedFile staged_keys[std::size(key_files)];
    for (std::size_t i = 0; i < std::size(key_files); ++i) {
        const KeyFile& key = key_files[i];
        key_paths[i] = (keys / key.name).string();
        if (!stage(staged_keys[i], key_paths[i], {key.bytes}, key.mode, key.keep_existing_mode)) {
            zr::log(zr::Error, "[ERR] failed to write key file: " + key_paths[i]);
            return false;
        }
    }

    std::optional<std::vector<std::uint8_t>> read_back = read_whole_file(work);
    if (!read_back || read_back->empty()) {
        log_compression_failed();
        return false;
    }
    std::vector<std::uint8_t> stream = std::move(*read_back);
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

    StagedFile staged_container;
    if (!stage(staged_container, container, {bytes_of(iv), sealed}, 0666, false)) {
        log_container_failed(container);
        return false;
    }

    // The renames below must happen all or none; a Ctrl-C waits for them.
    const SignalsHeld held;
    KeptKeys kept;
    for (std::size_t i = 0; i < std::size(key_files); ++i) {
        if (!kept.keep(key_paths[i])) {
            zr::log(zr::Error, "[ERR] failed to keep the old key file while it is replaced: " + key_paths[i]);
            return false;
        }
    }
    for (std::size_t i = 0; i < std::size(key_files); ++i) {
        if (!staged_keys[i].commit()) {
            zr::log(zr::Error, "[ERR] failed to write key file: " + key_paths[i]);
            return false;
        }
    }
    if (!staged_container.commit()) {
        log_container_failed(container);
        return false;
    }
    kept.release();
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
    const KemHandle kem = new_kyber_kem();
    if (!kem) return false;

    const fs::path prv_path = keys / kKyberPrv;
    const fs::path cipher_path = keys / kCipherKey;
    CryptoPP::SecByteBlock secret_key;
    CryptoPP::SecByteBlock ciphertext;
    const bool have_secret_key = read_key_file(prv_path.string(), secret_key);
    const bool have_ciphertext = read_key_file(cipher_path.string(), ciphertext);
    // Decapsulation reads full-length keys; a short file would make it read
    // past the end of what we hold.
    if (!have_secret_key || !have_ciphertext || secret_key.size() < kem->length_secret_key ||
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
        // A container that can't be read to its end is as good as none, and
        // so is a FIFO or a device, which would keep the restore waiting.
        const std::optional<std::vector<std::uint8_t>> read = read_regular_file(container);
        if (!read) {
            zr::log(zr::Error, tr("log_encrypted_not_found"));
            return false;
        }
        const std::vector<std::uint8_t>& sealed = *read;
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
    Fd file(create_listed_file(AT_FDCWD, work, 0600));
    if (!file.valid()) {
        zr::log(zr::Error, tr("log_decompress_failed"));
        return false;
    }
    WorkFileGuard guard(work);
    bool written = write_fully(file.get(), plain);
    written = file.close() && written;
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
    // A file that fails part way reads as one that can't be opened.
    return read_whole_file(path).value_or(std::vector<std::uint8_t>());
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
