// Folder packs and the two entry points: trees restored byte for byte, the
// pack read from outside, hostile packs refused, and no working file left.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compress_encrypt/entry_points.h"
#include "compress_encrypt/folder_pack.h"
#include "shared/idioms.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::CurrentDir;
using testing_support::random_bytes;
using testing_support::read_bytes;
using testing_support::StreamCapture;
using testing_support::TempDir;
using testing_support::write_bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

// What a tree holds, as "name" -> "dir" or the file's bytes; links are seen
// for what they are, so a restored tree that holds one shows it.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        if (entry.is_symlink()) tree[name] = "link";
        else if (entry.is_directory()) tree[name] = "dir";
        else {
            const Bytes bytes = read_bytes(entry.path());
            tree[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return tree;
}

// A pack put together by hand, field by field.
struct PackBuilder {
    Bytes bytes;
    explicit PackBuilder(std::uint32_t count, std::uint32_t version = 1, const char* magic = "ZRP1")
        : bytes(magic, magic + 4) {
        u32(version);
        u32(count);
    }
    PackBuilder& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    PackBuilder& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    PackBuilder& name(const std::string& n) {
        u32(static_cast<std::uint32_t>(n.size()));
        bytes.insert(bytes.end(), n.begin(), n.end());
        return *this;
    }
    PackBuilder& raw(const std::string& data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    PackBuilder& folder(const std::string& n) { return u32(1).name(n); }
    PackBuilder& file(const std::string& n, const std::string& data) {
        return u32(0).name(n).u64(data.size()).raw(data);
    }
};

// prefix + "_" + lower-case hex without leading zeros + ".bin"
bool is_temp_name(const std::string& name, const std::string& prefix) {
    const std::string head = prefix + "_";
    if (!name.starts_with(head) || !name.ends_with(".bin")) return false;
    const std::string digits = name.substr(head.size(), name.size() - head.size() - 4);
    return !digits.empty() && digits[0] != '0' &&
           digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Record {
    std::uint32_t kind;
    std::string name;
    std::string data;
};

// Reads a pack the way any reader of the format would, independent of the engine.
std::vector<Record> parse_pack(const Bytes& pack) {
    std::size_t at = 0;
    auto u32 = [&] {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(pack.at(at++)) << (8 * i);
        return v;
    };
    EXPECT_EQ(std::string(pack.begin(), pack.begin() + 4), "ZRP1");
    at = 4;
    EXPECT_EQ(u32(), 1u);
    const std::uint32_t count = u32();
    std::vector<Record> records;
    for (std::uint32_t i = 0; i < count; ++i) {
        Record r;
        r.kind = u32();
        const std::uint32_t len = u32();
        r.name.assign(pack.begin() + at, pack.begin() + at + len);
        at += len;
        if (r.kind != 1) {
            const std::uint64_t low = u32();
            const std::uint64_t size = low | static_cast<std::uint64_t>(u32()) << 32;
            r.data.assign(pack.begin() + at, pack.begin() + at + size);
            at += size;
        }
        records.push_back(r);
    }
    EXPECT_EQ(at, pack.size());
    return records;
}

struct FileSizeLimit {
    rlimit old{};
    explicit FileSizeLimit(rlim_t limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit now = old;
        now.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &now);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old); }
};

// Names of the files in a folder whose attributes (their mode among them)
// change while the watch lasts.
class AttributeWatch {
public:
    explicit AttributeWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_ATTRIB), 0);
    }
    ~AttributeWatch() { ::close(fd_); }
    AttributeWatch(const AttributeWatch&) = delete;
    AttributeWatch& operator=(const AttributeWatch&) = delete;

    std::vector<std::string> changed() const {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) names.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int fd_;
};

