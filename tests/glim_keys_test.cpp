// The lasting key pair in keys/: made once, kept as the user left it, the
// public key rebuilt from the secret key, and nothing replaced on a guess.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "png_embed/keys.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every test works in a fresh folder, as the program does in its own.
using Keys = InTempDir;

TEST_F(Keys, FreshPairIsMadeOnceWithOwnerOnlyModesAndThenKept) {
    {
        StreamCapture out;
        ASSERT_TRUE(gen_keys_if_missing().valid());
        EXPECT_EQ(out.str(), "[INFO] Kyber-1024 keypair generated in 'keys/'\n");
    }
    const Bytes pub = read_bytes(dir / "keys/kyber.pub");
    const Bytes prv = read_bytes(dir / "keys/kyber.prv");
    EXPECT_EQ(pub.size(), 1568u);
    EXPECT_EQ(prv.size(), 3168u);
    EXPECT_EQ(public_key_inside_secret_key(prv), pub);  // the raw round-3 layout
    EXPECT_EQ(mode_of(dir / "keys"), 0700u);
    EXPECT_EQ(mode_of(dir / "keys/kyber.prv"), 0600u);

    StreamCapture out;
    ASSERT_TRUE(gen_keys_if_missing().valid());
    EXPECT_EQ(out.str(), "[INFO] keys OK\n");
    EXPECT_EQ(read_bytes(dir / "keys/kyber.pub"), pub);
    EXPECT_EQ(read_bytes(dir / "keys/kyber.prv"), prv);
}

TEST_F(Keys, ExistingFolderIsUsedAsTheUserSetItUp) {
    fs::create_directory(dir / "keys");
    fs::permissions(dir / "keys", fs::perms(0750));
    StreamCapture out;
    ASSERT_TRUE(gen_keys_if_missing().valid());
    EXPECT_EQ(mode_of(dir / "keys"), 0750u);
    EXPECT_EQ(fs::file_size(dir / "keys/kyber.prv"), 3168u);
}

TEST_F(Keys, PublicKeyWithoutSecretKeyIsKeptAndNoPairIsMade) {
    fs::create_directory(dir / "keys");
    write_text(dir / "keys/kyber.pub", "a recipient's key");
    StreamCapture out, err(std::cerr);
    EXPECT_FALSE(gen_keys_if_missing().valid());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "[ERR] 'keys/kyber.pub' is there without 'keys/kyber.prv'; no new pair is made over it: put kyber.prv "
              "back, or move kyber.pub away to have a new pair made\n");
    EXPECT_EQ(read_text(dir / "keys/kyber.pub"), "a recipient's key");
    EXPECT_EQ(names_in(dir / "keys"), std::set<std::string>{"kyber.pub"});
}

TEST_F(Keys, BothFilesPresentAreKeptWhateverTheyHold) {
    fs::create_directory(dir / "keys");
    write_bytes(dir / "keys/kyber.pub", {});
    write_bytes(dir / "keys/kyber.prv", {});
    StreamCapture out;
    ASSERT_TRUE(gen_keys_if_missing().valid());
    EXPECT_EQ(out.str(), "[INFO] keys OK\n");
    EXPECT_EQ(fs::file_size(dir / "keys/kyber.pub"), 0u);
    EXPECT_EQ(fs::file_size(dir / "keys/kyber.prv"), 0u);
}

TEST_F(Keys, LostPublicKeyIsRebuiltFromTheSecretKey) {
    {
        StreamCapture out;
        ASSERT_TRUE(gen_keys_if_missing().valid());
    }
    const Bytes pub = read_bytes(dir / "keys/kyber.pub");
    const Bytes prv = read_bytes(dir / "keys/kyber.prv");
    fs::remove(dir / "keys/kyber.pub");

    StreamCapture out;
    ASSERT_TRUE(gen_keys_if_missing().valid());
    EXPECT_EQ(out.str(), "[INFO] kyber.pub was missing: rebuilt from the secret key in 'keys/'\n");
    EXPECT_EQ(read_bytes(dir / "keys/kyber.pub"), pub);
    EXPECT_EQ(read_bytes(dir / "keys/kyber.prv"), prv);
}

