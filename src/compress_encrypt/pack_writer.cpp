#include "compress_encrypt/folder_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "shared/file_io.h"
#include "shared/log.h"
#include "shared/path_walk.h"

namespace fs = std::filesystem;

namespace {

// Where packing stopped: the member as the user finds it (under the folder
// they gave), and why.
struct PackFailure {
    fs::path shown_root;
    std::string where;
    std::string reason;

    std::string shown(const std::string& rel) const { return (rel.empty() ? shown_root : shown_root / rel).string(); }
    bool fail(const std::string& rel, std::string why) {
        where = shown(rel);
        reason = std::move(why);
        return false;
    }
};

// Why a member link can't be followed, in the user's words.
std::string why_unusable(int error) {
    if (error == ENOENT) return "link to nothing";
    if (error == ELOOP) return "a loop of links";
    return system_message(error);
}

// Pre-order, in listing order. Links are followed, to files and to folders
// alike, so a linked folder's contents are packed; a member keeps the name of
// the path the walk took to it, so no name can climb out of the folder. A
// link is followed only under the rule for links: one another user could
// point anywhere the user may read is left out, with a line, and the rest
// is packed. Each folder is entered through the descriptor of the one above
// it. The folders the walk is inside are remembered, and a link back to one
// of them is a loop, which would never end.
bool walk_folder(const Listing& listing, const std::string& prefix, std::vector<FileId>& inside,
                 std::span<const FileId> left_out, std::vector<PackMember>& members, PackFailure& failure) {
    const int held = ::dirfd(listing.get());
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) return errno == 0 || failure.fail(prefix, system_message(errno));
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::fstatat(held, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failure.fail(rel, system_message(errno));
        // A folder is entered, and a link followed, through what the rule
        // lets through: a folder swapped for a link meanwhile is judged as a
        // link.
        Fd reached;
        if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
            const bool link = S_ISLNK(st.st_mode);
            reached = open_path(name, Links::Shared, O_PATH, held);
            if (!reached.valid() && errno == kLinkRefused) {
                zr::log(zr::Warn, "left '" + failure.shown(rel) + "' out: " + system_message(errno));
                continue;
            }
            if (!reached.valid()) return failure.fail(rel, link ? why_unusable(errno) : system_message(errno));
            if (::fstat(reached.get(), &st) != 0) return failure.fail(rel, system_message(errno));
        }
        const FileId id{st.st_dev, st.st_ino};
        if (std::find(left_out.begin(), left_out.end(), id) != left_out.end()) continue;
        if (S_ISREG(st.st_mode)) {
            members.push_back({rel, false});
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return failure.fail(rel, "not a file or folder");
        if (std::find(inside.begin(), inside.end(), id) != inside.end())
            return failure.fail(rel, "a loop of links: it leads back to a folder that holds it");
        members.push_back({rel, true});
        // Only the listing is kept open below: one descriptor for each
        // folder the walk is inside.
        const Listing sub = open_listing(reached.get());
        if (!sub) return failure.fail(rel, system_message(errno));
        reached = Fd();
        inside.push_back(id);
        if (!walk_folder(sub, rel, inside, left_out, members, failure)) return false;
        inside.pop_back();
    }
}

bool list_members(int folder, std::span<const FileId> left_out, std::vector<PackMember>& members,
                  PackFailure& failure) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) return failure.fail("", system_message(errno));
    const Listing listing = open_listing(folder);
    if (!listing) return failure.fail("", system_message(errno));
    std::vector<FileId> inside{{st.st_dev, st.st_ino}};
    return walk_folder(listing, "", inside, left_out, members, failure);
}

// The pack's bytes, gathered into large writes.
class PackOut {
public:
    explicit PackOut(int fd) : fd_(fd) { buffer_.reserve(kPackPiece); }
    void u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void u64(std::uint64_t value) {
        const auto bytes = le64(value);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        buffer_.insert(buffer_.end(), p, p + n);
    }
    bool flush_if_full() { return buffer_.size() < kPackPiece || flush(); }
    bool flush() {
        const bool ok = write_fully(fd_, buffer_);
        written_ += buffer_.size();
        buffer_.clear();
        return ok;
    }
    // Where the next byte goes, from the start of the pack.
    std::uint64_t offset() const { return written_ + buffer_.size(); }
    // Puts `value` in place of the u64 written at `at`.
    bool rewrite_u64(std::uint64_t at, std::uint64_t value) {
        if (!flush()) return false;
        const auto bytes = le64(value);
        return ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
    }

private:
    static std::array<std::uint8_t, 8> le64(std::uint64_t value) {
        std::array<std::uint8_t, 8> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        return bytes;
    }

    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t written_ = 0;
};

