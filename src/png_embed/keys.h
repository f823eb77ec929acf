#pragma once
// The lasting Kyber-1024 key pair beside the program, and whole-file I/O.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// "keys/" and the two raw key files in it, relative to the program's folder.
extern const std::string KEYDIR;
extern const std::string KYBER_PUB;
extern const std::string KYBER_PRV;

// Keeps an existing pair; rebuilds a lost kyber.pub from kyber.prv; makes a
// fresh pair only when there is no secret key. True when both files are there
// afterwards. Prints its own lines.
bool gen_keys_if_missing();

// The whole of a regular file. False, with `out` untouched, when the file
// cannot be opened, is no regular file, or cannot be read to its end.
bool read_file(const std::string& path, std::vector<std::uint8_t>& out);

// Writes `bytes` under a fresh name beside `path`, then renames it over `path`:
// a write that fails (a full disk) leaves whatever stood at `path` as it was.
// A replaced regular file keeps its permission bits.
bool write_file(const std::string& path, std::span<const std::uint8_t> bytes);

// Like write_file, for a secret: mode 0600, and never over an existing entry.
bool write_secret_file(const std::string& path, std::span<const std::uint8_t> bytes);

// The public key that a round-3 Kyber-1024 secret key carries, when the digest
// stored after it confirms it; empty otherwise.
std::vector<std::uint8_t> public_key_inside_secret_key(std::span<const std::uint8_t> secret_key);
