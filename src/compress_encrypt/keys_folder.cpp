#include "compress_encrypt/keys_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "compress_encrypt/work_files.h"
#include "shared/log.h"
#include "shared/signal_cleanup.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kKeptSuffix = ".kept";

// The keys folder is made private when this call creates it, with the
// folders above it that are missing; an existing folder is taken as it is.
// Each parent made is listed, to be taken away if the locking fails or a
// signal ends it; the keys folder itself only once the locking holds it,
// and `made` tells whether it was made here. False, with errno set, when
// the folder is not there after (ENOENT: taken away meanwhile).
bool make_keys_folder(const fs::path& folder, MadeFolders& parents, bool& made) {
    made = false;
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const bool keys = *it == folder;
        const bool ok = keys ? (made = ::mkdir(folder.c_str(), 0700) == 0) : make_listed_folder(it->string(), 0777);
        if (ok && !keys) parents.paths.push_back(*it);
        if (!ok && errno != EEXIST) return false;
    }
    const fs::file_status status = fs::status(folder, ec);
    if (fs::is_directory(status)) return true;
    errno = ec ? ec.value() : ENOTDIR;  // ENOTDIR: something that is no folder stands in its place
    return false;
}

// The first `length` bytes of a key file, all the KEM reads, straight into
// memory that is wiped when it is freed: no stream buffer or stack chunk is
// left holding a copy of the secret key, and a file of any size, whatever
// else lies in the folder, costs no more than a key. False for a file that
// is missing, shorter than that, no regular file or fails to read; the
// path and the system's reason for one that is there but can't be read go
// to `unread`.
bool read_key_file(const std::string& path, std::size_t length, CryptoPP::SecByteBlock& bytes,
                   std::vector<std::pair<std::string, int>>& unread) {
    std::size_t size = 0;
    const Fd file = open_regular_file(path, size);
    if (file.valid() && size < length) return false;
    if (file.valid()) {
        bytes.New(length);
        if (read_fully(file.get(), {bytes.data(), bytes.size()})) return true;
    }
    if (errno != ENOENT) unread.emplace_back(path, errno);
    return false;
}

// The stamp of a name `<key file>.<hex>.kept`, or nothing for any other name.
std::optional<std::string> kept_stamp(const std::string& name, const std::string& key_file) {
    const std::string head = key_file + ".";
    if (!name.starts_with(head) || !name.ends_with(kKeptSuffix)) return std::nullopt;
    const std::string stamp = name.substr(head.size(), name.size() - head.size() - std::string(kKeptSuffix).size());
    if (stamp.empty() || stamp.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return stamp;
}

std::string kept_name(const std::string& path, const std::string& stamp) { return path + "." + stamp + kKeptSuffix; }

// The key files of an earlier locking into the same place, kept under a
// second name, all three with one stamp, until the new container is in
// place: if anything fails before that, they are put back, so the old
// container can still be opened; if the run is killed meanwhile, a restore
// finds them by that stamp.
class KeptKeys {
public:
    KeptKeys() = default;
    KeptKeys(const KeptKeys&) = delete;
    KeptKeys& operator=(const KeptKeys&) = delete;
    ~KeptKeys() { put_back(); }

    // Keeps what stands at each path (nothing to keep is no failure); on
    // failure `failed` names the path that could not be kept.
    bool keep(std::span<const std::string> paths, std::string& failed) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string stamp = clock_hex();
            bool taken = false;
            for (const std::string& path : paths) {
                if (keep_one(path, stamp)) continue;
                failed = path;
                taken = errno == EEXIST;
                if (!taken) return false;
                put_back();  // that stamp is in use: all three take another
                break;
            }
            if (!taken) return true;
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
    bool keep_one(const std::string& path, const std::string& stamp) {
        Kept entry{path, {}};
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            kept_.push_back(std::move(entry));  // put back means: remove the new one
            return true;
        }
        const std::string name = kept_name(path, stamp);
        // A second name for the same file leaves the key in place meanwhile;
        // where the file system has no such names, it moves aside instead.
        if (::link(path.c_str(), name.c_str()) != 0 &&
            (errno == EEXIST || ::rename(path.c_str(), name.c_str()) != 0))
            return false;
        entry.kept = name;
        kept_.push_back(std::move(entry));
        return true;
    }
    void put_back() {
        for (const Kept& entry : kept_) {
            if (entry.kept.empty()) ::unlink(entry.path.c_str());
            else ::rename(entry.kept.c_str(), entry.path.c_str());
        }
        kept_.clear();
    }
    std::vector<Kept> kept_;
};