// Copies a member into the pack to its end, and tells in `copied` how much
// that was; the reason on failure. One that ends before the `size` its
// record promises shrank while it was read. One that holds more (a file the
// system lists with a size of 0, as those under /proc are, or one that
// grew) is copied whole, so that nothing of it is lost without a word.
bool copy_member(int in, std::uint64_t size, PackOut& out, std::vector<std::uint8_t>& piece, std::uint64_t& copied,
                 std::string& reason) {
    for (copied = 0;;) {
        ssize_t got;
        do {
            got = ::read(in, piece.data(), piece.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            reason = system_message(errno);
            return false;
        }
        if (got == 0) break;
        out.bytes(piece.data(), static_cast<std::size_t>(got));
        if (!out.flush_if_full()) {
            reason.clear();  // the pack failed, not the member
            return false;
        }
        copied += static_cast<std::uint64_t>(got);
    }
    if (copied >= size) return true;
    reason = "it shrank while it was read";
    return false;
}

bool working_pack_failed(const fs::path& pack, PackFailure& failure) {
    return failure.fail("", "cannot write the working pack '" + pack.string() + "': " + system_message(errno));
}

bool write_members(int folder, const std::vector<PackMember>& members, int pack_fd, const fs::path& pack,
                   PackFailure& failure) {
    const auto pack_failed = [&] { return working_pack_failed(pack, failure); };
    if (members.size() > std::numeric_limits<std::uint32_t>::max()) return failure.fail("", "too many members");
    PackOut out(pack_fd);
    out.bytes(kPackMagic, sizeof kPackMagic);
    out.u32(kPackVersion);
    out.u32(static_cast<std::uint32_t>(members.size()));

    std::vector<std::uint8_t> piece(kPackPiece);
    for (const PackMember& member : members) {
        if (member.rel.size() > std::numeric_limits<std::uint32_t>::max()) return failure.fail(member.rel, "name too long");
        out.u32(member.folder ? kFolderKind : kFileKind);
        out.u32(static_cast<std::uint32_t>(member.rel.size()));
        out.bytes(member.rel.data(), member.rel.size());
        if (!member.folder) {
            // Reached again from the folder the walk listed, under the same
            // rule for links, and opened without waiting: a member that
            // turned into a FIFO since the walk must not stall the pack.
            const Fd in = open_path(member.rel, Links::Shared, O_RDONLY | O_NONBLOCK, folder);
            struct stat st {};
            if (!in.valid() || ::fstat(in.get(), &st) != 0) return failure.fail(member.rel, system_message(errno));
            if (!S_ISREG(st.st_mode)) return failure.fail(member.rel, "not a file or folder");
            const std::uint64_t size_at = out.offset();
            const auto size = static_cast<std::uint64_t>(st.st_size);
            out.u64(size);
            std::uint64_t copied = 0;
            std::string reason;
            if (!copy_member(in.get(), size, out, piece, copied, reason))
                return reason.empty() ? pack_failed() : failure.fail(member.rel, reason);
            if (copied != size && !out.rewrite_u64(size_at, copied)) return pack_failed();
        }
        if (!out.flush_if_full()) return pack_failed();
    }
    return out.flush() || pack_failed();
}

bool log_pack_failure(const PackFailure& failure) {
    zr::log(zr::Error, "[ERR] cannot pack '" + failure.where + "': " + failure.reason);
    return false;
}

}  // namespace

std::optional<FileId> file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

Fd open_folder_to_pack(const fs::path& folder) {
    Fd held = open_path(folder.string(), Links::Shared, O_PATH | O_DIRECTORY);
    if (!held.valid()) log_pack_failure({folder, folder.string(), system_message(errno)});
    return held;
}

bool list_pack_members(int folder, const fs::path& shown, std::vector<PackMember>& members,
                       std::span<const FileId> left_out) {
    PackFailure failure{shown, {}, {}};
    return list_members(folder, left_out, members, failure) || log_pack_failure(failure);
}

bool write_pack(int folder, const fs::path& shown, const std::vector<PackMember>& members, int pack_fd,
                const fs::path& pack) {
    PackFailure failure{shown, {}, {}};
    return write_members(folder, members, pack_fd, pack, failure) || log_pack_failure(failure);
}

bool write_folder_pack(const fs::path& folder, const fs::path& pack) {
    const Fd held = open_folder_to_pack(folder);
    std::vector<PackMember> members;
    if (!held.valid() || !list_pack_members(held.get(), folder, members)) return false;
    const Fd file(::open(pack.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    PackFailure failure{folder, {}, {}};
    if (!file.valid()) return working_pack_failed(pack, failure) || log_pack_failure(failure);
    return write_pack(held.get(), folder, members, file.get(), pack);
}