TEST_F(Keys, SecretKeyThatCannotGiveBackItsPublicKeyIsKeptAndTheCheckFails) {
    Bytes sound(3168);
    {
        StreamCapture out;
        ASSERT_TRUE(gen_keys_if_missing().valid());
        sound = read_bytes(dir / "keys/kyber.prv");
    }
    Bytes flipped = sound;
    flipped[2000] ^= 1;  // inside the public key: its stored digest no longer matches
    struct Case {
        const char* name;
        Bytes secret;
        std::string reason;  // a file that cannot be read at all is named with the system's reason first
    };
    for (const Case& c : {Case{"short", Bytes(100, 7), ""}, Case{"digest mismatch", flipped, ""},
                          Case{"folder", {}, "[ERR] cannot read 'keys/kyber.prv': Is a directory\n"}}) {
        fs::remove_all(dir / "keys");
        fs::create_directory(dir / "keys");
        if (std::string(c.name) == "folder") {
            fs::create_directory(dir / "keys/kyber.prv");
        } else {
            write_bytes(dir / "keys/kyber.prv", c.secret);
        }
        StreamCapture out, err(std::cerr);
        EXPECT_FALSE(gen_keys_if_missing().valid()) << c.name;
        EXPECT_EQ(out.str(), "") << c.name;
        EXPECT_EQ(err.str(),
                  c.reason +
                      "[ERR] 'keys/kyber.pub' is missing and 'keys/kyber.prv' holds no Kyber-1024 secret key to "
                      "rebuild it from; it is kept, no new pair is made\n")
            << c.name;
        EXPECT_FALSE(fs::exists(dir / "keys/kyber.pub")) << c.name;
        if (!c.secret.empty()) {
            EXPECT_EQ(read_bytes(dir / "keys/kyber.prv"), c.secret) << c.name;
        }
    }
}

TEST_F(Keys, FileInTheWayOfTheKeyFolderGivesFalse) {
    write_text(dir / "keys", "not a folder");
    StreamCapture out, err(std::cerr);
    EXPECT_FALSE(gen_keys_if_missing().valid());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "[ERR] cannot create key folder 'keys/': something that is no folder is in the way\n");
    EXPECT_EQ(read_text(dir / "keys"), "not a folder");
}

// A key's name in the key folder is a key file before the key is there; the
// same names elsewhere, or other names in the folder, are not.
TEST_F(Keys, KeyFilesAreKnownByTheirNamesInTheKeyFolder) {
    fs::create_directory(dir / "keys");
    fs::create_directory(dir / "other");
    fs::create_directory_symlink("keys", dir / "keys-link");
    write_text(dir / "keys/kyber.prv", "the secret key");
    const struct {
        std::string path;
        bool key;
    } cases[] = {
        {"keys/kyber.pub", true},
        {"./keys/../keys/kyber.pub", true},
        {"keys-link/kyber.pub", true},
        {(dir / "keys/kyber.pub").string(), true},
        {"keys/kyber.prv", true},
        {"keys/kyber.txt", false},
        {"other/kyber.pub", false},
        {"kyber.pub", false},
        {"keys", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_key_file(c.path), c.key) << c.path;
}

// The key folder is known by any path to it, and by its name where the
// system cannot follow the path; other folders, and what lies in it, are not.
TEST_F(Keys, KeyFolderIsKnownByAnyPathToIt) {
    fs::create_directory(dir / "kept");
    fs::create_directory_symlink(dir / "kept", dir / "keys");
    fs::create_directory_symlink("keys", dir / "keys-link");
    const struct {
        std::string path;
        bool folder;
    } cases[] = {
        {"keys", true},          {"./keys", true},     {"keys/", true},         {"keys/.", true},
        {"gone/../keys", true},  {"keys-link", true},  {(dir / "kept").string(), true},
        {(dir / "keys/").string(), true},              {"keys/kyber.pub", false}, {"kept/..", false},
        {".", false},            {"keys-l", false},    {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_key_folder(c.path), c.folder) << c.path;
}

}  // namespace
