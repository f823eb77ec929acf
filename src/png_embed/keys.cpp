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
#include "shared/printable.h"
#include "shared/signal_cleanup.h"

namespace fs = std::filesystem;

static_assert(KYBER_PUB.starts_with(KEYDIR) && KYBER_PRV.starts_with(KEYDIR), "both key files lie in KEYDIR");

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
std::optional<bool> entry_exists(std::string_view path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::status_known(status)) {
        std::cerr << "[ERR] cannot examine '" << path << "': " << ec.message() << "\n";
        return std::nullopt;
    }
    return fs::exists(status);
}

// The key folder holds a secret: only its owner may list or enter it. A folder
// that is already there is left as the user set it up.
bool make_key_folder() {
    const fs::path folder = fs::path(KEYDIR).parent_path();
    if (::mkdir(folder.c_str(), 0700) == 0) return true;
    const int error = errno;
    std::error_code ec;
    if (error == EEXIST && fs::is_directory(folder, ec)) return true;
    std::cerr << "[ERR] cannot create key folder '" << KEYDIR << "': "
              << (error == EEXIST ? std::string("something that is no folder is in the way")
                                  : system_message(error))
              << "\n";
    return false;
}

// kyber.pub goes to a free name only: whatever stands there, or appeared
// there since the folder was looked at, is someone's and is kept. Another run
// that saved this very key a moment earlier is no conflict.
bool save_public_key(const std::vector<std::uint8_t>& pub) {
    if (write_new_file(KYBER_PUB, pub)) return true;
    const int error = errno;
    std::vector<std::uint8_t> there;
    if (read_file(KYBER_PUB, there) && there == pub) return true;
    std::error_code ec;
    if (fs::symlink_status(KYBER_PUB, ec).type() != fs::file_type::not_found)
        std::cerr << "[ERR] something is in the way at '" << KYBER_PUB << "' and is kept: move it away to have the "
                  << "public key of '" << KYBER_PRV << "' saved there\n";
    else
        print_cannot("write", KYBER_PUB, error);
    return false;
}

// Anything embedded for this secret key can only ever be extracted with it,
// so a lost kyber.pub is rebuilt from it, never replaced by a fresh pair.
bool rebuild_public_key() {
    std::vector<std::uint8_t> secret;
    std::vector<std::uint8_t> pub;
    if (read_file(KYBER_PRV, secret))
        pub = public_key_inside_secret_key(secret);
    else
        print_cannot("read", KYBER_PRV, errno);
    CryptoPP::SecureWipeBuffer(secret.data(), secret.size());
    if (pub.empty()) {
        std::cerr << "[ERR] '" << KYBER_PUB << "' is missing and '" << KYBER_PRV
                  << "' holds no Kyber-1024 secret key to rebuild it from; it is kept, no new pair is made\n";
        return false;
    }
    if (!save_public_key(pub)) {
        std::cerr << "[ERR] cannot write '" << KYBER_PUB << "'\n";
        return false;
    }
    ignore_closed_pipe_from_now_on();
    std::cout << "[INFO] kyber.pub was missing: rebuilt from the secret key in '" << KEYDIR << "'\n";
    return true;
}

bool make_fresh_pair() {
    if (!make_key_folder()) return false;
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
    if (saved && !write_secret_file(KYBER_PRV, prv)) {
        const int error = errno;
        if (entry_exists(KYBER_PRV).value_or(false)) return rebuild_public_key();
        print_cannot("write", KYBER_PRV, error);
        saved = false;
    }
    saved = saved && save_public_key(pub);
    if (!saved) {
        std::cerr << "[ERR] failed to generate or save Kyber keypair\n";
        return false;
    }
    ignore_closed_pipe_from_now_on();
    std::cout << "[INFO] Kyber-1024 keypair generated in '" << KEYDIR << "'\n";
    return true;
}

}  // namespace

bool gen_keys_if_missing() {
    const std::optional<bool> pub = entry_exists(KYBER_PUB);
    if (!pub) return false;
    const std::optional<bool> prv = entry_exists(KYBER_PRV);
    if (!prv) return false;
    if (*pub && *prv) {
        // A key behind a link that leads nowhere is away: the pair is not
        // ready, and nothing is made over it until it is back.
        for (const std::string_view key : {KYBER_PUB, KYBER_PRV}) {
            std::error_code ec;
            if (fs::exists(key, ec) || ec) continue;
            std::cerr << "[ERR] '" << key << "' is a link that leads nowhere; it is kept, and no key is made until "
                      << "what it leads to is back\n";
            return false;
        }
        std::cout << "[INFO] keys OK\n";
        return true;
    }
    if (*prv) return rebuild_public_key();
    // A lone kyber.pub is a recipient's key put here, or the half of a pair
    // whose secret key is missing: a fresh pair would replace it, and what
    // was embedded for it could never be extracted here again.
    if (*pub) {
        std::cerr << "[ERR] '" << KYBER_PUB << "' is there without '" << KYBER_PRV
                  << "'; no new pair is made over it: put kyber.prv back, or move kyber.pub away to have a new pair "
                     "made\n";
        return false;
    }
    return make_fresh_pair();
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
