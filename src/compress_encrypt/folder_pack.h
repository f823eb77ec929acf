#pragma once
// The folder pack: a whole folder tree as one stream, written from a folder
// and restored into one. It knows nothing of containers.
//
// FolderPack, little-endian: "ZRP1", u32 version 1, u32 entry count, then per
// member in pre-order: u32 kind (1 folder, 0 anything else), u32 path length,
// the path relative to the packed folder with '/' separators, and for files a
// u64 size and the bytes.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/file_io.h"

inline constexpr char kPackMagic[4] = {'Z', 'R', 'P', '1'};
inline constexpr std::uint32_t kPackVersion = 1;
inline constexpr std::uint32_t kFolderKind = 1;
inline constexpr std::uint32_t kFileKind = 0;
inline constexpr std::size_t kPackHeaderBytes = 12;
// Member files go through one buffer of this size, never whole.
inline constexpr std::size_t kPackPiece = 1024 * 1024;

// A member of a folder to pack, in pack order.
struct PackMember {
    std::string rel;  // its own name below the packed folder, '/' between parts
    bool folder;
};

// A file or folder as the system knows it, whatever name it is reached by.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};
// Links followed; nothing when the path leads nowhere.
std::optional<FileId> file_id(const std::filesystem::path& path);

// Four bytes, little-endian; false when the stream ends or fails first.
bool read_u32(std::istream& in, std::uint32_t& value);

// The folder to pack, reached under the rule for links (Links::Shared) and
// held: what is listed and read is this folder, whatever is renamed
// meanwhile. Invalid, after a line that names it and says why (another
// user's link on the way among the reasons), when it can't be reached.
Fd open_folder_to_pack(const std::filesystem::path& folder);

// The members of the held `folder`, named `shown` in the lines, pre-order in
// listing order, less those that are `left_out` (a folder with all it
// holds). Links are followed, to folders too, under the rule for links: one
// the rule refuses is left out, after a line that names it and says who
// could change where it leads. A member that can't be packed (a link to
// nothing, a loop of links, a FIFO, a socket, one that can't be read) fails
// the listing, after a line that names it under `shown` and says why.
bool list_pack_members(int folder, const std::filesystem::path& shown, std::vector<PackMember>& members,
                       std::span<const FileId> left_out = {});

// Writes the FolderPack of the listed members of the held `folder` into the
// open, empty file `pack_fd`, named `pack` in the lines. Each member is
// reached again from `folder` under the same rule for links; one that can't
// be, can't be read or shrinks meanwhile fails it, after such a line.
bool write_pack(int folder, const std::filesystem::path& shown, const std::vector<PackMember>& members, int pack_fd,
                const std::filesystem::path& pack);

// All three steps at once, into the file `pack`, made or emptied.
bool write_folder_pack(const std::filesystem::path& folder, const std::filesystem::path& pack);

// Whether the whole open file, from its first byte, is one well-formed
// FolderPack: magic, version, every record complete with a safe name, and
// the last one ending exactly at the end. Anything else is some file's
// content that happens to look alike.
bool holds_folder_pack(int file);

// What a restore leaves as it is, whatever the pack holds: the container
// being restored, and the keys folders it may be opened with.
struct KeptAsIs {
    std::optional<FileId> container;
    std::vector<FileId> keys_folders;

    bool is_keys_folder(const FileId& folder) const {
        return std::find(keys_folders.begin(), keys_folders.end(), folder) != keys_folders.end();
    }
};

// Restores the FolderPack in the open file `pack`, read from its first byte
// through the descriptor (a working file is never opened again by its name),
// under the folder `output`, which must not be a link, however it is spelt
// ("out/" and "out/." too). Nothing is made unless the whole pack is
// well-formed. Members are
// made through handles of the folders above them and written under a fresh
// name that then replaces whatever stood there (a link in a folder's place
// gives way to the folder), so nothing outside `output` is ever touched. A
// member that would replace what is `kept` (the container, or a file in a
// keys folder) is left out, with a line. False after a line naming what
// could not be restored.
bool unpack_folder_pack(int pack, const std::filesystem::path& output, const KeptAsIs& kept = {});