// Keys kept by re-lockings that were killed open no container any more once
// a locking has replaced it; they go, as every older key does.
void remove_stale_kept_keys(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const char* key_file : kKeyFiles)
            if (kept_stamp(name, key_file)) ::unlink(it->path().c_str());
    }
}

void log_key_file_failed(const std::string& path, int error) {
    log_cannot("write", path, error);
    zr::log(zr::Error, "[ERR] failed to write key file: " + path);
}

}  // namespace

MadeFolders::~MadeFolders() {
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (kept) unlist_file(AT_FDCWD, it->string());
        else remove_listed_folder(it->string());
    }
}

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

HeldKeysFolder::HeldKeysFolder(fs::path keys, std::string container)
    : keys_(std::move(keys)), folder_(keys_.has_filename() ? keys_ : keys_.parent_path()),
      container_(std::move(container)) {}

bool HeldKeysFolder::take() {
    if (taken_) return true;
    bool waited = false;
    // The lock of a folder found gone stays held until this locking holds
    // the folder at the path: the lockings that wait behind it for the gone
    // one keep their turn, and none of them races it to the new folder.
    std::vector<Fd> gone;
    // Every turn but the first follows a folder taken away by a locking that
    // failed; so many in a row would mean something else removes it.
    constexpr int kTurns = 100;
    for (int turn = 0; turn < kTurns; ++turn) {
        switch (take_once(waited)) {
        case Turn::Held:
            taken_ = true;
            return true;
        case Turn::Failed:
            return false;
        case Turn::Gone:
            if (lock_.valid()) gone.push_back(std::move(lock_));
            break;
        }
    }
    log_cannot("create the keys folder", keys_.string(), ENOENT);
    fail_line();
    return false;
}

// Only one locking into a keys folder at a time: a second one would take
// the first one's kept keys for old ones and remove them. The lock is the
// kernel's, so a killed run never leaves it held.
HeldKeysFolder::Turn HeldKeysFolder::take_once(bool& waited) {
    bool made = false;
    bool held_at_once = false;
    {
        // From the folder's making to its lock no signal acts, so a folder
        // made here is never left behind, nor taken away unless held.
        const SignalsHeld held;
        if (!make_keys_folder(folder_, made_, made)) {
            if (errno == ENOENT) return Turn::Gone;
            log_cannot("create the keys folder", keys_.string(), errno);
            fail_line();
            return Turn::Failed;
        }
        lock_ = Fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!lock_.valid() && (errno == ENOENT || errno == ENOTDIR)) return Turn::Gone;
        if (!keys_are_safe_there()) return Turn::Failed;
        // A folder that can't be opened for reading, or a file system
        // without locks, has nothing to wait for.
        held_at_once = !lock_.valid() || ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        if (held_at_once && made) hold_as_made();
    }
    if (held_at_once) return Turn::Held;
    if (!waited) zr::log(zr::Info, "another locking into '" + container_ + "' is running; waiting for it to finish");
    waited = true;
    int status;
    do {
        status = ::flock(lock_.get(), LOCK_EX);
    } while (status != 0 && errno == EINTR);
    if (status != 0) {
        log_cannot("wait for the other locking into", container_, errno);
        fail_line();
        return Turn::Failed;
    }
    if (!holds_the_folder_there()) return Turn::Gone;
    // Made here but taken by another first: this locking's to take away
    // only from now on, as it holds it.
    if (made) hold_as_made();
    return Turn::Held;
}

