#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "png_embed/keys.h"
#include "png_embed/whole_files.h"
#include "oqs/oqs.h"
#include "oqs/kyber.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every test works in a fresh folder, as the program does in its own.
class Keys : public ::testing::Test {
protected:
    TempDir dir;
    CurrentDir cwd{dir.path()};
};

TEST_F(Keys, ReadFileGivesTheWholeFile) {
    const Bytes data = random_bytes(70000, 3);
    write_bytes(dir / "data.bin", data);
    Bytes got{9};
    ASSERT_TRUE(read_file("data.bin", got));
    EXPECT_EQ(got, data);

    write_bytes(dir / "empty.bin", {});
    ASSERT_TRUE(read_file("empty.bin", got));
    EXPECT_TRUE(got.empty());
}

TEST_F(Keys, ReadFileRefusesAnythingButAReadableRegularFile) {
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // no writer: opening must not wait for one
    for (const char* path : {"missing.bin", "folder", "pipe", "/dev/null"}) {
        Bytes untouched{1, 2, 3};
        EXPECT_FALSE(read_file(path, untouched)) << path;
        EXPECT_EQ(untouched, (Bytes{1, 2, 3})) << path;
    }
}

TEST_F(Keys, WriteFileCreatesReplacesAndKeepsTheReplacedFilesMode) {
    ASSERT_TRUE(write_file("new.bin", Bytes{1, 2, 3}));
    EXPECT_EQ(read_bytes(dir / "new.bin"), (Bytes{1, 2, 3}));

    write_text(dir / "old.bin", "a much longer old content");
    fs::permissions(dir / "old.bin", fs::perms(0640));
    ASSERT_TRUE(write_file("old.bin", Bytes{7}));
    EXPECT_EQ(read_bytes(dir / "old.bin"), (Bytes{7}));
    EXPECT_EQ(mode_of(dir / "old.bin"), 0640u);

    ASSERT_TRUE(write_file("old.bin", Bytes{}));
    EXPECT_EQ(fs::file_size(dir / "old.bin"), 0u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"new.bin", "old.bin"}));  // no temporaries left
}

TEST_F(Keys, WriteFileThatCannotCompleteLeavesTheOldFile) {
    write_text(dir / "target.bin", "old");
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(write_file("no/such/folder/x.bin", Bytes{1}));
    EXPECT_FALSE(write_file("folder", Bytes{1}));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));

    // A write that fails after the file was opened, as on a full disk: a
    // child process whose file size limit is far below what it writes.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(write_file("target.bin", Bytes(1 << 20, 0x55)) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(read_text(dir / "target.bin"), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "target.bin"}));
}

TEST_F(Keys, SecretFileIsOwnerOnlyAndNeverReplacesAnything) {
    ASSERT_TRUE(write_secret_file("secret.bin", Bytes{1, 2}));
    EXPECT_EQ(mode_of(dir / "secret.bin"), 0600u);
    EXPECT_FALSE(write_secret_file("secret.bin", Bytes{3}));
    EXPECT_EQ(read_bytes(dir / "secret.bin"), (Bytes{1, 2}));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"secret.bin"}));
}

TEST_F(Keys, KemObjectHasTheSizesTheFilesAreCheckedAgainst) {
    OQS_KEM* kem = OQS_KEM_new(OQS_KEM_alg_kyber_1024);
    ASSERT_NE(kem, nullptr);
    EXPECT_EQ(kem->length_public_key, kKyberPublicKeyBytes);
    EXPECT_EQ(kem->length_secret_key, kKyberSecretKeyBytes);
    EXPECT_EQ(kem->length_ciphertext, kKyberCiphertextBytes);
    EXPECT_EQ(kem->length_shared_secret, kKyberSharedSecretBytes);
    OQS_KEM_free(kem);
}

