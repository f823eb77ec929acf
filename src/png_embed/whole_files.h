#pragma once
// Glimmerhide's files, each read or written whole.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The whole of a regular file. False, with `out` untouched, when the file
// cannot be opened, is no regular file, or cannot be read to its end.
bool read_file(std::string_view path, std::vector<std::uint8_t>& out);

// The same for the entry `name` of the open folder `folder`, a link there
// followed only when it is the user's own or root's: how a key file is read,
// since nobody else may decide where a key comes from.
bool read_file(int folder, const std::string& name, std::vector<std::uint8_t>& out);

// Writes the pieces, in order, under a fresh name beside `path`, then renames
// the result over `path`: a write that fails (a full disk) leaves whatever
// stood at `path` as it was. A replaced regular file keeps its permission bits.
bool write_file(std::string_view path, std::span<const std::span<const std::uint8_t>> pieces);
inline bool write_file(std::string_view path, std::span<const std::uint8_t> bytes) {
    return write_file(path, std::span(&bytes, 1));
}

// Like write_file, for the entry `name` of the open folder `folder`, but only
// to a free name: never over an existing entry, a link that leads nowhere
// included.
bool write_new_file(int folder, const std::string& name, std::span<const std::uint8_t> bytes);

// Like write_new_file, for a secret: mode 0600.
bool write_secret_file(int folder, const std::string& name, std::span<const std::uint8_t> bytes);