void HeldKeysFolder::hold_as_made() {
    made_.paths.push_back(folder_);
    list_folder(folder_.string());
}

bool HeldKeysFolder::holds_the_folder_there() const {
    struct stat held {};
    struct stat there {};
    return ::fstat(lock_.get(), &held) == 0 && held.st_nlink > 0 && ::stat(folder_.c_str(), &there) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

bool HeldKeysFolder::keys_are_safe_there() const {
    struct stat st {};
    const bool known = lock_.valid() ? ::fstat(lock_.get(), &st) == 0 : ::stat(folder_.c_str(), &st) == 0;
    const std::string why = known ? why_others_could(st, "remove or replace the keys in it") : "";
    if (why.empty()) return true;
    log_cannot("use the keys folder", keys_.string(), why);
    fail_line();
    return false;
}

void HeldKeysFolder::fail_line() const {
    zr::log(zr::Error, "[ERR] failed to create keys directory: " + keys_.string());
}

void HeldKeysFolder::keep() { made_.kept = true; }

bool StagedKeys::stage(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> secret_key,
                       std::span<const std::uint8_t> ciphertext) {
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
        paths_[i] = (folder_.keys() / key.name).string();
        if (!stage_beside(files_[i], paths_[i], {key.bytes}, key.mode, key.keep_existing_mode)) {
            log_key_file_failed(paths_[i], errno);
            return false;
        }
    }
    return true;
}

bool StagedKeys::commit_with(StagedFile& container, const std::string& container_path) {
    // The renames below must happen all or none; a Ctrl-C waits for them.
    const SignalsHeld held;
    KeptKeys kept;
    std::string failed;
    if (!kept.keep(paths_, failed)) {
        log_cannot("keep", failed, errno);
        zr::log(zr::Error, "[ERR] failed to keep the old key file while it is replaced: " + failed);
        return false;
    }
    for (std::size_t i = 0; i < kFiles; ++i) {
        if (!files_[i].commit()) {
            log_key_file_failed(paths_[i], errno);
            return false;
        }
    }
    if (!container.commit()) {
        log_container_failed(container_path);
        return false;
    }
    kept.release();
    remove_stale_kept_keys(folder_.folder());
    folder_.keep();
    return true;
}

std::optional<RestoreKeys> read_restore_keys(const fs::path& keys) {
    const std::string prv_path = (keys / kKyberPrvFile).string();
    const std::string cipher_path = (keys / kCipherKeyFile).string();
    // The folder's own file, then the kept ones, newest first. Decapsulation
    // reads full-length keys; a short file would make it read past the end
    // of what we hold.
    std::vector<std::pair<std::string, int>> unread;
    const auto candidates = [&](const char* key_file, const std::string& own, std::size_t length) {
        std::map<std::uint64_t, std::string, std::greater<>> kept;  // by stamp, newest first
        std::error_code ec;
        for (fs::directory_iterator it(keys, ec), end; !ec && it != end; it.increment(ec))
            if (const auto stamp = kept_stamp(it->path().filename().string(), key_file))
                kept.emplace(std::strtoull(stamp->c_str(), nullptr, 16), it->path().string());
        std::vector<KeyCandidate> found;
        const auto add = [&](const std::string& path, bool is_kept) {
            KeyCandidate candidate;
            if (is_kept) candidate.kept = path;
            if (read_key_file(path, length, candidate.bytes, unread)) found.push_back(std::move(candidate));
        };
        add(own, false);
        for (const auto& [stamp, path] : kept) add(path, true);
        return found;
    };
    RestoreKeys found{candidates(kKyberPrvFile, prv_path, kKyberSecretKeyBytes),
                      candidates(kCipherKeyFile, cipher_path, kKyberCiphertextBytes)};
    if (found.secret_keys.empty() || found.ciphertexts.empty()) {
        for (const auto& [path, error] : unread) log_cannot("read", path, error);
        zr::log(zr::Error, "[ERR] Missing " + prv_path + " or " + cipher_path);
        return std::nullopt;
    }
    return found;
}
