#include "compress_encrypt/folder_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "shared/file_io.h"
#include "shared/log.h"
#include "shared/path_walk.h"
#include "shared/signal_cleanup.h"

namespace fs = std::filesystem;

namespace {

// A pack, field by field; every count is checked against the bytes left
// before anything is reserved for it.
class PackReader {
public:
    struct Record {
        std::uint32_t kind = 0;
        std::string name;
        std::uint64_t size = 0;  // files only
    };

    // Reads from the pack's first byte through a descriptor of its own, so
    // the caller's stays open, and the file is never looked up by name again.
    bool open(int pack_fd) {
        struct stat st {};
        Fd own = descriptor_from_start(pack_fd);
        if (!own.valid() || ::fstat(pack_fd, &st) != 0) return false;
        buffer_.emplace(own.release(), std::ios::in);  // closes it when it goes
        in_.rdbuf(&*buffer_);
        left_ = static_cast<std::uint64_t>(st.st_size);
        if (left_ < kPackHeaderBytes) return false;
        char magic[sizeof kPackMagic];
        std::uint32_t version = 0;
        if (!in_.read(magic, sizeof magic) || std::memcmp(magic, kPackMagic, sizeof magic) != 0) return false;
        if (!read_u32(in_, version) || version != kPackVersion || !read_u32(in_, count_)) return false;
        left_ -= kPackHeaderBytes;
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
    std::optional<__gnu_cxx::stdio_filebuf<char>> buffer_;
    std::istream in_{nullptr};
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

// The output folder and the folders below it that the restore is working in,
// each held open: every member is made relative to its folder's handle, so a
// link planted or swapped in under the output can't redirect a later member
// outside it, because no path is ever resolved twice.
class OutputTree {
public:
    OutputTree(std::string output, const KeptAsIs& kept)
        : output_(std::move(output)), kept_(kept) {}

    // Refuses an output that is a link (the restore would write wherever it
    // leads) or no folder; makes it, with its parents, when it is missing.
    // The folders above it are reached under the rule for links.
    bool open() {
        const std::optional<Place> place = make_place(output_, Links::Shared, 0777);
        if (!place) return fail("", system_message(errno));
        const int parent = place->folder.get();
        const char* name = place->name.c_str();
        struct stat st {};
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return fail("", "it is a link; give the folder it leads to instead");
            if (!S_ISDIR(st.st_mode)) return fail("", "something that is no folder is in its place");
        } else if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) {
            return fail("", system_message(errno));
        }
        root_ = Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return root_.valid() || fail("", system_message(errno));
    }

    bool make_folder(const std::vector<std::string>& parts) { return enter(parts, parts.size()); }

    // Writes the member's `size` bytes from the pack, or passes over them.
    bool write_file(const std::vector<std::string>& parts, PackReader& pack, std::uint64_t size,
                    std::vector<char>& piece) {
        if (!enter(parts, parts.size() - 1)) return false;
        const int dir = held_.empty() ? root_.get() : held_.back().fd.get();
        const std::string& name = parts.back();

        // Whatever stands at the name (a file, a hard link to one elsewhere, a
        // FIFO, a link) is replaced by the rename below, never written into,
        // but for the container being restored.
        struct stat old {};
        const bool replacing = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
        if (replacing && S_ISDIR(old.st_mode)) return fail(joined(parts), "a folder is in its place");
        if (replacing && kept_.container == FileId{old.st_dev, old.st_ino}) {
            leave_out(joined(parts), "it is the container being restored");
            return pack.skip_data(size);
        }
        if (replacing && is_keys_folder(dir)) {
            leave_out(joined(parts), "it is in the keys folder of the container being restored");
            return pack.skip_data(size);
        }
        const mode_t mode = mode_in_place_of(replacing ? &old : nullptr, 0666);

        // Owner-only until it is whole: what a kill leaves of it is nobody else's to read.
        std::string temp;
        Fd file(create_listed_file_named(dir, [](int) { return staged_file_name(); }, temp, O_NOFOLLOW));
        if (!file.valid()) return fail(joined(parts), system_message(errno));

        bool ok = true;
        for (std::uint64_t left = size; ok && left > 0;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPackPiece));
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
        ok = ok && ::fchmod(file.get(), mode) == 0;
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

    bool is_keys_folder(int folder) const {
        struct stat st {};
        return ::fstat(folder, &st) == 0 && kept_.is_keys_folder({st.st_dev, st.st_ino});
    }

    // A member left out: the file that stays is named, with the reason.
    void leave_out(const std::string& rel, const std::string& reason) const {
        zr::log(zr::Info, "left '" + (fs::path(output_) / rel).string() + "' as it is: " + reason);
    }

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

    // A link standing in a folder's place gives way to the folder, as one in
    // a file's place gives way to the file: it is removed, never followed.
    static Fd open_or_make_folder(int parent, const std::string& name) {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Fd folder(::openat(parent, name.c_str(), kFlags));
        struct stat st {};
        if (!folder.valid() && (errno == ELOOP || errno == ENOTDIR) &&
            ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            ::unlinkat(parent, name.c_str(), 0) == 0)
            errno = ENOENT;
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

    std::string output_;  // as given, for the lines
    const KeptAsIs& kept_;
    Fd root_;
    std::vector<Held> held_;
};

}  // namespace

bool read_u32(std::istream& in, std::uint32_t& value) {
    unsigned char bytes[4];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return false;
    value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return true;
}

bool holds_folder_pack(int file) {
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

bool unpack_folder_pack(int pack_fd, const fs::path& output, const KeptAsIs& kept) {
    // Checked whole before anything is made: a stream that is no pack from
    // end to end is some file's content and is restored as that file.
    if (!holds_folder_pack(pack_fd)) return false;
    PackReader pack;
    if (!pack.open(pack_fd)) return false;
    OutputTree tree(output.string(), kept);
    if (!tree.open()) return false;

    std::vector<char> piece(kPackPiece);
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
