// The entry points: a file or a folder locked into a container and restored
// from one, the keys folder that goes with it, and the working files in between.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "compress_encrypt/entry_points.h"
#include "compress_encrypt/work_files.h"
#include "shared/idioms.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

namespace {

// prefix + "_" + 32 lower-case hex digits + ".bin"
bool is_temp_name(const std::string& name, const std::string& prefix) {
    // The head is the prefix plus an underscore, e.g. "brsl_pack" gives "brsl_pack_". The digits
    // are whatever lies between the head and the four-byte ".bin" suffix.
    const std::string head = prefix + "_";
    // Both ends are checked first, so the length computed below can't wrap. A name that passes is
    // at least head.size() + 4 long, because the head ends in "_" and ".bin" begins with ".", so
    // the two can't overlap.
    if (!name.starts_with(head) || !name.ends_with(".bin")) return false;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - 4);
    // For "brsl_pack_" plus 32 characters from 0-9a-f plus ".bin" this is true. One upper-case
    // digit, or 31 digits, makes it false.
    return digits.size() == 32 && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class EntryPoints : public InTempDirWithOwnTmp {
protected:
    void SetUp() override {
        InTempDirWithOwnTmp::SetUp();
        // The expected log lines in these tests are English text, so the language is fixed before
        // any exact-string comparison.
        set_lang_from_code("en");
    }
};

TEST_F(EntryPoints, LockedFoldersRestoreTreeForTree) {
    make_sample_tree();
    {
        StreamCapture out;
        // By the rule in NamesFollowTheContainer this keys folder is "src.lock.keys". That is the
        // name the later restores in this test pass directly.
        ASSERT_TRUE(encrypt_path_any("src", "src.lock", keys_dir_for_output_lock("src.lock")));
        // The opening line names the pack's working file, not the folder.
        const std::string text = out.str();
        const std::string opening = "[INFO] Compressing + encrypting: ";
        const auto from = text.find(opening);
        ASSERT_NE(from, std::string::npos) << text;
        // The name ends at the next escape byte, which starts the colour reset closing each line.
        // If none is found, npos makes substr take the rest of the text.
        const auto to = text.find('\033', from);
        const fs::path named = text.substr(from + opening.size(), to - from - opening.size());
        // The opening line names a working file that sits directly in the fixture's temporary
        // folder under a "brsl_pack" name, not "src".
        EXPECT_EQ(named.parent_path(), tmp.path()) << text;
        EXPECT_TRUE(is_temp_name(named.filename().string(), "brsl_pack")) << text;
    }
    StreamCapture quiet;
    // suggest_lock_keys_dir only picks "src.lock.keys" because the lock made it as a folder.
    // "restored/here" doesn't exist yet, and its parent "restored" doesn't either, so both get
    // created.
    ASSERT_TRUE(decrypt_path_any("src.lock", "restored/here", suggest_lock_keys_dir("src.lock")));
    EXPECT_EQ(tree_of("restored/here"), sample_tree_restored());

    // Into an existing folder: what is there stays, same names are replaced.
    fs::create_directory("existing");
    write_bytes("existing/mine.txt", {'m'});
    // The expected map below only adds mine.txt, so zero.bin must end up holding the sample tree's
    // content under that name, not "old".
    write_bytes("existing/zero.bin", {'o', 'l', 'd'});
    ASSERT_TRUE(decrypt_path_any("src.lock", "existing", "src.lock.keys"));
    std::map<std::string, std::string> want = sample_tree_restored();
    want["mine.txt"] = "m";
    EXPECT_EQ(tree_of("existing"), want);

    // A regular file where the folder should go is left alone.
    write_bytes("plain", {'p'});
    // The restore fails and the regular file keeps its single byte.
    EXPECT_FALSE(decrypt_path_any("src.lock", "plain", "src.lock.keys"));
    EXPECT_EQ(read_bytes("plain"), Bytes{'p'});
}

TEST_F(EntryPoints, PlainFilesMoveIntoPlace) {
    const Bytes data = random_bytes(10000, 4);
    write_bytes("in.bin", data);
    StreamCapture quiet;
    ASSERT_TRUE(encrypt_path_any("in.bin", "in.lock", "in.lock.keys"));
    write_bytes("out.bin", {'o', 'l', 'd'});
    fs::permissions("out.bin", fs::perms(0600));
    ASSERT_TRUE(decrypt_path_any("in.lock", "out.bin", "in.lock.keys"));
    EXPECT_EQ(read_bytes("out.bin"), data);
    EXPECT_EQ(mode_of("out.bin"), 0600u) << "a replaced file keeps its permission bits";
    // Neither "new" nor "new/folder" exists, so the restore creates the missing parents and gives
    // the new file user_file_mode().
    ASSERT_TRUE(decrypt_path_any("in.lock", "new/folder/out.bin", "in.lock.keys"));
    EXPECT_EQ(read_bytes("new/folder/out.bin"), data);
    EXPECT_EQ(mode_of("new/folder/out.bin"), user_file_mode()) << "a restored file gets the user's usual mode";

    // A folder where the file should go fails, says so, and keeps the folder.
    fs::create_directory("a_folder");
    StreamCapture out;
    EXPECT_FALSE(decrypt_path_any("in.lock", "a_folder", "in.lock.keys"));
    // The restore's own lines end with its working file "restored"; the last
    // line says that the output was not.
    EXPECT_TRUE(testing_support::mask_clock(out.str()).ends_with(
        "[..:..:..] \033[31m[ERRO] [ERR] cannot put the restored file in place at 'a_folder': Is a "
        "directory\033[0m\n"))
        << out.str();
    // The failed restore leaves the folder in place with nothing put inside it.
    EXPECT_TRUE(fs::is_directory("a_folder"));
    EXPECT_TRUE(fs::is_empty("a_folder"));
}

TEST_F(EntryPoints, RestoringAcrossFileSystemsCopiesAndRemovesTheWorkingFile) {
    // mkdtemp replaces the six trailing X's in place through other.data(), so "other" then holds
    // the real folder name.
    std::string other = "/dev/shm/zrtest_XXXXXX";
    struct stat here {}, there {};
    // The test is skipped if either stat fails, or if /dev/shm shares st_dev with the working
    // folder. In that case moving the working file wouldn't cross file systems.
    if (::stat("/dev/shm", &there) != 0 || ::stat(".", &here) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    ASSERT_NE(::mkdtemp(other.data()), nullptr);
    const Bytes data = random_bytes(5000, 6);
    write_bytes("in.bin", data);
    StreamCapture quiet;
    ASSERT_TRUE(encrypt_path_any("in.bin", "in.lock", "in.lock.keys"));
    ::setenv("TMPDIR", other.c_str(), 1);
    write_bytes("victim.txt", {'v'});
    fs::permissions("victim.txt", fs::perms(0600));
    // Each round restores onto a different output: nothing there, an existing owner-only file, or
    // a link to victim.txt.
    enum Target { kNew, kOwnerOnlyFile, kLink };
    for (const Target target : {kNew, kOwnerOnlyFile, kLink}) {
        // The trace shows the enum's number, 0, 1 or 2, in failure messages.
        SCOPED_TRACE(target);
        // fs::remove deletes a link itself, not its target, so clearing the last round's link
        // leaves victim.txt alone.
        fs::remove("out.bin");
        if (target == kOwnerOnlyFile) {
            write_bytes("out.bin", {'o', 'l', 'd'});
            fs::permissions("out.bin", fs::perms(0600));
        }
        if (target == kLink) fs::create_symlink(fs::absolute("victim.txt"), "out.bin");
        // The working files are made owner-only; none of them may be opened
        // up while the plaintext waits in the temporary folder for the copy.
        const FileWatch watch(other, IN_ATTRIB);
        EXPECT_TRUE(decrypt_path_any("in.lock", "out.bin", "in.lock.keys"));
        EXPECT_EQ(watch.names_so_far(), std::vector<std::string>{});
        EXPECT_EQ(read_bytes("out.bin"), data);
        EXPECT_FALSE(fs::is_symlink("out.bin")) << "a link at the output is replaced, never written through";
        // Only the existing owner-only file keeps 0600. The new path and the replaced link both
        // get user_file_mode(), so the link target's mode isn't carried over.
        EXPECT_EQ(mode_of("out.bin"), target == kOwnerOnlyFile ? 0600u : user_file_mode());
        // After each round the temporary folder on /dev/shm is empty again, so the working file is
        // gone after the copy.
        EXPECT_TRUE(fs::is_empty(other));
    }
    // victim.txt keeps its byte and its 0600 mode, so no round wrote through the link or changed
    // its target.
    EXPECT_EQ(read_bytes("victim.txt"), Bytes{'v'});
    EXPECT_EQ(mode_of("victim.txt"), 0600u);
    fs::remove_all(other);
}

TEST_F(EntryPoints, FailedRestoresAndAMissingTemporaryFolderLeaveNothing) {
    write_bytes("a.bin", {'a'});
    fs::create_directory("src");
    StreamCapture out;
    ASSERT_TRUE(encrypt_path_any("a.bin", "a.lock", "a.lock.keys"));
    ASSERT_TRUE(encrypt_path_any("a.bin", "b.lock", "b.lock.keys"));
    // Both containers come from the same file, but each has its own keys folder. Restoring a.lock
    // with b's keys fails and leaves no out.bin behind.
    EXPECT_FALSE(decrypt_path_any("a.lock", "out.bin", "b.lock.keys"));
    EXPECT_FALSE(fs::exists("out.bin"));

    ::setenv("TMPDIR", (dir / "no-such-folder").c_str(), 1);
    // Clearing the capture limits the comparison below to the two calls that follow.
    out.buf.str("");
    EXPECT_FALSE(encrypt_path_any("src", "src.lock", "src.lock.keys"));
    EXPECT_FALSE(decrypt_path_any("a.lock", "out.bin", "a.lock.keys"));
    const std::string why = "[..:..:..] \033[31m[ERRO] [ERR] cannot create a working file in '" +
                            (dir / "no-such-folder").string() + "': No such file or directory\033[0m\n";
    // Each call prints the same "cannot create a working file" line first, then its own summary.
    // The folder lock gives "failed to pack directory.", and the restore gives the
    // temporary-folder line.
    EXPECT_EQ(testing_support::mask_clock(out.str()),
              why + "[..:..:..] \033[31m[ERRO] [ERR] failed to pack directory.\033[0m\n" + why +
                  "[..:..:..] \033[31m[ERRO] [ERR] failed to create a working file in the temporary folder.\033[0m\n");
    // Neither the container nor its keys folder is made when the working file can't be.
    EXPECT_FALSE(fs::exists("src.lock"));
    EXPECT_FALSE(fs::exists("src.lock.keys"));
    EXPECT_FALSE(fs::exists("out.bin"));
}

// Only a stream that is one well-formed pack from end to end is a folder;
// anything else that starts the same way is a file's content, given back.
TEST_F(EntryPoints, ContentThatOnlyLooksLikeAPackIsRestoredAsTheFile) {
    Bytes real_pack = PackBuilder(1).file("a.txt", "a").bytes;
    Bytes with_tail = real_pack;
    with_tail.push_back('!');
    const std::string notes = "ZRP1 my notes\n";
    // Every case begins with the pack magic "ZRP1" yet fails as a whole pack in its own way. The
    // second case holds version 1 and a count of 0, as little-endian u32 values, which is a
    // complete empty pack, followed by four extra bytes.
    const Bytes cases[] = {
        Bytes(notes.begin(), notes.end()),
        Bytes{'Z', 'R', 'P', '1', 1, 0, 0, 0, 0, 0, 0, 0, 't', 'a', 'i', 'l'},  // an empty pack, then more
        Bytes{'Z', 'R', 'P', '1', 9, 9},
        Bytes{'Z', 'R', 'P', '1'},
        with_tail,
        PackBuilder(1).file("../a.txt", "a").bytes,
        PackBuilder(2).file("a.txt", "a").bytes,
    };
    StreamCapture quiet;
    for (const Bytes& content : cases) {
        // The trace prints the raw content as text, so non-printing bytes appear as they are.
        SCOPED_TRACE(std::string(content.begin(), content.end()));
        write_bytes("notes.bin", content);
        ASSERT_TRUE(encrypt_path_any("notes.bin", "notes.lock", "notes.lock.keys"));
        // "out" doesn't exist before each round. The content must come back as a plain file with
        // identical bytes, and it is removed before the next round.
        ASSERT_TRUE(decrypt_path_any("notes.lock", "out", "notes.lock.keys"));
        EXPECT_EQ(read_bytes("out"), content);
        fs::remove("out");
    }
    // The real thing is still a folder.
    write_bytes("pack.bin", real_pack);
    ASSERT_TRUE(encrypt_path_any("pack.bin", "pack.lock", "pack.lock.keys"));
    ASSERT_TRUE(decrypt_path_any("pack.lock", "out", "pack.lock.keys"));
    EXPECT_EQ(tree_of("out"), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

TEST_F(EntryPoints, AMissingInputIsNamedAsTyped) {
    StreamCapture out;
    EXPECT_FALSE(encrypt_path_any("./no such/thing", "x.lock", "x.lock.keys"));
    EXPECT_EQ(testing_support::mask_clock(out.str()),
              "[..:..:..] \033[31m[ERRO] [ERR] input not found: ./no such/thing\033[0m\n");
    EXPECT_TRUE(fs::is_empty("."));
}

// A member that can't be packed fails the pack with a line that names it
// under the folder given, and why. The pack file holds the folder
// unencrypted, so a pack that fails part way must not leave it behind
// (TearDown looks in the temporary folder).
TEST_F(EntryPoints, AMemberThatCannotBePackedIsNamedAndLeavesNothing) {
    // name labels the trace, make builds one member inside src/sub that can't be packed, and line
    // is the first error text expected.
    struct Case {
        const char* name;
        void (*make)();
        std::string line;
    };
    const Case cases[] = {
        {"dangling link", [] { fs::create_symlink("nowhere", "src/sub/dangling"); },
         "[ERR] cannot pack 'src/sub/dangling': link to nothing"},
        {"pipe", [] { ASSERT_EQ(::mkfifo("src/sub/pipe", 0600), 0); },
         "[ERR] cannot pack 'src/sub/pipe': not a file or folder"},
        {"socket",
         [] {
             // The socket is bound to a relative path, so its file appears under src/sub. Closing
             // the descriptor afterwards leaves that file in place.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // "src/sub/socket" is 15 bytes with its NUL, well within sun_path.
             std::strcpy(address.sun_path, "src/sub/socket");
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         "[ERR] cannot pack 'src/sub/socket': not a file or folder"},
        {"loop of links", [] { fs::create_directory_symlink("..", "src/sub/up"); },
         "[ERR] cannot pack 'src/sub/up': a loop of links: it leads back to a folder that holds it"},
        {"link to itself", [] { fs::create_symlink("self", "src/sub/self"); },
         "[ERR] cannot pack 'src/sub/self': a loop of links"},
    };
    // Each round rebuilds src with a.txt and src/sub, adds one bad member, and removes src at the
    // end so the next case starts clean.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories("src/sub");
        write_bytes("src/a.txt", {'a'});
        c.make();
        StreamCapture out;
        EXPECT_FALSE(encrypt_path_any("src", "src.lock", "src.lock.keys"));
        // Exactly two lines are expected: the member's reason, then the general summary.
        EXPECT_EQ(testing_support::mask_clock(out.str()),
                  "[..:..:..] \033[31m[ERRO] " + c.line + "\033[0m\n"
                  "[..:..:..] \033[31m[ERRO] [ERR] failed to pack directory.\033[0m\n");
        EXPECT_FALSE(fs::exists("src.lock"));
        EXPECT_FALSE(fs::exists("src.lock.keys"));
        // The temporary folder must be empty, so the partly written, unencrypted pack file was
        // removed.
        EXPECT_TRUE(fs::is_empty(tmp.path()));
        fs::remove_all("src");
    }
}

TEST_F(EntryPoints, APackNeverListsItselfWhenTheTemporaryFolderIsInside) {
    fs::create_directories("src/tmp");
    write_bytes("src/a.txt", {'a'});
    ::setenv("TMPDIR", fs::absolute("src/tmp").c_str(), 1);
    StreamCapture quiet;
    ASSERT_TRUE(encrypt_path_any("src", "src.lock", "src.lock.keys"));
    EXPECT_TRUE(fs::is_empty("src/tmp"));
    ASSERT_TRUE(decrypt_path_any("src.lock", "out", "src.lock.keys"));
    // The restore holds only a.txt and an empty tmp folder ("dir" marks a folder in these maps),
    // so the working file was not packed into itself.
    EXPECT_EQ(tree_of("out"), (std::map<std::string, std::string>{{"a.txt", "a"}, {"tmp", "dir"}}));
    EXPECT_TRUE(fs::is_empty("src/tmp"));
}

TEST_F(EntryPoints, TemporaryFilesAreMadeOwnerOnlyUnderFreshNames) {
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        const WorkFile work("brsl_pack");
        ASSERT_TRUE(work.valid());
        const fs::path path(work.path());
        EXPECT_EQ(path.parent_path(), tmp.path());
        const std::string name = path.filename().string();
        EXPECT_EQ(work.name(), name);
        ASSERT_TRUE(is_temp_name(name, "brsl_pack")) << name;
        // insert returns false for a name already in the set, so any repeat among the 200 names
        // fails.
        EXPECT_TRUE(names.insert(name).second) << "a name is never handed out twice";
        struct stat st {};
        // lstat doesn't follow links, so S_ISREG shows the name is a real regular file and not a
        // link.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Only the permission bits are compared, and they must be 0600: read and write for the
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "each goes with its object";
}

using KeysFolders = InTempDir;

TEST_F(KeysFolders, NamesFollowTheContainer) {
    EXPECT_EQ(keys_dir_for_output_lock("a/b.lock"), fs::path("a/b.lock.keys"));
    // "dir/" has an empty file name, so the keys folder becomes ".keys" inside "dir".
    EXPECT_EQ(keys_dir_for_output_lock("dir/"), fs::path("dir/.keys"));

    // No c.lock.keys exists yet, so the suggestion falls back to "keys".
    EXPECT_EQ(suggest_lock_keys_dir("c.lock"), fs::path("keys"));
    write_bytes("c.lock.keys", {1});
    EXPECT_EQ(suggest_lock_keys_dir("c.lock"), fs::path("keys")) << "a regular file is no keys folder";
    fs::create_directory("d.lock.keys");
    EXPECT_EQ(suggest_lock_keys_dir("d.lock"), fs::path("d.lock.keys"));
    fs::create_directory_symlink("d.lock.keys", "e.lock.keys");
    // A link to a keys folder counts as a keys folder, so the link's own name is suggested.
    EXPECT_EQ(suggest_lock_keys_dir("e.lock"), fs::path("e.lock.keys"));
}

}  // namespace
