#include "png_embed/keys.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include <cryptopp/misc.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha3.h>

#include "shared/file_io.h"
#include "oqs/kem_handle.h"
#include "oqs/kyber.h"
#include "png_embed/whole_files.h"
#include "shared/path_walk.h"
#include "shared/printable.h"
#include "shared/signal_cleanup.h"

namespace fs = std::filesystem;

static_assert(KYBER_PUB.starts_with(KEYDIR) && KYBER_PRV.starts_with(KEYDIR), "both key files lie in KEYDIR");
static_assert(KEYDIR.ends_with('/') && KEYDIR.find('/') == KEYDIR.size() - 1,
              "the key folder is an entry of the program's folder");

namespace {

// A round-3 secret key is the IND-CPA secret part, then the public key, its
// SHA3-256 digest and the implicit-rejection seed z.
constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kPublicKeyOffset = kKyberSecretKeyBytes - kKyberPublicKeyBytes - 2 * kDigestBytes;
static_assert(kPublicKeyOffset == 1536);

// Whether an entry is there; nullopt, after a line, when that cannot be told.
// A link counts whatever it leads to: one to a drive that is not mounted
// stands for a key that is only away, and a fresh pair made beside it would
// not match it once the drive is back.
std::optional<bool> entry_exists(int folder, std::string_view key) {
    struct stat st {};
    if (::fstatat(folder, key_name(key).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    print_cannot("examine", key, errno);
    return std::nullopt;
}

// The key folder holds a secret: only its owner may list or enter it. A folder
// that is already there is left as the user set it up, but one whose keys
// others could remove or replace is refused: their pair put in it would take
// what the user embeds to them. It is opened once, and its keys are reached
// through it from then on, so a folder renamed away and replaced after this
// check is never used.
Fd open_key_folder() {
    const std::string folder(KEYDIR.substr(0, KEYDIR.size() - 1));
    if (::mkdirat(AT_FDCWD, folder.c_str(), 0700) != 0 && errno != EEXIST) {
        print_cannot("create key folder", KEYDIR, errno);
        return Fd();
    }
    Fd opened = open_path(folder, Links::Own, O_PATH | O_DIRECTORY);
    if (!opened.valid() && (errno == ENOTDIR || errno == ENOENT || errno == ELOOP)) {
        print_cannot("create key folder", KEYDIR, "something that is no folder is in the way");
        return Fd();
    }
    struct stat st {};
    if (!opened.valid() || ::fstat(opened.get(), &st) != 0) {
        print_cannot("use the keys folder", KEYDIR, errno);
        return Fd();
    }
    if (const std::string why = why_keys_are_unsafe(st); !why.empty()) {
        print_cannot("use the keys folder", KEYDIR, why);
        return Fd();
    }
    return opened;
}

// A key file another user owns, put in a folder all may write or reached
// through a link of the user's, is theirs to change at any time: a public key
// of theirs would take what the user embeds to them. A link of theirs to a
// key is refused as well. A key that is missing, or behind a link that leads
// nowhere, is no one's yet: what is done about it is decided later.
bool key_files_are_the_users(int folder) {
    for (const std::string_view key : {KYBER_PUB, KYBER_PRV}) {
        const Fd file = open_path(key_name(key), Links::Own, O_PATH, folder, std::string(KEYDIR));
        if (!file.valid() && errno == kLinkRefused) {
            print_cannot("use the key file", key, errno);
            return false;
        }
        struct stat st {};
        if (!file.valid() || ::fstat(file.get(), &st) != 0) continue;
        if (const std::string why = why_key_file_is_unsafe(st); !why.empty()) {
            print_cannot("use the key file", key, why);
            return false;
        }
    }
    return true;
}

// kyber.pub goes to a free name only: whatever stands there, or appeared
// there since the folder was looked at, is someone's and is kept. Another run
// that saved this very key a moment earlier is no conflict.
bool save_public_key(int folder, const std::vector<std::uint8_t>& pub) {
    if (write_new_file(folder, key_name(KYBER_PUB), pub)) return true;
    const int error = errno;
    std::vector<std::uint8_t> there;
    if (read_file(folder, key_name(KYBER_PUB), there) && there == pub) return true;
    struct stat st {};
    if (::fstatat(folder, key_name(KYBER_PUB).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        std::cerr << "[ERR] something is in the way at '" << KYBER_PUB << "' and is kept: move it away to have the "
                  << "public key of '" << KYBER_PRV << "' saved there\n";
    else
        print_cannot("write", KYBER_PUB, error);
    return false;
}

// Anything embedded for this secret key can only ever be extracted with it,
// so a lost kyber.pub is rebuilt from it, never replaced by a fresh pair.
bool rebuild_public_key(int folder) {
    std::vector<std::uint8_t> secret;
    std::vector<std::uint8_t> pub;
    if (read_file(folder, key_name(KYBER_PRV), secret))
        pub = public_key_inside_secret_key(secret);
    else
        print_cannot("read", KYBER_PRV, errno);
    CryptoPP::SecureWipeBuffer(secret.data(), secret.size());
    if (pub.empty()) {
        std::cerr << "[ERR] '" << KYBER_PUB << "' is missing and '" << KYBER_PRV
                  << "' holds no Kyber-1024 secret key to rebuild it from; it is kept, no new pair is made\n";
        return false;
    }
    if (!save_public_key(folder, pub)) {
        std::cerr << "[ERR] cannot write '" << KYBER_PUB << "'\n";
        return false;
    }
    ignore_closed_pipe_from_now_on();
    std::cout << "[INFO] kyber.pub was missing: rebuilt from the secret key in '" << KEYDIR << "'\n";
    return true;
}

bool make_fresh_pair(int folder) {
    const KemHandle kem = new_kyber_kem();
    if (!kem) {
        std::cerr << "[ERR] OQS_KEM_new(OQS_KEM_alg_kyber_1024) failed (Kyber-1024 not enabled?)\n";
        return false;
    }
    std::vector<std::uint8_t> pub(kem->length_public_key);
    CryptoPP::SecByteBlock prv;
    prv.CleanNew(kem->length_secret_key);
    bool saved = OQS_KEM_keypair(kem.get(), pub.data(), prv.data()) == OQS_SUCCESS;
    // The secret key goes first and never over another: when a second run
    // saved its pair a moment earlier, that pair is the one to keep.
    if (saved && !write_secret_file(folder, key_name(KYBER_PRV), prv)) {
        const int error = errno;
        // In a folder others may write (with the sticky bit), that pair may
        // be another user's.
        if (entry_exists(folder, KYBER_PRV).value_or(false))
            return key_files_are_the_users(folder) && rebuild_public_key(folder);
        print_cannot("write", KYBER_PRV, error);
        saved = false;
    }
    saved = saved && save_public_key(folder, pub);
    if (!saved) {
        std::cerr << "[ERR] failed to generate or save Kyber keypair\n";
        return false;
    }
    ignore_closed_pipe_from_now_on();
    std::cout << "[INFO] Kyber-1024 keypair generated in '" << KEYDIR << "'\n";
    return true;
}

bool keep_or_make_pair(int folder) {
    const std::optional<bool> pub = entry_exists(folder, KYBER_PUB);
    if (!pub) return false;
    const std::optional<bool> prv = entry_exists(folder, KYBER_PRV);
    if (!prv) return false;
    if (*pub && *prv) {
        // A key behind a link that leads nowhere is away: the pair is not
        // ready, and nothing is made over it until it is back.
        for (const std::string_view key : {KYBER_PUB, KYBER_PRV}) {
            if (open_path(key_name(key), Links::Own, O_PATH, folder).valid() || errno != ENOENT) continue;
            std::cerr << "[ERR] '" << key << "' is a link that leads nowhere; it is kept, and no key is made until "
                      << "what it leads to is back\n";
            return false;
        }
        std::cout << "[INFO] keys OK\n";
        return true;
    }
    if (*prv) return rebuild_public_key(folder);
    // A lone kyber.pub is a recipient's key put here, or the half of a pair
    // whose secret key is missing: a fresh pair would replace it, and what
    // was embedded for it could never be extracted here again.
    if (*pub) {
        std::cerr << "[ERR] '" << KYBER_PUB << "' is there without '" << KYBER_PRV
                  << "'; no new pair is made over it: put kyber.prv back, or move kyber.pub away to have a new pair "
                     "made\n";
        return false;
    }
    return make_fresh_pair(folder);
}

}  // namespace

Fd gen_keys_if_missing() {
    Fd folder = open_key_folder();
    if (!folder.valid() || !key_files_are_the_users(folder.get()) || !keep_or_make_pair(folder.get())) return Fd();
    return folder;
}

bool is_key_file(const std::string& path) {
    std::error_code ec;
    for (const std::string_view key : {KYBER_PUB, KYBER_PRV})
        if (fs::equivalent(path, key, ec)) return true;
    // By name too, whether or not such a file is there: through the key
    // folder reached by any spelling or link.
    const fs::path named(path);
    if (named.filename() != fs::path(KYBER_PUB).filename() && named.filename() != fs::path(KYBER_PRV).filename())
        return false;
    return is_key_folder(named.has_parent_path() ? named.parent_path() : fs::path("."));
}

bool is_key_folder(const std::string& path) {
    const fs::path folder = fs::path(KEYDIR).parent_path();
    std::error_code ec;
    if (fs::equivalent(path, folder, ec)) return true;
    // By name too, for a path the system cannot follow: "keys/", "./keys",
    // through "..", or spelled out from the root.
    fs::path named = fs::absolute(path, ec).lexically_normal();
    if (ec) return false;
    if (!named.has_filename()) named = named.parent_path();
    return named == fs::absolute(folder, ec).lexically_normal();
}

std::vector<std::uint8_t> public_key_inside_secret_key(std::span<const std::uint8_t> secret_key) {
    if (secret_key.size() != kKyberSecretKeyBytes) return {};
    const auto pub = secret_key.subspan(kPublicKeyOffset, kKyberPublicKeyBytes);
    const auto stored = secret_key.subspan(kPublicKeyOffset + kKyberPublicKeyBytes, kDigestBytes);
    std::uint8_t digest[kDigestBytes];
    CryptoPP::SHA3_256().CalculateDigest(digest, pub.data(), pub.size());
    if (!std::equal(stored.begin(), stored.end(), digest)) return {};
    return {pub.begin(), pub.end()};
}