mode_t user_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class FolderPack : public ::testing::Test {
protected:
    TempDir dir;
    TempDir tmp;
    std::optional<CurrentDir> cwd;
    std::string old_tmpdir;

    void SetUp() override {
        if (const char* value = std::getenv("TMPDIR")) old_tmpdir = value;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        cwd.emplace(dir.path());
        set_lang_from_code("en");
    }
    void TearDown() override {
        cwd.reset();
        if (old_tmpdir.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "working files left in the temporary folder";
    }

    Bytes pack_of(const fs::path& folder) {
        const fs::path pack = dir / "made.pack";
        write_bytes(pack, {});
        EXPECT_TRUE(write_folder_pack(folder, pack));
        Bytes bytes = read_bytes(pack);
        fs::remove(pack);
        return bytes;
    }
    bool unpack(const Bytes& pack, const fs::path& output) {
        write_bytes(dir / "given.pack", pack);
        const bool ok = unpack_folder_pack(dir / "given.pack", output);
        fs::remove(dir / "given.pack");
        return ok;
    }
};

// A tree with every kind of member worth carrying, and a file outside it.
void make_tree() {
    fs::create_directories("src/sub/deeper/empty");
    fs::create_directories("src/empty");
    write_bytes("src/sub/notes.txt", {'h', 'i'});
    write_bytes("src/zero.bin", {});
    write_bytes("src/.hidden", {'s'});
    fs::create_directory("src/.hidden_dir");
    write_bytes("src/.hidden_dir/x", {'x'});
    write_bytes("src/exactly_1MiB", random_bytes(1 << 20, 1));
    write_bytes("src/1MiB_plus_1", random_bytes((1 << 20) + 1, 2));
    write_bytes("outside.txt", {'o', 'u', 't'});
    fs::create_symlink("sub/notes.txt", "src/link_in");
    fs::create_symlink(fs::absolute("outside.txt"), "src/link_out");
    fs::create_symlink("sub", "src/link_dir");
}

// What the tree above restores to: links become what they lead to, under their own names.
std::map<std::string, std::string> restored_tree() {
    const Bytes one = random_bytes(1 << 20, 1);
    const Bytes two = random_bytes((1 << 20) + 1, 2);
    return {{"sub", "dir"},
            {"sub/deeper", "dir"},
            {"sub/deeper/empty", "dir"},
            {"sub/notes.txt", "hi"},
            {"empty", "dir"},
            {"zero.bin", ""},
            {".hidden", "s"},
            {".hidden_dir", "dir"},
            {".hidden_dir/x", "x"},
            {"exactly_1MiB", std::string(one.begin(), one.end())},
            {"1MiB_plus_1", std::string(two.begin(), two.end())},
            {"link_in", "hi"},
            {"link_out", "out"},
            // A link to a folder brings its contents along, under its own name.
            {"link_dir", "dir"},
            {"link_dir/notes.txt", "hi"},
            {"link_dir/deeper", "dir"},
            {"link_dir/deeper/empty", "dir"}};
}

TEST_F(FolderPack, RecordsNameEveryMemberByItsOwnPathInPreOrder) {
    make_tree();
    const std::vector<Record> records = parse_pack(pack_of("src"));
    std::map<std::string, std::string> seen;
    std::set<std::string> folders_so_far;
    for (const Record& r : records) {
        seen[r.name] = r.kind == 1 ? "dir" : r.data;
        // Pre-order: a member's folder is always recorded before it.
        const auto slash = r.name.rfind('/');
        if (slash != std::string::npos) {
            EXPECT_TRUE(folders_so_far.count(r.name.substr(0, slash))) << r.name;
        }
        if (r.kind == 1) folders_so_far.insert(r.name);
        EXPECT_TRUE(r.kind == 0 || r.kind == 1);
    }
    EXPECT_EQ(seen, restored_tree());
    EXPECT_EQ(records.size(), restored_tree().size());
}

TEST_F(FolderPack, AnEmptyFolderPacksToItsHeaderAndRestoresAsAFolder) {
    fs::create_directory("empty");
    const Bytes pack = pack_of("empty");
    EXPECT_EQ(pack, (Bytes{'Z', 'R', 'P', '1', 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(unpack(pack, "a/b/out"));
    EXPECT_TRUE(fs::is_directory("a/b/out"));
    EXPECT_TRUE(fs::is_empty("a/b/out"));
}

TEST_F(FolderPack, LockedFoldersRestoreTreeForTree) {
    make_tree();
    {
        StreamCapture out;
        ASSERT_TRUE(encrypt_path_any("src", "src.lock", keys_dir_for_output_lock("src.lock")));
        // The opening line names the pack's working file, not the folder.
        const std::string text = out.str();
        const std::string opening = "[INFO] Compressing + encrypting: ";
        const auto from = text.find(opening);
        ASSERT_NE(from, std::string::npos) << text;
        const auto to = text.find('\033', from);
        const fs::path named = text.substr(from + opening.size(), to - from - opening.size());
        EXPECT_EQ(named.parent_path(), tmp.path()) << text;
        EXPECT_TRUE(is_temp_name(named.filename().string(), "brsl_pack")) << text;
    }
    StreamCapture quiet;
    ASSERT_TRUE(decrypt_path_any("src.lock", "restored/here", suggest_lock_keys_dir("src.lock")));
    EXPECT_EQ(tree_of("restored/here"), restored_tree());

    // Into an existing folder: what is there stays, same names are replaced.
    fs::create_directory("existing");
    write_bytes("existing/mine.txt", {'m'});
    write_bytes("existing/zero.bin", {'o', 'l', 'd'});
    ASSERT_TRUE(decrypt_path_any("src.lock", "existing", "src.lock.keys"));
    std::map<std::string, std::string> want = restored_tree();
    want["mine.txt"] = "m";
    EXPECT_EQ(tree_of("existing"), want);

    // A regular file where the folder should go is left alone.
    write_bytes("plain", {'p'});
    EXPECT_FALSE(decrypt_path_any("src.lock", "plain", "src.lock.keys"));
    EXPECT_EQ(read_bytes("plain"), Bytes{'p'});
}

TEST_F(FolderPack, PlainFilesMoveIntoPlace) {
    const Bytes data = random_bytes(10000, 4);
    write_bytes("in.bin", data);
    StreamCapture quiet;
    ASSERT_TRUE(encrypt_path_any("in.bin", "in.lock", "in.lock.keys"));
    write_bytes("out.bin", {'o', 'l', 'd'});
    fs::permissions("out.bin", fs::perms(0600));
    ASSERT_TRUE(decrypt_path_any("in.lock", "out.bin", "in.lock.keys"));
    EXPECT_EQ(read_bytes("out.bin"), data);
    EXPECT_EQ(mode_of("out.bin"), 0600u) << "a replaced file keeps its permission bits";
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
    EXPECT_TRUE(fs::is_directory("a_folder"));
    EXPECT_TRUE(fs::is_empty("a_folder"));
}

TEST_F(FolderPack, RestoringAcrossFileSystemsCopiesAndRemovesTheWorkingFile) {
    std::string other = "/dev/shm/zrtest_XXXXXX";
    struct stat here {}, there {};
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
    enum Target { kNew, kOwnerOnlyFile, kLink };
    for (const Target target : {kNew, kOwnerOnlyFile, kLink}) {
        SCOPED_TRACE(target);
        fs::remove("out.bin");
        if (target == kOwnerOnlyFile) {
            write_bytes("out.bin", {'o', 'l', 'd'});
            fs::permissions("out.bin", fs::perms(0600));
        }
        if (target == kLink) fs::create_symlink(fs::absolute("victim.txt"), "out.bin");
        // The working files are made owner-only; none of them may be opened
        // up while the plaintext waits in the temporary folder for the copy.
        const AttributeWatch watch(other);
        EXPECT_TRUE(decrypt_path_any("in.lock", "out.bin", "in.lock.keys"));
        EXPECT_EQ(watch.changed(), std::vector<std::string>{});
        EXPECT_EQ(read_bytes("out.bin"), data);
        EXPECT_FALSE(fs::is_symlink("out.bin")) << "a link at the output is replaced, never written through";
        EXPECT_EQ(mode_of("out.bin"), target == kOwnerOnlyFile ? 0600u : user_file_mode());
        EXPECT_TRUE(fs::is_empty(other));
    }
    EXPECT_EQ(read_bytes("victim.txt"), Bytes{'v'});
    EXPECT_EQ(mode_of("victim.txt"), 0600u);
    fs::remove_all(other);
}

TEST_F(FolderPack, FailedRestoresAndAMissingTemporaryFolderLeaveNothing) {
    write_bytes("a.bin", {'a'});
    fs::create_directory("src");
    StreamCapture out;
    ASSERT_TRUE(encrypt_path_any("a.bin", "a.lock", "a.lock.keys"));
    ASSERT_TRUE(encrypt_path_any("a.bin", "b.lock", "b.lock.keys"));
    EXPECT_FALSE(decrypt_path_any("a.lock", "out.bin", "b.lock.keys"));
    EXPECT_FALSE(fs::exists("out.bin"));

    ::setenv("TMPDIR", (dir / "no-such-folder").c_str(), 1);
    out.buf.str("");
    EXPECT_FALSE(encrypt_path_any("src", "src.lock", "src.lock.keys"));
    EXPECT_FALSE(decrypt_path_any("a.lock", "out.bin", "a.lock.keys"));
    EXPECT_EQ(testing_support::mask_clock(out.str()),
              "[..:..:..] \033[31m[ERRO] [ERR] failed to pack directory.\033[0m\n"
              "[..:..:..] \033[31m[ERRO] [ERR] failed to create a working file in the temporary folder.\033[0m\n");
    EXPECT_FALSE(fs::exists("src.lock"));
    EXPECT_FALSE(fs::exists("out.bin"));
}

// Only a stream that is one well-formed pack from end to end is a folder;
// anything else that starts the same way is a file's content, given back.
TEST_F(FolderPack, ContentThatOnlyLooksLikeAPackIsRestoredAsTheFile) {
    Bytes real_pack = PackBuilder(1).file("a.txt", "a").bytes;
    Bytes with_tail = real_pack;
    with_tail.push_back('!');
    const std::string notes = "ZRP1 my notes\n";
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
        SCOPED_TRACE(std::string(content.begin(), content.end()));
        write_bytes("notes.bin", content);
        ASSERT_TRUE(encrypt_path_any("notes.bin", "notes.lock", "notes.lock.keys"));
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

TEST_F(FolderPack, AMissingInputIsNamedAsTyped) {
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
TEST_F(FolderPack, AMemberThatCannotBePackedIsNamedAndLeavesNothing) {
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
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories("src/sub");
        write_bytes("src/a.txt", {'a'});
        c.make();
        StreamCapture out;
        EXPECT_FALSE(encrypt_path_any("src", "src.lock", "src.lock.keys"));
        EXPECT_EQ(testing_support::mask_clock(out.str()),
                  "[..:..:..] \033[31m[ERRO] " + c.line + "\033[0m\n"
                  "[..:..:..] \033[31m[ERRO] [ERR] failed to pack directory.\033[0m\n");
        EXPECT_FALSE(fs::exists("src.lock"));
        EXPECT_FALSE(fs::exists("src.lock.keys"));
        EXPECT_TRUE(fs::is_empty(tmp.path()));
        fs::remove_all("src");
    }
}

TEST_F(FolderPack, APackNeverListsItselfWhenTheTemporaryFolderIsInside) {
    fs::create_directories("src/tmp");
    write_bytes("src/a.txt", {'a'});
    ::setenv("TMPDIR", fs::absolute("src/tmp").c_str(), 1);
    StreamCapture quiet;
    ASSERT_TRUE(encrypt_path_any("src", "src.lock", "src.lock.keys"));
    EXPECT_TRUE(fs::is_empty("src/tmp"));
    ASSERT_TRUE(decrypt_path_any("src.lock", "out", "src.lock.keys"));
    EXPECT_EQ(tree_of("out"), (std::map<std::string, std::string>{{"a.txt", "a"}, {"tmp", "dir"}}));
    EXPECT_TRUE(fs::is_empty("src/tmp"));
}

TEST_F(FolderPack, HostilePacksAreRefusedBeforeAnythingIsMade) {
    const std::pair<const char*, Bytes> cases[] = {
        {"wrong magic", PackBuilder(0, 1, "ZRP2").bytes},
        {"version 2", PackBuilder(0, 2).bytes},
        {"no count", Bytes{'Z', 'R', 'P', '1', 1, 0, 0, 0}},
        {"more records than there are", PackBuilder(2).file("ok.txt", "ok").bytes},
        {"huge path_len", PackBuilder(1).u32(0).u32(0xFFFFFFFFu).bytes},
        {"huge file_size", PackBuilder(1).u32(0).name("big").u64(~0ull).bytes},
        {"file_size one past the end", PackBuilder(1).u32(0).name("f").u64(3).raw("ab").bytes},
        {"empty name", PackBuilder(1).file("", "x").bytes},
        {"a file named after the output itself", PackBuilder(1).file("./", "x").bytes},
        {"absolute name", PackBuilder(1).file((fs::current_path() / "abs.txt").string(), "x").bytes},
        {"climbing name", PackBuilder(1).file("../climb.txt", "x").bytes},
        {"climbing deeper", PackBuilder(2).folder("a").file("a/../../climb.txt", "x").bytes},
        {"climbing folder", PackBuilder(1).folder("..").bytes},
        {"name with a NUL", PackBuilder(1).file(std::string("a\0b", 3), "x").bytes},
        {"good records, then a bad one", PackBuilder(2).file("first.txt", "1").file("../x", "2").bytes},
    };
    for (const auto& [name, pack] : cases) {
        SCOPED_TRACE(name);
        fs::create_directory("box");
        write_bytes("given.pack", pack);
        EXPECT_FALSE(holds_folder_pack("given.pack"));
        EXPECT_FALSE(unpack(pack, "box/out"));
        EXPECT_FALSE(fs::exists("box/out")) << "checked whole before the output is made";
        EXPECT_FALSE(fs::exists("box/climb.txt"));
        EXPECT_FALSE(fs::exists("climb.txt"));
        EXPECT_FALSE(fs::exists("abs.txt"));
        fs::remove_all("box");
    }
}

TEST_F(FolderPack, EveryCutOfAPackFails) {
    fs::create_directories("src/d");
    write_bytes("src/d/f.txt", {'a', 'b', 'c'});
    write_bytes("src/g.txt", {'g'});
    const Bytes pack = pack_of("src");
    for (std::size_t n = 0; n < pack.size(); ++n) {
        EXPECT_FALSE(unpack(Bytes(pack.begin(), pack.begin() + n), "out")) << "cut at " << n;
        fs::remove_all("out");
    }
    EXPECT_TRUE(unpack(pack, "out"));
    EXPECT_EQ(tree_of("out"), tree_of("src"));
    fs::remove_all("out");
    Bytes longer = pack;
    longer.push_back(0xAB);
    EXPECT_FALSE(unpack(longer, "out")) << "bytes after the last record make it some file's content";
    EXPECT_FALSE(fs::exists("out"));
}

// Whatever stands at a member's name is replaced, never written into: a
// link to a file outside, a hard link to one, a FIFO that would block. A link
// in place of a folder on the way is refused: going through it would write
// outside the output.
TEST_F(FolderPack, NothingIsWrittenThroughWhatStandsInTheOutputFolder) {
    fs::create_directories("out");
    fs::create_directory("elsewhere");
    write_bytes("victim.txt", {'v'});
    write_bytes("hard_victim.txt", {'h'});
    fs::create_symlink(fs::absolute("elsewhere"), "out/sub");
    fs::create_symlink(fs::absolute("victim.txt"), "out/link");
    fs::create_hard_link("hard_victim.txt", "out/hard");
    ASSERT_EQ(::mkfifo("out/fifo", 0600), 0);

    StreamCapture out;
    EXPECT_FALSE(unpack(PackBuilder(1).file("sub/planted.txt", "x").bytes, "out"));
    EXPECT_NE(out.str().find("[ERR] cannot restore 'out/sub': a link is in its place"), std::string::npos) << out.str();
    EXPECT_TRUE(fs::is_empty("elsewhere"));

    ASSERT_TRUE(unpack(PackBuilder(3).file("link", "1").file("hard", "2").file("fifo", "3").bytes, "out"));
    EXPECT_EQ(read_bytes("victim.txt"), Bytes{'v'});
    EXPECT_EQ(read_bytes("hard_victim.txt"), Bytes{'h'});
    EXPECT_EQ(tree_of("out"), (std::map<std::string, std::string>{
                                  {"sub", "link"}, {"link", "1"}, {"hard", "2"}, {"fifo", "3"}}));
    EXPECT_EQ(mode_of("out/link"), user_file_mode());
}

TEST_F(FolderPack, AnOutputThatIsALinkIsRefused) {
    fs::create_directory("elsewhere");
    fs::create_directory_symlink(fs::absolute("elsewhere"), "out");
    StreamCapture out;
    EXPECT_FALSE(unpack(PackBuilder(1).file("a.txt", "a").bytes, "out"));
    EXPECT_EQ(testing_support::mask_clock(out.str()),
              "[..:..:..] \033[31m[ERRO] [ERR] cannot restore 'out': it is a link; give the folder it leads to "
              "instead\033[0m\n");
    EXPECT_TRUE(fs::is_empty("elsewhere"));
}

// The folders on the way are held open, so a folder swapped for a link while
// a large member is written can't send a later member outside.
TEST_F(FolderPack, AFolderSwappedForALinkMidRestoreCannotRedirectLaterMembers) {
    fs::create_directories("out/d");
    fs::create_directory("outside");
    const Bytes pack = PackBuilder(3).folder("d").file("d/big", std::string(64 << 20, 'b')).file("d/evil", "e").bytes;
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(::inotify_add_watch(watch, "out/d", IN_CREATE), 0);
    bool swapped_in_time = false;
    std::thread swapper([&] {
        alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
        if (::read(watch, event, sizeof event) <= 0) return;
        fs::rename("out/d", "out/d_moved");
        fs::create_directory_symlink(fs::absolute("outside"), "out/d");
        swapped_in_time = !fs::exists("out/d_moved/big");  // the big member was still being written
    });
    StreamCapture quiet;
    const bool ok = unpack(pack, "out");
    swapper.join();
    ::close(watch);
    if (!swapped_in_time) GTEST_SKIP() << "the swap came after the big member was in place";
    EXPECT_TRUE(ok);
    EXPECT_TRUE(fs::is_empty("outside"));
    EXPECT_EQ(read_bytes("out/d_moved/evil"), Bytes{'e'});
}

TEST_F(FolderPack, AMemberThatCannotBeWrittenFailsTheRestore) {
    const std::string big(100000, 'b');
    const Bytes pack = PackBuilder(1).file("big.bin", big).bytes;
    write_bytes("given.pack", pack);
    bool ok = true;
    {
        FileSizeLimit limit(50000);
        ok = unpack_folder_pack("given.pack", "out");
    }
    EXPECT_FALSE(ok);
}

TEST_F(FolderPack, TemporaryFilesAreMadeOwnerOnlyUnderFreshNames) {
    std::set<std::string> names;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (int i = 0; i < 200; ++i) {
        const fs::path path = make_temp_path("brsl_pack");
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(path.parent_path(), tmp.path());
        const std::string name = path.filename().string();
        ASSERT_TRUE(is_temp_name(name, "brsl_pack")) << name;
        const std::string digits = name.substr(10, name.size() - 14);
        const long long stamp = static_cast<long long>(std::stoull(digits, nullptr, 16));
        EXPECT_LT(std::llabs(stamp - now), 60'000'000'000LL) << "the clock in nanoseconds";
        EXPECT_TRUE(names.insert(name).second) << "a name is never handed out twice";
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    for (const std::string& name : names) fs::remove(tmp.path() / name);
}

TEST(KeysFolders, NamesFollowTheContainer) {
    EXPECT_EQ(keys_dir_for_output_lock("a/b.lock"), fs::path("a/b.lock.keys"));
    EXPECT_EQ(keys_dir_for_output_lock("dir/"), fs::path("dir/.keys"));

    TempDir dir;
    CurrentDir cwd(dir.path());
    EXPECT_EQ(suggest_lock_keys_dir("c.lock"), fs::path("keys"));
    write_bytes("c.lock.keys", {1});
    EXPECT_EQ(suggest_lock_keys_dir("c.lock"), fs::path("keys")) << "a regular file is no keys folder";
    fs::create_directory("d.lock.keys");
    EXPECT_EQ(suggest_lock_keys_dir("d.lock"), fs::path("d.lock.keys"));
    fs::create_directory_symlink("d.lock.keys", "e.lock.keys");
    EXPECT_EQ(suggest_lock_keys_dir("e.lock"), fs::path("e.lock.keys"));
}

TEST(ReadU32, LittleEndianAndShortStreams) {
    std::istringstream in(std::string("\x01\x02\x03\x04\xff\xff", 6));
    std::uint32_t value = 0;
    ASSERT_TRUE(read_u32(in, value));
    EXPECT_EQ(value, 0x04030201u);
    EXPECT_FALSE(read_u32(in, value));
}

}  // namespace
