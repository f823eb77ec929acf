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
#include "shared/path_walk.h"
#include "shared/signal_cleanup.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kKeptSuffix = ".kept";

// The first `length` bytes of a key file, all the KEM reads, straight into
// memory that is wiped when it is freed: no stream buffer or stack chunk is
// left holding a copy of the secret key, and a file of any size, whatever
// else lies in the folder, costs no more than a key. False for a file that
// is missing, shorter than that, no regular file or fails to read; the
// path and the system's reason for one that is there but can't be read go
// to `unread`.
bool read_key_file(int folder, const std::string& name, const std::string& path, std::size_t length,
                   KeyCandidate& key, std::vector<std::pair<std::string, int>>& unread) {
    struct stat st {};
    const Fd file = regular_file_only(
        open_path(name, Links::Own, O_RDONLY | O_NONBLOCK, folder, fs::path(path).parent_path().string()), st);
    if (file.valid() && static_cast<std::size_t>(st.st_size) < length) return false;
    if (file.valid()) {
        key.bytes.New(length);
        key.dev = st.st_dev;
        key.ino = st.st_ino;
        if (read_fully(file.get(), {key.bytes.data(), key.bytes.size()})) return true;
    }
    if (errno != ENOENT) unread.emplace_back(path, errno);
    return false;
}

// The names in the open folder `folder`, read through a descriptor of its
// own; what can't be listed lists nothing.
std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    const Listing listing = open_listing(folder);
    if (!listing) return names;
    while (const dirent* entry = ::readdir(listing.get())) names.emplace_back(entry->d_name);
    return names;
}

// The stamp of a name `<key file>.<hex>.kept`, or nothing for any other name.
std::optional<std::string> kept_stamp(const std::string& name, const std::string& key_file) {
    const std::string head = key_file + ".";
    if (!name.starts_with(head) || !name.ends_with(kKeptSuffix)) return std::nullopt;
    const std::string stamp = name.substr(head.size(), name.size() - head.size() - std::string(kKeptSuffix).size());
    if (stamp.empty() || stamp.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    return stamp;
}

std::string kept_name(const std::string& name, const std::string& stamp) { return name + "." + stamp + kKeptSuffix; }

// The key files of an earlier locking into the same place, kept under a
// second name, all three with one stamp, until the new container is in
// place: if anything fails before that, they are put back, so the old
// container can still be opened; if the run is killed meanwhile, a restore
// finds them by that stamp.
class KeptKeys {
public:
    explicit KeptKeys(int folder) : folder_(folder) {}
    KeptKeys(const KeptKeys&) = delete;
    KeptKeys& operator=(const KeptKeys&) = delete;
    ~KeptKeys() { put_back(); }

    // Keeps what stands at each name (nothing to keep is no failure); on
    // failure `failed` is the index of the name that could not be kept.
    bool keep(std::span<const char* const> names, std::size_t& failed) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string stamp = clock_hex();
            bool taken = false;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (keep_one(names[i], stamp)) continue;
                failed = i;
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
            if (!entry.kept.empty()) ::unlinkat(folder_, entry.kept.c_str(), 0);
        kept_.clear();
    }

private:
    struct Kept {
        std::string name;
        std::string kept;  // empty: there was no file to keep
    };
    bool keep_one(const std::string& name, const std::string& stamp) {
        Kept entry{name, {}};
        struct stat st {};
        if (::fstatat(folder_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return false;
            kept_.push_back(std::move(entry));  // put back means: remove the new one
            return true;
        }
        const std::string kept = kept_name(name, stamp);
        // A second name for the same file leaves the key in place meanwhile;
        // where the file system has no such names, it moves aside instead.
        if (::linkat(folder_, name.c_str(), folder_, kept.c_str(), 0) != 0 &&
            (errno == EEXIST || ::renameat(folder_, name.c_str(), folder_, kept.c_str()) != 0))
            return false;
        entry.kept = kept;
        kept_.push_back(std::move(entry));
        return true;
    }
    void put_back() {
        for (const Kept& entry : kept_) {
            if (entry.kept.empty()) ::unlinkat(folder_, entry.name.c_str(), 0);
            else ::renameat(folder_, entry.kept.c_str(), folder_, entry.name.c_str());
        }
        kept_.clear();
    }
    int folder_;
    std::vector<Kept> kept_;
};

// Keys kept by re-lockings that were killed open no container any more once
// a locking has replaced it; they go, as every older key does.
void remove_stale_kept_keys(int folder) {
    for (const std::string& name : names_in(folder))
        for (const char* key_file : kKeyFiles)
            if (kept_stamp(name, key_file)) ::unlinkat(folder, name.c_str(), 0);
}

void log_key_file_failed(const std::string& path, int error) {
    log_cannot("write", path, error);
    zr::log(zr::Error, "[ERR] failed to write key file: " + path);
}

}  // namespace

