// The folder pack on its own: what a pack records, packs read from outside,
// hostile or cut packs refused before anything is made, and a restore that
// never writes outside its output folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compress_encrypt/folder_pack.h"
#include "shared/file_io.h"
#include "shared/idioms.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A pack is read through a descriptor, as a restore reads its working file.
bool holds_pack(const fs::path& pack) {
    const Fd file(::open(pack.c_str(), O_RDONLY | O_CLOEXEC));
    return holds_folder_pack(file.get());
}
bool unpack_pack(const fs::path& pack, const fs::path& output) {
    const Fd file(::open(pack.c_str(), O_RDONLY | O_CLOEXEC));
    return unpack_folder_pack(file.get(), output);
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

class FolderPack : public InTempDirWithOwnTmp {
protected:
    void SetUp() override {
        InTempDirWithOwnTmp::SetUp();
        set_lang_from_code("en");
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
        const bool ok = unpack_pack(dir / "given.pack", output);
        fs::remove(dir / "given.pack");
        return ok;
    }
};

TEST_F(FolderPack, RecordsNameEveryMemberByItsOwnPathInPreOrder) {
    make_sample_tree();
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
    EXPECT_EQ(seen, sample_tree_restored());
    EXPECT_EQ(records.size(), sample_tree_restored().size());
}

TEST_F(FolderPack, AnEmptyFolderPacksToItsHeaderAndRestoresAsAFolder) {
    fs::create_directory("empty");
    const Bytes pack = pack_of("empty");
    EXPECT_EQ(pack, (Bytes{'Z', 'R', 'P', '1', 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(unpack(pack, "a/b/out"));
    EXPECT_TRUE(fs::is_directory("a/b/out"));
    EXPECT_TRUE(fs::is_empty("a/b/out"));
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
        EXPECT_FALSE(holds_pack("given.pack"));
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
// in place of a folder on the way gives way to the folder: going through it
// would write outside the output.
TEST_F(FolderPack, NothingIsWrittenThroughWhatStandsInTheOutputFolder) {
    fs::create_directories("out");
    fs::create_directory("elsewhere");
    write_bytes("victim.txt", {'v'});
    write_bytes("hard_victim.txt", {'h'});
    fs::create_symlink(fs::absolute("elsewhere"), "out/sub");
    fs::create_symlink(fs::absolute("victim.txt"), "out/link");
    fs::create_hard_link("hard_victim.txt", "out/hard");
    ASSERT_EQ(::mkfifo("out/fifo", 0600), 0);

    ASSERT_TRUE(unpack(PackBuilder(4).file("sub/planted.txt", "x").file("link", "1").file("hard", "2").file("fifo", "3").bytes,
                       "out"));
    EXPECT_TRUE(fs::is_empty("elsewhere"));
    EXPECT_EQ(read_bytes("victim.txt"), Bytes{'v'});
    EXPECT_EQ(read_bytes("hard_victim.txt"), Bytes{'h'});
    EXPECT_EQ(tree_of("out"), (std::map<std::string, std::string>{
                                  {"sub", "dir"}, {"sub/planted.txt", "x"}, {"link", "1"}, {"hard", "2"}, {"fifo", "3"}}));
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
    const FileWatch watch("out/d", IN_CREATE);
    ASSERT_TRUE(watch.valid());
    bool swapped_in_time = false;
    std::thread swapper([&] {
        if (!watch.await()) return;
        fs::rename("out/d", "out/d_moved");
        fs::create_directory_symlink(fs::absolute("outside"), "out/d");
        swapped_in_time = !fs::exists("out/d_moved/big");  // the big member was still being written
    });
    StreamCapture quiet;
    const bool ok = unpack(pack, "out");
    swapper.join();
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
        ok = unpack_pack("given.pack", "out");
    }
    EXPECT_FALSE(ok);
}

// What the walk checked is what is read: members are reached again from the
// folder it held, under the same rule for links, never by their paths. Here
// the gap between the listing and the writing, which a locking passes
// through at once, is held open: the folder is renamed away for another,
// then another user's link takes a member's place.
TEST_F(FolderPack, WhatTheListingCheckedIsWhatIsRead) {
    SKIP_WITHOUT_ANOTHER_USER();
    fs::create_directory("src");
    write_bytes("src/a.txt", {'a'});
    write_bytes("src/b.txt", {'b'});
    write_text("secret.txt", "the secret");
    fs::permissions("secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    const Fd held = open_folder_to_pack("src");
    std::vector<PackMember> members;
    ASSERT_TRUE(list_pack_members(held.get(), "src", members));
    const auto write = [&] {
        write_bytes("made.pack", {});
        const Fd pack(::open("made.pack", O_WRONLY | O_CLOEXEC));
        return write_pack(held.get(), "src", members, pack.get(), "made.pack");
    };

    fs::rename("src", "listed");
    fs::create_directory("src");
    write_bytes("src/a.txt", {'x'});
    write_bytes("src/b.txt", {'x'});
    ASSERT_TRUE(write());
    std::map<std::string, std::string> packed;
    for (const Record& r : parse_pack(read_bytes("made.pack"))) packed[r.name] = r.data;
    EXPECT_EQ(packed, (std::map<std::string, std::string>{{"a.txt", "a"}, {"b.txt", "b"}}));

    fs::remove("listed/a.txt");
    fs::create_symlink(fs::absolute("secret.txt"), "listed/a.txt");
    hand_over_to_unprivileged_user("listed/a.txt");
    StreamCapture out;
    EXPECT_FALSE(write());
    EXPECT_EQ(mask_clock(out.str()),
              "[..:..:..] \033[31m[ERRO] [ERR] cannot pack 'src/a.txt': the link 'a.txt' belongs to another user "
              "(nobody), who could change where it leads\033[0m\n");
    const std::string pack = read_text("made.pack");
    EXPECT_EQ(pack.find("the secret"), std::string::npos);
}

TEST(ReadU32, LittleEndianAndShortStreams) {
    std::istringstream in(std::string("\x01\x02\x03\x04\xff\xff", 6));
    std::uint32_t value = 0;
    ASSERT_TRUE(read_u32(in, value));
    EXPECT_EQ(value, 0x04030201u);
    EXPECT_FALSE(read_u32(in, value));
}

}  // namespace
