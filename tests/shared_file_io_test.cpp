#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "shared/file_io.h"
#include "shared/signal_cleanup.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;

namespace {

std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

size_t entries_in(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(StagedFile, TheTargetChangesOnlyOnCommit) {
    TempDir dir;
    const auto target = dir / "out.bin";
    write_text(target, "old");
    StagedFile staged;
    ASSERT_TRUE(staged.write(target.string(), {bytes("new "), bytes("bytes")}, 0600));
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 2u);  // the target and the hidden temporary file
    ASSERT_TRUE(staged.commit());
    EXPECT_EQ(read_text(target), "new bytes");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(StagedFile, AnUncommittedFileLeavesNothing) {
    TempDir dir;
    {
        StagedFile staged;
        ASSERT_TRUE(staged.write((dir / "out.bin").string(), {bytes("x")}, 0600));
    }
    EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(StagedFile, ModesAndReplacing) {
    TempDir dir;
    const auto fresh = dir / "fresh";
    ASSERT_TRUE(write_file_atomically(fresh.string(), {bytes("a")}, 0600));
    EXPECT_EQ(mode_of(fresh), 0600u);

    const auto shared = dir / "shared";
    write_text(shared, "old");
    ::chmod(shared.c_str(), 0640);
    ASSERT_TRUE(write_file_atomically(shared.string(), {bytes("b")}, 0600, /*keep_existing_mode=*/true));
    EXPECT_EQ(mode_of(shared), 0640u);
    ASSERT_TRUE(write_file_atomically(shared.string(), {bytes("c")}, 0600));
    EXPECT_EQ(mode_of(shared), 0600u);

    // Without replacing, a taken name stays as it is.
    EXPECT_FALSE(write_file_atomically(shared.string(), {bytes("d")}, 0600, false, /*replace=*/false));
    EXPECT_EQ(read_text(shared), "c");
    EXPECT_TRUE(write_file_atomically((dir / "free").string(), {bytes("e")}, 0600, false, false));
    EXPECT_EQ(read_text(dir / "free"), "e");
    EXPECT_EQ(entries_in(dir.path()), 3u);
}

TEST(StagedFile, AFolderThatIsNotThereFailsCleanly) {
    TempDir dir;
    EXPECT_FALSE(write_file_atomically((dir / "missing" / "out").string(), {bytes("x")}, 0600));
    EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(ExclusiveCreation, ATakenNameIsNeverReused) {
    TempDir dir;
    const auto path = dir / "name";
    fs::create_symlink(dir / "nowhere", path);  // even a dangling link takes the name
    EXPECT_LT(create_listed_file(AT_FDCWD, path.string()), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// What a kill leaves of a staged file is nobody else's to read: it gets its
// mode only as it goes into place.
TEST(StagedFile, OwnerOnlyUntilItIsInPlace) {
    TempDir dir;
    const auto target = dir / "out.bin";
    StagedFile staged;
    ASSERT_TRUE(staged.write(target.string(), {bytes("secret")}, 0644));
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_EQ(mode_of(entry.path()), 0600u);
    ASSERT_TRUE(staged.commit());
    EXPECT_EQ(mode_of(target), less_umask(0644));
}

TEST(ExclusiveCreation, ASeriesOfNamesTakesTheFirstFreeOne) {
    TempDir dir;
    write_text(dir / "n0", "taken");
    write_text(dir / "n2", "taken");
    std::string made;
    const auto name = [&](int n) { return n == 1 ? std::string() : (dir / ("n" + std::to_string(n))).string(); };
    const int fd = create_listed_file_named(AT_FDCWD, name, made);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(made, (dir / "n3").string());
    EXPECT_EQ(read_text(dir / "n0"), "taken");
    remove_listed_file(AT_FDCWD, made);

    // Any other failure ends the series at once, naming the name it failed on.
    const auto missing = [&](int n) { return (dir / "missing" / ("n" + std::to_string(n))).string(); };
    EXPECT_LT(create_listed_file_named(AT_FDCWD, missing, made), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(made, missing(0));
}

// A file that ends early is no failure of the system's: the reason is set
// here, never left as whatever an earlier call put in errno.
TEST(WholeReads, AReadThatEndsShortSaysSo) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    ::close(ends[1]);
    std::vector<std::uint8_t> five(5);
    errno = ENOENT;
    EXPECT_FALSE(read_fully(ends[0], five));
    EXPECT_EQ(errno, ENODATA);
    ::close(ends[0]);
}
