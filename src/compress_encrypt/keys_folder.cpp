#include "compress_encrypt/keys_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "compress_encrypt/work_files.h"
#include "oqs/kyber.h"
#include "shared/log.h"
#include "shared/signal_cleanup.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCipherKeyFile = "cipher.key";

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
            if (::link(path.c_str(), name.c_str()) == 0 ||
                (errno != EEXIST && ::rename(path.c_str(), name.c_str()) == 0)) {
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

void log_key_file_failed(const std::string& path) { zr::log(zr::Error, "[ERR] failed to write key file: " + path); }

}  // namespace

void log_container_failed(const std::string& container) {
    zr::log(zr::Error, "[ERR] failed to write container: " + container + " (" + system_message(errno) + ")");
}

bool stage_beside(StagedFile& file, const std::string& target,
                  std::initializer_list<std::span<const std::uint8_t>> pieces, mode_t mode, bool keep_existing_mode) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(target, ec))) {
        errno = EISDIR;
        return false;
    }
    return file.write(target, pieces, mode, keep_existing_mode);
}

bool StagedKeys::stage(const fs::path& keys, std::span<const std::uint8_t> public_key,
                       std::span<const std::uint8_t> secret_key, std::span<const std::uint8_t> ciphertext) {
    if (!make_keys_folder(keys)) {
        zr::log(zr::Error, "[ERR] failed to create keys directory: " + keys.string());
        return false;
    }
    struct KeyFile {
        const char* name;
        std::span<const std::uint8_t> bytes;
        mode_t mode;
        bool keep_existing_mode;  // the secret key is owner-only, whatever an older one allowed
    };
    const KeyFile key_files[kFiles] = {{kKyberPubFile, public_key, 0666, true},
                                       {kKyberPrvFile, secret_key, 0600, false},
                                       {kCipherKeyFile, ciphertext, 0666, true}};
    for (std::size_t i = 0; i < kFiles; ++i) {
        const KeyFile& key = key_files[i];
        paths_[i] = (keys / key.name).string();
        if (!stage_beside(files_[i], paths_[i], {key.bytes}, key.mode, key.keep_existing_mode)) {
            log_key_file_failed(paths_[i]);
            return false;
        }
    }
    return true;
}

bool StagedKeys::commit_with(StagedFile& container, const std::string& container_path) {
    // The renames below must happen all or none; a Ctrl-C waits for them.
    const SignalsHeld held;
    KeptKeys kept;
    for (const std::string& path : paths_) {
        if (!kept.keep(path)) {
            zr::log(zr::Error, "[ERR] failed to keep the old key file while it is replaced: " + path);
            return false;
        }
    }
    for (std::size_t i = 0; i < kFiles; ++i) {
        if (!files_[i].commit()) {
            log_key_file_failed(paths_[i]);
            return false;
        }
    }
    if (!container.commit()) {
        log_container_failed(container_path);
        return false;
    }
    kept.release();
    return true;
}

bool read_restore_keys(const fs::path& keys, CryptoPP::SecByteBlock& secret_key, CryptoPP::SecByteBlock& ciphertext) {
    const fs::path prv_path = keys / kKyberPrvFile;
    const fs::path cipher_path = keys / kCipherKeyFile;
    const bool have_secret_key = read_key_file(prv_path.string(), secret_key);
    const bool have_ciphertext = read_key_file(cipher_path.string(), ciphertext);
    // Decapsulation reads full-length keys; a short file would make it read
    // past the end of what we hold.
    if (have_secret_key && have_ciphertext && secret_key.size() >= kKyberSecretKeyBytes &&
        ciphertext.size() >= kKyberCiphertextBytes)
        return true;
    zr::log(zr::Error, "[ERR] Missing " + prv_path.string() + " or " + cipher_path.string());
    return false;
}
