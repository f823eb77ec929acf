#pragma once
// The lasting Kyber-1024 key pair beside the program.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/file_io.h"

// "keys/" and the two raw key files in it, relative to the program's folder,
// as the lines name them.
inline constexpr std::string_view KEYDIR = "keys/";
inline constexpr std::string_view KYBER_PUB = "keys/kyber.pub";
inline constexpr std::string_view KYBER_PRV = "keys/kyber.prv";

// A key file's name in the key folder (KYBER_PUB less KEYDIR): once the
// folder is open, a key is reached through it by that name alone.
inline std::string key_name(std::string_view key) { return std::string(key.substr(KEYDIR.size())); }

// Opens the key folder, made private when it is missing, through links of
// the user's own or root's only. A folder or key file others could change
// is refused: one that belongs to another user, or a folder its group or all
// users may write without the sticky bit. Then keeps an existing pair;
// rebuilds a lost kyber.pub from kyber.prv; makes a fresh pair only when
// neither file is there, and never writes either over an entry that appears
// meanwhile. A kyber.pub without kyber.prv is refused. Anything at either
// name counts as that key, a link that leads nowhere too. The folder, held
// open, when both files are there afterwards: the run reads its keys
// through it. Invalid otherwise. Prints its own lines.
Fd gen_keys_if_missing();

// Whether `path` names kyber.pub or kyber.prv: the very file, reached by any
// link or spelling, or either name in the key folder.
bool is_key_file(const std::string& path);

// Whether `path` names the key folder: the very folder, reached by any link
// (the folder's own entry, when that is one) or spelling.
bool is_key_folder(const std::string& path);

// The public key that a round-3 Kyber-1024 secret key carries, when the digest
// stored after it confirms it; empty otherwise.
std::vector<std::uint8_t> public_key_inside_secret_key(std::span<const std::uint8_t> secret_key);
