#pragma once
// The doors to the container engine: a file or a whole folder, locked and restored.
//
// FolderPack, little-endian: "ZRP1", u32 version 1, u32 entry count, then per
// member in pre-order: u32 kind (1 folder, 0 anything else), u32 path length,
// the path relative to the packed folder with '/' separators, and for files a
// u64 size and the bytes.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

bool encrypt_path_any(const std::string& input, const std::string& output, const std::filesystem::path& keys);
bool decrypt_path_any(const std::string& container, const std::string& output, const std::filesystem::path& keys);

// The container's path with ".keys" appended: where locking writes the keys.
std::filesystem::path keys_dir_for_output_lock(const std::filesystem::path& output);
// That folder when it exists, otherwise "keys" beside the program.
std::filesystem::path suggest_lock_keys_dir(const std::filesystem::path& container);

// A new, empty, owner-only file in the system's temporary folder named
// prefix + "_" + the clock in nanoseconds (lower-case hex) + ".bin". A taken
// name is never reused. Empty when no such file can be made.
std::filesystem::path make_temp_path(const std::string& prefix);

// Four bytes, little-endian; false when the stream ends or fails first.
bool read_u32(std::istream& in, std::uint32_t& value);

// Writes the FolderPack of `folder` into the file `pack`. Links are followed,
// to folders too; a member that can't be packed (a link to nothing, a loop
// of links, a FIFO, one that can't be read or shrinks meanwhile) fails it,
// after a line that names the member under `folder` and the reason.
bool write_folder_pack(const std::filesystem::path& folder, const std::filesystem::path& pack);

// Whether the whole file is one well-formed FolderPack: magic, version,
// every record complete with a safe name, and the last one ending exactly at
// the end. Anything else is some file's content that happens to look alike.
bool holds_folder_pack(const std::filesystem::path& file);

// Restores the FolderPack in `pack` under the folder `output`, which must not
// be a link. Nothing is made unless the whole pack is well-formed. Members are
// made through handles of the folders above them and written under a fresh
// name that then replaces whatever stood there, so nothing outside `output`
// is ever touched. False after a line naming what could not be restored.
bool unpack_folder_pack(const std::filesystem::path& pack, const std::filesystem::path& output);
