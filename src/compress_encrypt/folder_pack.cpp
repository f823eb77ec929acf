#include "compress_encrypt/folder_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "compress_encrypt/engine.h"
#include "shared/file_io.h"
#include "shared/log.h"
#include "shared/signal_cleanup.h"
#include "compress_encrypt/work_files.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPackMagic[4] = {'Z', 'R', 'P', '1'};
constexpr std::uint32_t kPackVersion = 1;
constexpr std::uint32_t kFolderKind = 1;
constexpr std::uint32_t kFileKind = 0;
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kPiece = 1024 * 1024;

std::string system_message(int error) { return std::generic_category().message(error); }

mode_t default_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// ---- Writing a pack ----

struct Member {
    fs::path path;    // as the walk reached it
    std::string rel;  // its own name below the packed folder, '/' between parts
    bool folder;
};

// Where packing stopped: the member as the user finds it (under the folder
// they gave), and why.
struct PackFailure {
    fs::path shown_root;
    std::string where;
    std::string reason;

    bool fail(const std::string& rel, std::string why) {
        where = (rel.empty() ? shown_root : shown_root / rel).string();
        reason = std::move(why);
        return false;
    }
};

struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

// What a member that is neither a file nor a folder is, in the user's words.
std::string why_unusable(const fs::path& path, int stat_error) {
    struct stat link {};
    if (stat_error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return "link to nothing";
    if (stat_error == ELOOP) return "a loop of links";
    return system_message(stat_error);
}

// Pre-order, in listing order. Links are followed, to files and to folders
// alike, so a linked folder's contents are packed; a member keeps the name of
// the path the walk took to it, so no name can climb out of the folder. The
// folders the walk is inside are remembered, and a link back to one of them
// is a loop, which would never end.
bool walk_folder(const fs::path& folder, const std::string& prefix, std::vector<FolderId>& inside,
                 std::vector<Member>& members, PackFailure& failure) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return failure.fail(rel, why_unusable(path, errno));
        if (S_ISREG(st.st_mode)) {
            members.push_back({path, rel, false});
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return failure.fail(rel, "not a file or folder");
        const FolderId id{st.st_dev, st.st_ino};
        if (std::find(inside.begin(), inside.end(), id) != inside.end())
            return failure.fail(rel, "a loop of links: it leads back to a folder that holds it");
        members.push_back({path, rel, true});
        inside.push_back(id);
        if (!walk_folder(path, rel, inside, members, failure)) return false;
        inside.pop_back();
    }
    return !ec || failure.fail(prefix, ec.message());
}

bool list_members(const fs::path& folder, std::vector<Member>& members, PackFailure& failure) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return failure.fail("", system_message(errno));
    std::vector<FolderId> inside{{st.st_dev, st.st_ino}};
    return walk_folder(folder, "", inside, members, failure);
}

// The pack's bytes, gathered into large writes.
class PackOut {
public:
    explicit PackOut(int fd) : fd_(fd) { buffer_.reserve(kPiece); }
    void u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void u64(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) buffer_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        buffer_.insert(buffer_.end(), p, p + n);
    }
    bool flush_if_full() { return buffer_.size() < kPiece || flush(); }
    bool flush() {
        const bool ok = write_fully(fd_, buffer_);
        buffer_.clear();
        return ok;
    }

private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
};

