#pragma once
// The keys folder a container goes with: kyber.pub, kyber.prv and
// cipher.key, raw. A container is worthless without its keys, and the keys
// of an earlier locking into the same place are worthless without its
// container, so the two are only ever replaced together.

#include <cryptopp/secblock.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "shared/file_io.h"

// The three files of one locking, written whole under temporary names beside
// their places, ready to replace the old ones with the container.
class StagedKeys {
public:
    // Makes the keys folder (private when this call creates it) and writes
    // the three files. False after the failure's line.
    bool stage(const std::filesystem::path& keys, std::span<const std::uint8_t> public_key,
               std::span<const std::uint8_t> secret_key, std::span<const std::uint8_t> ciphertext);

    // Moves the keys, then the container, into place: all of them or, when
    // any step fails, none, the old keys coming back. Signals wait meanwhile.
    // False after the failure's line.
    bool commit_with(StagedFile& container, const std::string& container_path);

private:
    static constexpr std::size_t kFiles = 3;
    std::string paths_[kFiles];
    StagedFile files_[kFiles];
};

// kyber.prv and cipher.key of a keys folder, read into memory that is wiped
// when it is freed. False, after the line naming both, when either is
// missing, no regular file, unreadable or shorter than the KEM reads.
bool read_restore_keys(const std::filesystem::path& keys, CryptoPP::SecByteBlock& secret_key,
                       CryptoPP::SecByteBlock& ciphertext);

// The container's failure line, with the system's reason (errno as the
// failed step left it).
void log_container_failed(const std::string& container);

// Writes the new content of `target` under a temporary name beside it. A
// folder in the target's place would refuse only the final rename, after
// other files were already replaced, so it fails the staging instead.
bool stage_beside(StagedFile& file, const std::string& target,
                  std::initializer_list<std::span<const std::uint8_t>> pieces, mode_t mode, bool keep_existing_mode);