void MadeFolders::add(int parent, const std::string& name) {
    struct stat st {};
    Fd held(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    if (!held.valid() || ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    list_folder(held.get(), name);
    folders.push_back({std::move(held), name, st.st_dev, st.st_ino});
}

MadeFolders::~MadeFolders() {
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        struct stat st {};
        // One renamed away and replaced since is someone else's: it stays.
        const bool same = ::fstatat(it->parent.get(), it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          st.st_dev == it->dev && st.st_ino == it->ino;
        if (kept || !same) unlist_file(it->parent.get(), it->name);
        else remove_listed_folder(it->parent.get(), it->name);
    }
}

void log_container_failed(const std::string& container) {
    zr::log(zr::Error, "[ERR] failed to write container: " + container + " (" + system_message(errno) + ")");
}

bool stage_beside(StagedFile& file, int folder, const std::string& name,
                  std::initializer_list<std::span<const std::uint8_t>> pieces, mode_t mode, bool keep_existing_mode) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return file.write(folder, name, pieces, mode, keep_existing_mode);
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
        if (const Turn turn = open_folder(made); turn != Turn::Held) return turn;
        if (!keys_are_safe_there()) return Turn::Failed;
        // A folder that can't be opened for reading, or a file system
        // without locks, has nothing to wait for.
        lock_ = Fd(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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

// The folders above it are made as the walk comes to them, and listed, to
// be taken away if the locking fails or a signal ends it; the keys folder
// itself private, and listed only once the locking holds it. Gone: a folder
// on the way or the keys folder was taken away meanwhile.
HeldKeysFolder::Turn HeldKeysFolder::open_folder(bool& made) {
    const auto fail = [&] {
        if (errno == ENOENT) return Turn::Gone;
        log_cannot("create the keys folder", keys_.string(), errno);
        fail_line();
        return Turn::Failed;
    };
    std::optional<Place> place = make_place(folder_.string(), Links::Own, 0777,
                                            [&](int parent, const std::string& name) { made_.add(parent, name); });
    if (!place) return fail();
    made = ::mkdirat(place->folder.get(), place->name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return fail();
    dir_ = open_path(place->name, Links::Own, O_PATH | O_DIRECTORY, place->folder.get(),
                     folder_.parent_path().string());
    if (!dir_.valid()) return fail();
    parent_ = std::move(place->folder);
    name_ = std::move(place->name);
    return Turn::Held;
}

void HeldKeysFolder::hold_as_made() { made_.add(parent_.get(), name_); }

bool HeldKeysFolder::holds_the_folder_there() const {
    struct stat held {};
    return ::fstat(dir_.get(), &held) == 0 && held.st_nlink > 0 &&
           still_leads_to(folder_.string(), Links::Own, held.st_dev, held.st_ino);
}

bool HeldKeysFolder::keys_are_safe_there() const {
    struct stat st {};
    const std::string why = ::fstat(dir_.get(), &st) == 0 ? why_keys_are_unsafe(st) : "";
    if (why.empty()) return true;
    log_cannot("use the keys folder", keys_.string(), why);
    fail_line();
    return false;
}

void HeldKeysFolder::fail_line() const {
    zr::log(zr::Error, "[ERR] failed to create keys directory: " + keys_.string());
}

void HeldKeysFolder::keep() { made_.kept = true; }

std::optional<Place> HeldKeysFolder::place_of_container(const std::string& container) const {
    constexpr std::string_view kSuffix = ".keys";
    if (keys_.string() != container + std::string(kSuffix) || !name_.ends_with(kSuffix)) return std::nullopt;
    Fd folder(::fcntl(parent_.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder.valid()) return std::nullopt;
    return Place{std::move(folder), name_.substr(0, name_.size() - kSuffix.size())};
}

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
        if (!stage_beside(files_[i], folder_.dir(), key.name, {key.bytes}, key.mode, key.keep_existing_mode)) {
            log_key_file_failed(paths_[i], errno);
            return false;
        }
    }
    return true;
}

bool StagedKeys::commit_with(StagedFile& container, const std::string& container_path) {
    // The renames below must happen all or none; a Ctrl-C waits for them.
    const SignalsHeld held;
    // Keys that went anywhere but where the container's restore looks for
    // them would leave it unopenable.
    if (!folder_.holds_the_folder_there()) {
        log_cannot("use the keys folder", folder_.keys().string(), "it was moved or replaced while this locking ran");
        return false;
    }
    KeptKeys kept(folder_.dir());
    std::size_t failed = 0;
    if (!kept.keep(kKeyFiles, failed)) {
        log_cannot("keep", paths_[failed], errno);
        zr::log(zr::Error, "[ERR] failed to keep the old key file while it is replaced: " + paths_[failed]);
        return false;
    }
    for (std::size_t i = 0; i < kFiles; ++i) {
        if (!files_[i].commit()) {
            log_key_file_failed(paths_[i], errno);
            return false;
        }
    }
    // The container's rename is the step that can't be undone: a run
    // stopped before it puts the old keys back and stops as it would have
    // before the commit; from it on, the run has succeeded.
    if (held.one_came()) return false;
    if (!container.commit()) {
        log_container_failed(container_path);
        return false;
    }
    ignore_ending_signals_from_now_on();
    kept.release();
    remove_stale_kept_keys(folder_.dir());
    folder_.keep();
    return true;
}

std::optional<RestoreKeys> read_restore_keys(const fs::path& keys) {
    const std::string prv_path = (keys / kKyberPrvFile).string();
    const std::string cipher_path = (keys / kCipherKeyFile).string();
    std::vector<std::pair<std::string, int>> unread;
    const Fd folder = open_path(keys.string(), Links::Own, O_PATH | O_DIRECTORY);
    if (!folder.valid() && errno != ENOENT) unread.emplace_back(keys.string(), errno);
    const std::vector<std::string> names = folder.valid() ? names_in(folder.get()) : std::vector<std::string>();
    // The folder's own file, then the kept ones, newest first. Decapsulation
    // reads full-length keys; a short file would make it read past the end
    // of what we hold.
    const auto candidates = [&](const char* key_file, std::size_t length) {
        std::map<std::uint64_t, std::string, std::greater<>> kept;  // by stamp, newest first
        for (const std::string& name : names)
            if (const auto stamp = kept_stamp(name, key_file)) kept.emplace(std::strtoull(stamp->c_str(), nullptr, 16), name);
        std::vector<KeyCandidate> found;
        const auto add = [&](const std::string& name, bool is_kept) {
            KeyCandidate candidate;
            const std::string path = (keys / name).string();
            if (is_kept) candidate.kept = path;
            if (read_key_file(folder.get(), name, path, length, candidate, unread))
                found.push_back(std::move(candidate));
        };
        if (!folder.valid()) return found;
        add(key_file, false);
        for (const auto& [stamp, name] : kept) add(name, true);
        return found;
    };
    RestoreKeys found{candidates(kKyberPrvFile, kKyberSecretKeyBytes), candidates(kCipherKeyFile, kKyberCiphertextBytes)};
    if (found.secret_keys.empty() || found.ciphertexts.empty()) {
        for (const auto& [path, error] : unread) log_cannot("read", path, error);
        zr::log(zr::Error, "[ERR] Missing " + prv_path + " or " + cipher_path);
        return std::nullopt;
    }
    return found;
}

bool keys_replaced_since(const fs::path& keys, const RestoreKeys& read) {
    const auto replaced = [&](const char* key_file, const std::vector<KeyCandidate>& candidates) {
        const std::string path = (keys / key_file).string();
        const auto own = std::find_if(candidates.begin(), candidates.end(),
                                      [](const KeyCandidate& key) { return key.kept.empty(); });
        // One that was not there to be read may have come since.
        if (own == candidates.end()) return open_path(path, Links::Own, O_PATH).valid();
        return !still_leads_to(path, Links::Own, own->dev, own->ino);
    };
    return replaced(kKyberPrvFile, read.secret_keys) || replaced(kCipherKeyFile, read.ciphertexts);
}

bool a_locking_runs_in(const fs::path& keys) {
    const Fd folder = open_path(keys.string(), Links::Own, O_RDONLY | O_DIRECTORY);
    return folder.valid() && ::flock(folder.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

Fd hold_off_lockings(const fs::path& keys) {
    Fd folder = open_path(keys.string(), Links::Own, O_RDONLY | O_DIRECTORY);
    if (folder.valid()) {
        int status;
        do {
            status = ::flock(folder.get(), LOCK_SH);
        } while (status != 0 && errno == EINTR);
    }
    return folder;
}