// Copies exactly `size` bytes of a member into the pack; the reason on failure.
bool copy_member(int in, std::uint64_t size, PackOut& out, std::vector<std::uint8_t>& piece, std::string& reason) {
    for (std::uint64_t left = size; left > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
        ssize_t got;
        do {
            got = ::read(in, piece.data(), want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            reason = system_message(errno);
            return false;
        }
        // The record already promises `size` bytes.
        if (got == 0) {
            reason = "it shrank while it was read";
            return false;
        }
        out.bytes(piece.data(), static_cast<std::size_t>(got));
        if (!out.flush_if_full()) {
            reason.clear();  // the pack failed, not the member
            return false;
        }
        left -= static_cast<std::uint64_t>(got);
    }
    return true;
}

bool write_members(const std::vector<Member>& members, const fs::path& pack, PackFailure& failure) {
    const auto pack_failed = [&] {
        return failure.fail("", "cannot write the working pack '" + pack.string() + "': " + system_message(errno));
    };
    if (members.size() > std::numeric_limits<std::uint32_t>::max()) return failure.fail("", "too many members");
    const Fd file(::open(pack.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.valid()) return pack_failed();
    PackOut out(file.get());
    out.bytes(kPackMagic, sizeof kPackMagic);
    out.u32(kPackVersion);
    out.u32(static_cast<std::uint32_t>(members.size()));

    std::vector<std::uint8_t> piece(kPiece);
    for (const Member& member : members) {
        if (member.rel.size() > std::numeric_limits<std::uint32_t>::max()) return failure.fail(member.rel, "name too long");
        out.u32(member.folder ? kFolderKind : kFileKind);
        out.u32(static_cast<std::uint32_t>(member.rel.size()));
        out.bytes(member.rel.data(), member.rel.size());
        if (!member.folder) {
            // Opened without waiting: a member that turned into a FIFO since
            // the walk must not stall the pack.
            const Fd in(::open(member.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            struct stat st {};
            if (!in.valid() || ::fstat(in.get(), &st) != 0) return failure.fail(member.rel, system_message(errno));
            if (!S_ISREG(st.st_mode)) return failure.fail(member.rel, "not a file or folder");
            out.u64(static_cast<std::uint64_t>(st.st_size));
            std::string reason;
            if (!copy_member(in.get(), static_cast<std::uint64_t>(st.st_size), out, piece, reason))
                return reason.empty() ? pack_failed() : failure.fail(member.rel, reason);
        }
        if (!out.flush_if_full()) return pack_failed();
    }
    return out.flush() || pack_failed();
}

bool log_pack_failure(const PackFailure& failure) {
    zr::log(zr::Error, "[ERR] cannot pack '" + failure.where + "': " + failure.reason);
    return false;
}

bool fail_pack() {
    zr::log(zr::Error, "[ERR] failed to pack directory.");
    return false;
}

bool lock_folder(const std::string& input, const std::string& output, const fs::path& keys) {
    std::error_code ec;
    if (!fs::is_directory(input, ec)) return fail_pack();
    // The walk ends before the pack file exists, so a temporary folder inside
    // the packed folder never makes the pack list itself.
    std::vector<Member> members;
    PackFailure failure{input, {}, {}};
    if (!list_members(input, members, failure)) {
        log_pack_failure(failure);
        return fail_pack();
    }
    const fs::path pack = make_temp_path("brsl_pack");
    if (pack.empty()) return fail_pack();
    // The pack holds the folder unencrypted: it goes on every path out.
    const WorkFileGuard guard(pack);
    if (!write_members(members, pack, failure)) {
        log_pack_failure(failure);
        return fail_pack();
    }
    return encrypt_file(pack.string(), output, keys);
}

// ---- Reading a pack ----

// A pack, field by field; every count is checked against the bytes left
// before anything is reserved for it.
class PackReader {
public:
    struct Record {
        std::uint32_t kind = 0;
        std::string name;
        std::uint64_t size = 0;  // files only
    };

    bool open(const fs::path& pack) {
        in_.open(pack, std::ios::binary);
        std::error_code ec;
        left_ = fs::file_size(pack, ec);
        if (!in_.is_open() || ec || left_ < kHeaderBytes) return false;
        char magic[sizeof kPackMagic];
        std::uint32_t version = 0;
        if (!in_.read(magic, sizeof magic) || std::memcmp(magic, kPackMagic, sizeof magic) != 0) return false;
        if (!read_u32(in_, version) || version != kPackVersion || !read_u32(in_, count_)) return false;
        left_ -= kHeaderBytes;
        return true;
    }
    std::uint32_t count() const { return count_; }
    std::uint64_t left() const { return left_; }

    // The next record up to its data, which follows.
    bool next(Record& record) {
        std::uint32_t path_len = 0;
        if (left_ < 8 || !read_u32(in_, record.kind) || !read_u32(in_, path_len)) return false;
        left_ -= 8;
        if (path_len > left_) return false;
        record.name.assign(path_len, '\0');
        if (!in_.read(record.name.data(), path_len)) return false;
        left_ -= path_len;
        record.size = 0;
        if (record.kind == kFolderKind) return true;
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        if (left_ < 8 || !read_u32(in_, low) || !read_u32(in_, high)) return false;
        left_ -= 8;
        record.size = static_cast<std::uint64_t>(high) << 32 | low;
        return record.size <= left_;
    }
    bool read_data(char* into, std::size_t n) {
        if (n > left_ || !in_.read(into, static_cast<std::streamsize>(n))) return false;
        left_ -= n;
        return true;
    }
    bool skip_data(std::uint64_t n) {
        if (n > left_ || !in_.seekg(static_cast<std::streamoff>(n), std::ios::cur)) return false;
        left_ -= n;
        return true;
    }

private:
    std::ifstream in_;
    std::uint64_t left_ = 0;
    std::uint32_t count_ = 0;
};

// The parts of a member's name below the output folder, or false when the
// name could lead anywhere else: empty, absolute, holding a NUL or a "..".
// A file needs a name of its own; a folder may be the output folder itself.
bool member_parts(const std::string& name, bool folder, std::vector<std::string>& parts) {
    parts.clear();
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    std::size_t from = 0;
    while (from <= name.size()) {
        const std::size_t slash = std::min(name.find('/', from), name.size());
        const std::string part = name.substr(from, slash - from);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        from = slash + 1;
    }
    return folder || !parts.empty();
}

// ---- Restoring a pack ----

// The output folder and the folders below it that the restore is working in,
// each held open: every member is made relative to its folder's handle, so a
// link planted or swapped in under the output can't redirect a later member
// outside it, because no path is ever resolved twice.
class OutputTree {
public:
    explicit OutputTree(std::string output) : output_(std::move(output)) {}

    // Refuses an output that is a link (the restore would write wherever it
    // leads) or no folder; makes it, with its parents, when it is missing.
    bool open() {
        struct stat st {};
        if (::lstat(output_.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return fail("", "it is a link; give the folder it leads to instead");
            if (!S_ISDIR(st.st_mode)) return fail("", "something that is no folder is in its place");
        } else {
            std::error_code ec;
            fs::create_directories(output_, ec);
            if (ec) return fail("", ec.message());
        }
        root_ = Fd(::open(output_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return root_.valid() || fail("", system_message(errno));
    }

    bool make_folder(const std::vector<std::string>& parts) { return enter(parts, parts.size()); }

    bool write_file(const std::vector<std::string>& parts, PackReader& pack, std::uint64_t size,
                    std::vector<char>& piece) {
        if (!enter(parts, parts.size() - 1)) return false;
        const int dir = held_.empty() ? root_.get() : held_.back().fd.get();
        const std::string& name = parts.back();

        // Whatever stands at the name (a file, a hard link to one elsewhere, a
        // FIFO, a link) is replaced by the rename below, never written into.
        struct stat old {};
        const bool replacing = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
        if (replacing && S_ISDIR(old.st_mode)) return fail(joined(parts), "a folder is in its place");
        const mode_t mode = replacing && S_ISREG(old.st_mode) ? old.st_mode & 0777 : default_file_mode();

        std::string temp;
        Fd file;
        for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
            temp = ".brsl_restore." + std::to_string(::getpid()) + "." + std::to_string(counter_++) + ".tmp";
            file = Fd(create_listed_file(dir, temp, 0600, O_NOFOLLOW));
            if (!file.valid() && errno != EEXIST) break;
        }
        if (!file.valid()) return fail(joined(parts), system_message(errno));

        bool ok = ::fchmod(file.get(), mode) == 0;
        for (std::uint64_t left = size; ok && left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
            if (!pack.read_data(piece.data(), n)) {
                errno = EIO;
                ok = false;
            } else {
                ok = write_fully(file.get(), {reinterpret_cast<const std::uint8_t*>(piece.data()), n});
            }
            left -= n;
        }
        // A file being replaced must not become empty if the machine stops
        // right after the rename; a new one has nothing to lose.
        ok = ok && (!replacing || ::fsync(file.get()) == 0);
        ok = file.close() && ok;
        ok = ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
        const int error = errno;
        if (!ok) {
            remove_listed_file(dir, temp);
            return fail(joined(parts), system_message(error));
        }
        unlist_file(dir, temp);
        return true;
    }

private:
    struct Held {
        std::string name;
        Fd fd;
    };

    // Holds the first `depth` parts open, reusing the folders the last member
    // needed: a pack lists a folder's members right after it.
    bool enter(const std::vector<std::string>& parts, std::size_t depth) {
        std::size_t same = 0;
        while (same < held_.size() && same < depth && held_[same].name == parts[same]) ++same;
        held_.resize(same);
        for (std::size_t i = same; i < depth; ++i) {
            const int parent = held_.empty() ? root_.get() : held_.back().fd.get();
            Fd folder = open_or_make_folder(parent, parts[i]);
            if (!folder.valid()) {
                const std::vector<std::string> upto(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                return fail(joined(upto), why_no_folder(parent, parts[i]));
            }
            held_.push_back({parts[i], std::move(folder)});
        }
        return true;
    }

    static Fd open_or_make_folder(int parent, const std::string& name) {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd folder(::openat(parent, name.c_str(), kFlags));
        if (!folder.valid() && errno == ENOENT && (::mkdirat(parent, name.c_str(), 0777) == 0 || errno == EEXIST))
            folder = Fd(::openat(parent, name.c_str(), kFlags));
        return folder;
    }

    static std::string why_no_folder(int parent, const std::string& name) {
        const int error = errno;
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return "a link is in its place";
            if (!S_ISDIR(st.st_mode)) return "something that is no folder is in its place";
        }
        return system_message(error);
    }

    std::string joined(const std::vector<std::string>& parts) const {
        std::string rel;
        for (const std::string& part : parts) rel += (rel.empty() ? "" : "/") + part;
        return rel;
    }

    bool fail(const std::string& rel, const std::string& reason) const {
        const std::string where = rel.empty() ? output_ : (fs::path(output_) / rel).string();
        zr::log(zr::Error, "[ERR] cannot restore '" + where + "': " + reason);
        return false;
    }

    std::string output_;
    Fd root_;
    std::vector<Held> held_;
    unsigned counter_ = 0;
};

// The restored plain file goes to the output by one rename when it can: the
// working file is owner-only until it is in place, and only then gets the
// mode of the file it replaces, or the one any new file of the user's gets.
// Across file systems it is copied to a staged file beside the output, which
// then replaces the output: nothing is ever written through a link there.
bool move_into_place(const fs::path& work, const std::string& output) {
    const auto fail = [&](const std::string& reason) {
        zr::log(zr::Error, "[ERR] cannot put the restored file in place at '" + output + "': " + reason);
        return false;
    };
    const fs::path target(output);
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);

    struct stat old {};
    const bool replacing_file = ::lstat(output.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const mode_t mode = replacing_file ? old.st_mode & 0777 : default_file_mode();

    const Fd restored(::open(work.c_str(), O_RDONLY | O_CLOEXEC));
    if (!restored.valid()) return fail(system_message(errno));
    if (std::rename(work.c_str(), output.c_str()) == 0) {
        // The descriptor still names the moved file, whatever is done to the
        // path meanwhile. A restored file that stays owner-only is no harm.
        ::fchmod(restored.get(), mode);
        return true;
    }
    if (errno != EXDEV) return fail(system_message(errno));

    StagedFile staged;
    if (!staged.open(output, 0666, /*keep_existing_mode=*/true)) return fail(system_message(errno));
    std::vector<std::uint8_t> piece(kPiece);
    for (;;) {
        const ssize_t got = ::read(restored.get(), piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(system_message(errno));
        if (got == 0) break;
        if (!write_fully(staged.fd(), {piece.data(), static_cast<std::size_t>(got)})) return fail(system_message(errno));
    }
    if (!staged.finish() || !staged.commit()) return fail(system_message(errno));
    return true;
}

}  // namespace

bool read_u32(std::istream& in, std::uint32_t& value) {
    unsigned char bytes[4];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return false;
    value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return true;
}

fs::path make_temp_path(const std::string& prefix) {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path path = dir / (prefix + "_" + clock_hex() + ".bin");
        // The restore makes path + ".lzma" beside it; a name whose neighbour
        // is taken would only fail later.
        if (fs::exists(fs::symlink_status(path.string() + ".lzma", ec))) continue;
        if (Fd(create_listed_file(AT_FDCWD, path.string(), 0600)).valid()) return path;
        if (errno != EEXIST) return {};
    }
    return {};
}

bool write_folder_pack(const fs::path& folder, const fs::path& pack) {
    std::vector<Member> members;
    PackFailure failure{folder, {}, {}};
    return (list_members(folder, members, failure) && write_members(members, pack, failure)) ||
           log_pack_failure(failure);
}

bool holds_folder_pack(const fs::path& file) {
    PackReader pack;
    if (!pack.open(file)) return false;
    PackReader::Record record;
    std::vector<std::string> parts;
    for (std::uint32_t i = 0; i < pack.count(); ++i) {
        if (!pack.next(record) || !member_parts(record.name, record.kind == kFolderKind, parts)) return false;
        if (record.kind != kFolderKind && !pack.skip_data(record.size)) return false;
    }
    return pack.left() == 0;
}

bool unpack_folder_pack(const fs::path& pack_path, const fs::path& output) {
    // Checked whole before anything is made: a stream that is no pack from
    // end to end is some file's content and is restored as that file.
    if (!holds_folder_pack(pack_path)) return false;
    PackReader pack;
    if (!pack.open(pack_path)) return false;
    OutputTree tree(output.string());
    if (!tree.open()) return false;

    std::vector<char> piece(kPiece);
    PackReader::Record record;
    std::vector<std::string> parts;
    for (std::uint32_t i = 0; i < pack.count(); ++i) {
        if (!pack.next(record) || !member_parts(record.name, record.kind == kFolderKind, parts)) return false;
        const bool ok = record.kind == kFolderKind ? tree.make_folder(parts)
                                                   : tree.write_file(parts, pack, record.size, piece);
        if (!ok) return false;
    }
    return true;
}

bool encrypt_path_any(const std::string& input, const std::string& output, const fs::path& keys) {
    std::error_code ec;
    if (!fs::exists(input, ec)) {
        zr::log(zr::Error, "[ERR] input not found: " + input);
        return false;
    }
    if (!fs::is_directory(input, ec)) return encrypt_file(input, output, keys);
    try {
        return lock_folder(input, output, keys);
    } catch (const std::bad_alloc&) {
        zr::log(zr::Error, "[ERR] not enough memory to lock " + input);
        return fail_pack();
    }
}

bool decrypt_path_any(const std::string& container, const std::string& output, const fs::path& keys) {
    const fs::path work = make_temp_path("brsl_decrypt");
    if (work.empty()) {
        zr::log(zr::Error, "[ERR] failed to create a working file in the temporary folder.");
        return false;
    }
    const WorkFileGuard guard(work);
    if (!decrypt_file(container, work.string(), keys)) return false;
    try {
        if (holds_folder_pack(work)) return unpack_folder_pack(work, output);
        return move_into_place(work, output);
    } catch (const std::bad_alloc&) {
        zr::log(zr::Error, "[ERR] not enough memory to restore " + container);
        return false;
    }
}

fs::path keys_dir_for_output_lock(const fs::path& output) {
    return fs::path(output.string() + ".keys");
}

fs::path suggest_lock_keys_dir(const fs::path& container) {
    const fs::path candidate(container.string() + ".keys");
    std::error_code ec;
    return fs::is_directory(candidate, ec) ? candidate : fs::path("keys");
}