TEST_F(Keys, FreshPairIsMadeOnceWithOwnerOnlyModesAndThenKept) {
    {
        StreamCapture out;
        ASSERT_TRUE(gen_keys_if_missing());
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
    ASSERT_TRUE(gen_keys_if_missing());
    EXPECT_EQ(out.str(), "[INFO] keys OK\n");
    EXPECT_EQ(read_bytes(dir / "keys/kyber.pub"), pub);
    EXPECT_EQ(read_bytes(dir / "keys/kyber.prv"), prv);
}

TEST_F(Keys, ExistingFolderIsUsedAsTheUserSetItUp) {
    fs::create_directory(dir / "keys");
    fs::permissions(dir / "keys", fs::perms(0750));
    StreamCapture out;
    ASSERT_TRUE(gen_keys_if_missing());
    EXPECT_EQ(mode_of(dir / "keys"), 0750u);
    EXPECT_EQ(fs::file_size(dir / "keys/kyber.prv"), 3168u);
}

TEST_F(Keys, PublicKeyWithoutSecretKeyIsReplacedByAFreshPair) {
    fs::create_directory(dir / "keys");
    write_text(dir / "keys/kyber.pub", "stale");
    StreamCapture out;
    ASSERT_TRUE(gen_keys_if_missing());
    EXPECT_EQ(out.str(), "[INFO] Kyber-1024 keypair generated in 'keys/'\n");
    EXPECT_EQ(public_key_inside_secret_key(read_bytes(dir / "keys/kyber.prv")), read_bytes(dir / "keys/kyber.pub"));
}

TEST_F(Keys, BothFilesPresentAreKeptWhateverTheyHold) {
    fs::create_directory(dir / "keys");
    write_bytes(dir / "keys/kyber.pub", {});
    write_bytes(dir / "keys/kyber.prv", {});
    StreamCapture out;
    ASSERT_TRUE(gen_keys_if_missing());
    EXPECT_EQ(out.str(), "[INFO] keys OK\n");
    EXPECT_EQ(fs::file_size(dir / "keys/kyber.pub"), 0u);
    EXPECT_EQ(fs::file_size(dir / "keys/kyber.prv"), 0u);
}

TEST_F(Keys, LostPublicKeyIsRebuiltFromTheSecretKey) {
    {
        StreamCapture out;
        ASSERT_TRUE(gen_keys_if_missing());
    }
    const Bytes pub = read_bytes(dir / "keys/kyber.pub");
    const Bytes prv = read_bytes(dir / "keys/kyber.prv");
    fs::remove(dir / "keys/kyber.pub");

    StreamCapture out;
    ASSERT_TRUE(gen_keys_if_missing());
    EXPECT_EQ(out.str(), "[INFO] kyber.pub was missing: rebuilt from the secret key in 'keys/'\n");
    EXPECT_EQ(read_bytes(dir / "keys/kyber.pub"), pub);
    EXPECT_EQ(read_bytes(dir / "keys/kyber.prv"), prv);
}

TEST_F(Keys, SecretKeyThatCannotGiveBackItsPublicKeyIsKeptAndTheCheckFails) {
    Bytes sound(3168);
    {
        StreamCapture out;
        ASSERT_TRUE(gen_keys_if_missing());
        sound = read_bytes(dir / "keys/kyber.prv");
    }
    Bytes flipped = sound;
    flipped[2000] ^= 1;  // inside the public key: its stored digest no longer matches
    struct Case {
        const char* name;
        Bytes secret;
    };
    for (const Case& c : {Case{"short", Bytes(100, 7)}, Case{"digest mismatch", flipped}, Case{"folder", {}}}) {
        fs::remove_all(dir / "keys");
        fs::create_directory(dir / "keys");
        if (std::string(c.name) == "folder") {
            fs::create_directory(dir / "keys/kyber.prv");
        } else {
            write_bytes(dir / "keys/kyber.prv", c.secret);
        }
        StreamCapture out, err(std::cerr);
        EXPECT_FALSE(gen_keys_if_missing()) << c.name;
        EXPECT_EQ(out.str(), "") << c.name;
        EXPECT_EQ(err.str(),
                  "[ERR] 'keys/kyber.pub' is missing and 'keys/kyber.prv' holds no Kyber-1024 secret key to rebuild "
                  "it from; it is kept, no new pair is made\n")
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
    EXPECT_FALSE(gen_keys_if_missing());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "[ERR] cannot create key folder 'keys/': something that is no folder is in the way\n");
    EXPECT_EQ(read_text(dir / "keys"), "not a folder");
}

}  // namespace
