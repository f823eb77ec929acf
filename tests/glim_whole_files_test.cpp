// Glimmerhide's files, each read or written whole: what its wrappers of the
// shared reader and writer choose (the refusals, an untouched buffer on
// failure, the modes and whether a file may be replaced).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "png_embed/whole_files.h"
#include "shared/file_io.h"
#include "shared/path_walk.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

using GlimmerhideFiles = InTempDir;

Fd open_folder(const fs::path& folder) { return Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }

TEST_F(GlimmerhideFiles, ReadFileGivesTheWholeFile) {
    const Bytes data = random_bytes(70000, 3);
    write_bytes(dir / "data.bin", data);
    Bytes got{9};
    ASSERT_TRUE(read_file("data.bin", got));
    EXPECT_EQ(got, data);

    write_bytes(dir / "empty.bin", {});
    ASSERT_TRUE(read_file("empty.bin", got));
    EXPECT_TRUE(got.empty());
}

TEST_F(GlimmerhideFiles, ReadFileRefusesAnythingButAReadableRegularFile) {
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // no writer: opening must not wait for one
    for (const char* path : {"missing.bin", "folder", "pipe", "/dev/null"}) {
        Bytes untouched{1, 2, 3};
        EXPECT_FALSE(read_file(path, untouched)) << path;
        EXPECT_EQ(untouched, (Bytes{1, 2, 3})) << path;
    }
}

TEST_F(GlimmerhideFiles, WriteFileCreatesReplacesAndKeepsTheReplacedFilesMode) {
    ASSERT_TRUE(write_file("new.bin", Bytes{1, 2, 3}));
    EXPECT_EQ(read_bytes(dir / "new.bin"), (Bytes{1, 2, 3}));

    write_text(dir / "old.bin", "a much longer old content");
    fs::permissions(dir / "old.bin", fs::perms(0640));
    ASSERT_TRUE(write_file("old.bin", Bytes{7}));
    EXPECT_EQ(read_bytes(dir / "old.bin"), (Bytes{7}));
    EXPECT_EQ(mode_of(dir / "old.bin"), 0640u);

    ASSERT_TRUE(write_file("old.bin", Bytes{}));
    EXPECT_EQ(fs::file_size(dir / "old.bin"), 0u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"new.bin", "old.bin"}));  // no temporaries left
}

TEST_F(GlimmerhideFiles, WriteFileThatCannotCompleteLeavesTheOldFile) {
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
        const FileSizeLimit limit(4096);
        ::_exit(write_file("target.bin", Bytes(1 << 20, 0x55)) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(read_text(dir / "target.bin"), "old");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"folder", "target.bin"}));
}

// The files are written into the folder held open, not into whatever its
// path leads to by the time they are.
TEST_F(GlimmerhideFiles, SecretFileIsOwnerOnlyAndNeverReplacesAnything) {
    fs::create_directory(dir / "keys");
    const Fd keys = open_folder(dir / "keys");
    fs::rename(dir / "keys", dir / "moved");
    fs::create_directory(dir / "keys");
    ASSERT_TRUE(write_secret_file(keys.get(), "secret.bin", Bytes{1, 2}));
    EXPECT_EQ(mode_of(dir / "moved/secret.bin"), 0600u);
    EXPECT_FALSE(write_secret_file(keys.get(), "secret.bin", Bytes{3}));
    EXPECT_EQ(read_bytes(dir / "moved/secret.bin"), (Bytes{1, 2}));
    EXPECT_EQ(names_in(dir / "moved"), (std::set<std::string>{"secret.bin"}));
    EXPECT_TRUE(fs::is_empty(dir / "keys"));
}

TEST_F(GlimmerhideFiles, NewFileTakesOnlyAFreeName) {
    const Fd here = open_folder(dir.path());
    ASSERT_TRUE(write_new_file(here.get(), "new.bin", Bytes{1, 2}));
    EXPECT_EQ(read_bytes(dir / "new.bin"), (Bytes{1, 2}));
    EXPECT_EQ(mode_of(dir / "new.bin"), user_file_mode());
    EXPECT_FALSE(write_new_file(here.get(), "new.bin", Bytes{3}));
    EXPECT_EQ(read_bytes(dir / "new.bin"), (Bytes{1, 2}));
    fs::create_symlink("nowhere", dir / "link");
    EXPECT_FALSE(write_new_file(here.get(), "link", Bytes{3}));
    EXPECT_EQ(fs::read_symlink(dir / "link"), "nowhere");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link", "new.bin"}));
}

// A file of an open folder (a key file) is read through the user's own or
// root's links only: even one of the folder's owner is refused when that is
// another user, who could change where it leads.
TEST_F(GlimmerhideFiles, FileOfAnOpenFolderIsReadThroughTheUsersOwnLinksOnly) {
    const Bytes data = random_bytes(5000, 8);
    fs::create_directory(dir / "keys");
    write_bytes(dir / "keys/data.bin", data);
    fs::create_symlink("data.bin", dir / "keys/own-link");
    fs::create_directory(dir / "keys/folder");
    ASSERT_EQ(::mkfifo((dir / "keys/pipe").c_str(), 0600), 0);
    const Fd keys = open_folder(dir / "keys");
    for (const char* name : {"data.bin", "own-link"}) {
        Bytes got;
        ASSERT_TRUE(read_file(keys.get(), name, got)) << name;
        EXPECT_EQ(got, data) << name;
    }
    const struct {
        const char* name;
        int error;
    } refused[] = {{"missing.bin", ENOENT}, {"folder", EISDIR}, {"pipe", ENOTSUP}};
    for (const auto& c : refused) {
        Bytes untouched{1, 2, 3};
        EXPECT_FALSE(read_file(keys.get(), c.name, untouched)) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
        EXPECT_EQ(untouched, (Bytes{1, 2, 3})) << c.name;
    }

    SKIP_WITHOUT_ANOTHER_USER();
    fs::create_symlink("data.bin", dir / "keys/their-link");
    hand_over_to_unprivileged_user(dir / "keys");
    Bytes untouched{1, 2, 3};
    EXPECT_FALSE(read_file(keys.get(), "their-link", untouched));
    EXPECT_EQ(errno, kLinkRefused);
    EXPECT_EQ(untouched, (Bytes{1, 2, 3}));
}

}  // namespace
