#include "folder_pack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine.h"
#include "file_io.h"
#include "log.h"
#include "work_files.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPackMagic[4] = {'Z', 'R', 'P', '1'};
constexpr std::uint32_t kPackVersion = 1;
constexpr std::uint32_t kFolderKind = 1;
constexpr std::uint32_t kFileKind = 0;
constexpr std::size_t kPiece = 1024 * 1024;

struct Member {
    fs::path path;    // as the walk reached it
    std::string rel;  // the member's own name below the packed folder, '/' between parts
};

void put_u32(std::ostream& out, std::uint32_t value) {
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xffu);
    out.write(bytes, sizeof bytes);
}

void put_u64(std::ostream& out, std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xffu);
    out.write(bytes, sizeof bytes);
}

bool read_u64(std::istream& in, std::uint64_t& value) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    if (!read_u32(in, low) || !read_u32(in, high)) return false;
    value = (static_cast<std::uint64_t>(high) << 32) | low;
    return true;
}

// Pre-order, in listing order; links to folders are recorded but not entered.
// A member is named by the path the walk took to it, never by where a link
// leads, so a link keeps its own name and no name can climb out of the folder.
bool list_members(const fs::path& folder, std::vector<Member>& members) {
    std::error_code ec;
    std::vector<std::string> names;
    fs::recursive_directory_iterator it(folder, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        names.resize(static_cast<std::size_t>(it.depth()));
        names.push_back(it->path().filename().string());
        std::string rel;
        for (const std::string& name : names) {
            if (!rel.empty()) rel += '/';
            rel += name;
        }
        members.push_back({it->path(), std::move(rel)});
    }
    return !ec;
}

