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
#include <span>
#include <string>
#include <vector>

#include "oqs/kyber.h"
#include "shared/file_io.h"

// The files of a keys folder.
inline constexpr const char* kCipherKeyFile = "cipher.key";
inline constexpr const char* kKeyFiles[] = {kKyberPubFile, kKyberPrvFile, kCipherKeyFile};

// Folders a locking made on its way to the keys folder, parents first. A
// locking that does not go through takes them away again (each only while
// it is empty), so it leaves nothing behind. Declared before what is staged
// in them, so it goes last.
struct MadeFolders {
    std::vector<std::filesystem::path> paths;
    bool kept = false;
    ~MadeFolders();
};

// The three files of one locking, written whole under temporary names beside
// their places, ready to replace the old ones with the container.
class StagedKeys {
public:
    // Makes the keys folder (private when this call creates it), waits while
    // another locking holds it, and writes the three files. The folder stays
    // locked until this object goes. False after the failure's line.
    bool stage(const std::filesystem::path& keys, const std::string& container,
               std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> secret_key,
               std::span<const std::uint8_t> ciphertext);

    // Moves the keys, then the container, into place: all of them or, when
    // any step fails, none, the old keys coming back. Signals wait meanwhile.
    // False after the failure's line.
    bool commit_with(StagedFile& container, const std::string& container_path);

private:
    static constexpr std::size_t kFiles = 3;
    MadeFolders made_;
    Fd lock_;
    std::filesystem::path folder_;
    std::string paths_[kFiles];
    StagedFile files_[kFiles];
};

// A secret key and an encapsulation to try on a container.
struct RestoreKeys {
    CryptoPP::SecByteBlock secret_key;
    CryptoPP::SecByteBlock ciphertext;
    std::string kept;  // the kept secret key's path; "" for the folder's own pair
};

// What a restore tries, in order: the keys folder's own kyber.prv and
// cipher.key, then the ones a stopped re-locking kept, newest first; each
// read into memory that is wiped when it is freed. Empty, after the line
// naming kyber.prv and cipher.key, when no pair is complete: a file missing,
// no regular file, unreadable or shorter than the KEM reads.
std::vector<RestoreKeys> read_restore_keys(const std::filesystem::path& keys);

// The container's failure line, with the system's reason (errno as the
// failed step left it).
void log_container_failed(const std::string& container);

// Writes the new content of `target` under a temporary name beside it. A
// folder in the target's place would refuse only the final rename, after
// other files were already replaced, so it fails the staging instead.
bool stage_beside(StagedFile& file, const std::string& target,
                  std::initializer_list<std::span<const std::uint8_t>> pieces, mode_t mode, bool keep_existing_mode);
