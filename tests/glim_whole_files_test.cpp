// Glimmerhide's files, each read or written whole: what its wrappers of the
// shared reader and writer choose (the refusals, an untouched buffer on
// failure, the modes and whether a file may be replaced).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "png_embed/whole_files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

using GlimmerhideFiles = InTempDir;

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

TEST_F(GlimmerhideFiles, SecretFileIsOwnerOnlyAndNeverReplacesAnything) {
    ASSERT_TRUE(write_secret_file("secret.bin", Bytes{1, 2}));
    EXPECT_EQ(mode_of(dir / "secret.bin"), 0600u);
    EXPECT_FALSE(write_secret_file("secret.bin", Bytes{3}));
    EXPECT_EQ(read_bytes(dir / "secret.bin"), (Bytes{1, 2}));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"secret.bin"}));
}

TEST_F(GlimmerhideFiles, NewFileTakesOnlyAFreeName) {
    ASSERT_TRUE(write_new_file("new.bin", Bytes{1, 2}));
    EXPECT_EQ(read_bytes(dir / "new.bin"), (Bytes{1, 2}));
    EXPECT_EQ(mode_of(dir / "new.bin"), user_file_mode());
    EXPECT_FALSE(write_new_file("new.bin", Bytes{3}));
    EXPECT_EQ(read_bytes(dir / "new.bin"), (Bytes{1, 2}));
    fs::create_symlink("nowhere", dir / "link");
    EXPECT_FALSE(write_new_file("link", Bytes{3}));
    EXPECT_EQ(fs::read_symlink(dir / "link"), "nowhere");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link", "new.bin"}));
}

}  // namespace