bool write_members(const std::vector<Member>& members, const fs::path& pack) {
    if (members.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    std::ofstream out(pack, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return false;
    out.write(kPackMagic, sizeof kPackMagic);
    put_u32(out, kPackVersion);
    put_u32(out, static_cast<std::uint32_t>(members.size()));

    std::vector<char> buffer(kPiece);
    for (const Member& member : members) {
        if (member.rel.size() > std::numeric_limits<std::uint32_t>::max()) return false;
        std::error_code ec;
        const bool is_folder = fs::is_directory(member.path, ec);
        put_u32(out, is_folder ? kFolderKind : kFileKind);
        put_u32(out, static_cast<std::uint32_t>(member.rel.size()));
        out.write(member.rel.data(), static_cast<std::streamsize>(member.rel.size()));
        if (!is_folder) {
            // Links are followed for the size and the bytes; a dangling link,
            // a pipe or a device has no size and fails the pack here.
            const std::uintmax_t size = fs::file_size(member.path, ec);
            if (ec) return false;
            put_u64(out, size);
            std::ifstream in(member.path, std::ios::binary);
            if (!in.is_open()) return false;
            for (std::uintmax_t left = size; left > 0;) {
                const auto piece = static_cast<std::streamsize>(std::min<std::uintmax_t>(left, kPiece));
                // A member that shrank since its size was taken can't fill its record.
                if (!in.read(buffer.data(), piece)) return false;
                out.write(buffer.data(), piece);
                left -= static_cast<std::uintmax_t>(piece);
            }
        }
        if (!out) return false;
    }
    out.close();
    return !out.fail();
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
    if (!list_members(input, members)) return fail_pack();
    const fs::path pack = make_temp_path("brsl_pack");
    if (pack.empty()) return fail_pack();
    // The pack holds the folder unencrypted: it goes on every path out.
    const WorkFileGuard guard(pack);
    if (!write_members(members, pack)) return fail_pack();
    return encrypt_file(pack.string(), output, keys);
}

bool starts_with_pack_magic(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[sizeof kPackMagic];
    return in.read(magic, sizeof magic) && std::memcmp(magic, kPackMagic, sizeof magic) == 0;
}

// Whether a name from a pack stays inside the folder it is restored into.
bool is_safe_member_name(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    for (const fs::path& part : fs::path(name))
        if (part == "..") return false;
    return true;
}

// The folders below the output that this restore has made or found to be
// real folders: a pack of thousands of members would otherwise ask the file
// system about every parent of every member again.
using KnownFolders = std::unordered_set<std::string>;

// True when a part of `rel` below `output` already exists as a link: writing
// through it could land outside the output folder.
bool reaches_through_link(const fs::path& output, const fs::path& rel, KnownFolders& known) {
    fs::path at = output;
    for (const fs::path& part : rel) {
        if (part.empty() || part == ".") continue;
        at /= part;
        if (known.contains(at.native())) continue;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (fs::is_symlink(status)) return true;
        if (!fs::exists(status)) return false;
        if (fs::is_directory(status)) known.insert(at.native());
    }
    return false;
}

bool make_folder(const fs::path& folder, KnownFolders& known) {
    if (known.contains(folder.native())) return true;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) return false;
    known.insert(folder.native());
    return true;
}

mode_t default_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The restored plaintext stays owner-only until it is in its place (the copy
// across file systems takes the working file's mode along), and only there
// gets the mode any new file of the user's would get.
bool move_into_place(const fs::path& work, const std::string& output) {
    const fs::path target(output);
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    ec.clear();
    fs::rename(work, target, ec);
    if (ec) {
        ec.clear();
        if (!fs::copy_file(work, target, fs::copy_options::overwrite_existing, ec) || ec) return false;
    }
    // A restored file that stays owner-only is no harm.
    ::chmod(target.c_str(), default_file_mode());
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
        if (Fd(create_exclusive(path.string(), 0600)).valid()) return path;
        if (errno != EEXIST) return {};
    }
    return {};
}

bool write_folder_pack(const fs::path& folder, const fs::path& pack) {
    std::vector<Member> members;
    return list_members(folder, members) && write_members(members, pack);
}

bool unpack_folder_pack(const fs::path& pack, const fs::path& output) {
    std::ifstream in(pack, std::ios::binary);
    std::error_code ec;
    std::uint64_t left = fs::file_size(pack, ec);
    if (!in.is_open() || ec) return false;

    char magic[sizeof kPackMagic];
    std::uint32_t version = 0;
    std::uint32_t count = 0;
    if (!in.read(magic, sizeof magic) || std::memcmp(magic, kPackMagic, sizeof magic) != 0) return false;
    if (!read_u32(in, version) || version != kPackVersion || !read_u32(in, count)) return false;
    left -= 12;

    if (fs::exists(fs::symlink_status(output, ec)) && !fs::is_directory(output, ec)) return false;
    KnownFolders known;
    if (!make_folder(output, known)) return false;

    std::vector<char> buffer(kPiece);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t kind = 0;
        std::uint32_t path_len = 0;
        if (!read_u32(in, kind) || !read_u32(in, path_len)) return false;
        left -= 8;
        // Counts come from the pack: check them against what is there before
        // reserving anything.
        if (path_len > left) return false;
        std::string name(path_len, '\0');
        if (!in.read(name.data(), path_len)) return false;
        left -= path_len;
        if (!is_safe_member_name(name)) return false;
        const fs::path rel(name);
        if (reaches_through_link(output, rel, known)) return false;
        const fs::path destination = output / rel;

        if (kind == kFolderKind) {
            if (!make_folder(destination, known)) return false;
            continue;
        }
        std::uint64_t size = 0;
        if (!read_u64(in, size)) return false;
        left -= 8;
        if (size > left) return false;
        if (destination.has_parent_path() && !make_folder(destination.parent_path(), known)) return false;
        std::ofstream out(destination, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) return false;
        for (std::uint64_t rest = size; rest > 0;) {
            const auto piece = static_cast<std::streamsize>(std::min<std::uint64_t>(rest, kPiece));
            if (!in.read(buffer.data(), piece)) return false;
            if (!out.write(buffer.data(), piece)) return false;
            rest -= static_cast<std::uint64_t>(piece);
        }
        left -= size;
        out.close();
        if (out.fail()) return false;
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
        if (starts_with_pack_magic(work)) return unpack_folder_pack(work, output);
        return move_into_place(work, output);
    } catch (const std::bad_alloc&) {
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
