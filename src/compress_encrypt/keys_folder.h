#pragma once
// The keys folder a container goes with: kyber.pub, kyber.prv and
// cipher.key, raw. A container is worthless without its keys, and the keys
// of an earlier locking into the same place are worthless without its
// container, so the two are only ever replaced together, by one locking at a
// time. Should a re-locking be killed part way, the old keys stay beside the
// new ones under a kept name, and a restore tries them: the container at the
// path opens, old or new, whatever step the kill came at.

#include <cryptopp/secblock.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oqs/kyber.h"
#include "shared/file_io.h"
#include "shared/path_walk.h"

// The files of a keys folder.
inline constexpr const char* kCipherKeyFile = "cipher.key";
inline constexpr const char* kKeyFiles[] = {kKyberPubFile, kKyberPrvFile, kCipherKeyFile};

// Folders a locking made on its way to the keys folder, parents first, and
// the keys folder itself once the locking holds it, each by its parent, held
// open, and its name. A locking that does not go through takes them away
// again (each only while it is empty and still the folder made), and so
// does a signal that ends it, so it leaves nothing behind. Declared before
// what is staged in them, so it goes last.
struct MadeFolders {
    struct Made {
        Fd parent;
        std::string name;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Made> folders;
    bool kept = false;
    // Lists the folder `name`, just made in `parent`, for removal.
    void add(int parent, const std::string& name);
    ~MadeFolders();
};

// The keys folder of one locking, made when it is missing (private then) and
// held by this locking alone from before its input is read: a second locking
// into the same container waits, and so finishes after it, as it started.
// A folder it made goes again, on a failure or a signal, only while this
// locking holds it: one stopped while it waits leaves the folder to the
// locking that holds it. The folder is reached once, through links of the
// user's own or root's only, and everything in it is done through its
// descriptor from then on.
class HeldKeysFolder {
public:
    HeldKeysFolder(std::filesystem::path keys, std::string container);
    // Makes the folder, then waits while another locking holds it; at once
    // when this object holds it already. What it holds then is the folder
    // at the path, made again when the one it waited for was taken away, or
    // was gone before it could be opened. A folder whose keys others could
    // take away (another user's, or one its group or all users may write
    // without the sticky bit) is refused before anything is waited for or
    // staged in it. False after the failure's lines.
    bool take();
    const std::filesystem::path& keys() const { return keys_; }
    // The folder held, open.
    int dir() const { return dir_.get(); }
    // Whether the folder held is still the one at the path: a locking that
    // failed may have taken it away while this one waited, and anyone who
    // may write the folder above may have renamed it away.
    bool holds_the_folder_there() const;
    // The locking went through: the folders it made stay.
    void keep();
    // Where `container` goes when this is its keys folder (its path with
    // ".keys" after it): beside it, in the very folder that was reached
    // when this one was taken. Nothing for any other container.
    std::optional<Place> place_of_container(const std::string& container) const;

private:
    enum class Turn { Held, Gone, Failed };
    // One go at the folder at the path: made when missing, checked, then
    // locked at once or waited for.
    Turn take_once(bool& waited);
    // Opens the folder at its place, made there first when it is missing.
    Turn open_folder(bool& made);
    // False, after the lines that say why, when others could take the keys
    // out of the folder, or hold its lock and keep every locking waiting.
    bool keys_are_safe_there() const;
    void fail_line() const;
    // The folder was made here and is held: from now on a failure or a
    // signal takes it away again.
    void hold_as_made();

    // Declared before what it locks, so that a folder made here goes while
    // it is still held: a locking waiting for it never takes the lock of a
    // folder that is gone.
    Fd lock_;
    MadeFolders made_;
    bool taken_ = false;
    std::filesystem::path keys_;    // as the caller gave it
    std::filesystem::path folder_;  // the same, without a trailing slash
    std::string container_;
    Fd parent_;        // the folder that holds it
    std::string name_;  // its name there
    Fd dir_;           // the folder itself
};

// The three files of one locking, written whole under temporary names beside
// their places, ready to replace the old ones with the container.
class StagedKeys {
public:
    explicit StagedKeys(HeldKeysFolder& folder) : folder_(folder) {}

    // Writes the three files into the held folder. False after the
    // failure's lines.
    bool stage(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> secret_key,
               std::span<const std::uint8_t> ciphertext);

    // Moves the keys, then the container, into place: all of them or, when
    // any step fails, none, the old keys coming back. Signals wait meanwhile.
    // False after the failure's lines.
    bool commit_with(StagedFile& container, const std::string& container_path);

private:
    static constexpr std::size_t kFiles = 3;
    HeldKeysFolder& folder_;
    std::string paths_[kFiles];  // for the lines
    StagedFile files_[kFiles];
};

// A key file a restore may try, read into memory that is wiped when it is
// freed.
struct KeyCandidate {
    CryptoPP::SecByteBlock bytes;
    std::string kept;  // the kept file's path; "" for the folder's own
    dev_t dev = 0;     // the file read: a locking replaces a key by a rename,
    ino_t ino = 0;     // so the one at the name then is another file
};

// What a restore tries: every secret key with every encapsulation, the
// keys folder's own kyber.prv and cipher.key first, then the ones stopped
// re-lockings kept, newest first. Re-lockings stopped one after another may
// have kept the halves of the container's pair under different stamps; only
// the container's tag tells which pair is its own.
struct RestoreKeys {
    std::vector<KeyCandidate> secret_keys;
    std::vector<KeyCandidate> ciphertexts;
};

// The key files of a keys folder, reached through links of the user's own or
// root's only; nothing, after the line naming kyber.prv
// and cipher.key, when either kind has no usable file: each is missing, no
// regular file, unreadable or shorter than the KEM reads. Each file that is
// there but can't be read is named first, with the system's reason. Of a
// longer file only the bytes the KEM reads are read.
std::optional<RestoreKeys> read_restore_keys(const std::filesystem::path& keys);

// Whether the keys folder's own kyber.prv and cipher.key are still the
// files `read` was read from: a locking that committed meanwhile has
// replaced them.
bool keys_replaced_since(const std::filesystem::path& keys, const RestoreKeys& read);

// Whether a locking into the keys folder's container is running now.
bool a_locking_runs_in(const std::filesystem::path& keys);

// Waits until no locking into the keys folder's container runs, and keeps
// any from committing while the descriptor given back is open: what is
// read meanwhile is one locking's container and keys. Nothing to hold
// where the folder can't be opened for reading.
Fd hold_off_lockings(const std::filesystem::path& keys);

// The container's failure line, with the system's reason (errno as the
// failed step left it).
void log_container_failed(const std::string& container);

// Writes the new content of the entry `name` of the open folder `folder`
// under a temporary name beside it. A folder in the target's place would
// refuse only the final rename, after other files were already replaced, so
// it fails the staging instead.
bool stage_beside(StagedFile& file, int folder, const std::string& name,
                  std::initializer_list<std::span<const std::uint8_t>> pieces, mode_t mode, bool keep_existing_mode);
