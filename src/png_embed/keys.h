#pragma once
// The lasting Kyber-1024 key pair beside the program.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// "keys/" and the two raw key files in it, relative to the program's folder.
inline constexpr std::string_view KEYDIR = "keys/";
inline constexpr std::string_view KYBER_PUB = "keys/kyber.pub";
inline constexpr std::string_view KYBER_PRV = "keys/kyber.prv";

// Keeps an existing pair; rebuilds a lost kyber.pub from kyber.prv; makes a
// fresh pair only when neither file is there, and never writes either over
// an entry that appears meanwhile. A kyber.pub without kyber.prv is refused.
// Anything at either name counts as that key, a link that leads nowhere too.
// True when both files are there afterwards. Prints its own lines.
bool gen_keys_if_missing();

// Whether `path` names kyber.pub or kyber.prv: the very file, reached by any
// link or spelling, or either name in the key folder.
bool is_key_file(const std::string& path);

// Whether `path` names the key folder: the very folder, reached by any link
// (the folder's own entry, when that is one) or spelling.
bool is_key_folder(const std::string& path);

// The public key that a round-3 Kyber-1024 secret key carries, when the digest
// stored after it confirms it; empty otherwise.
std::vector<std::uint8_t> public_key_inside_secret_key(std::span<const std::uint8_t> secret_key);
