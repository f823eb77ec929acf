#pragma once
// What the fuzz targets and the seed generator share: a failed check that
// stops the run loudly, quiet program logs, scratch folders, bytes with no
// readable memory after them, a look at a folder tree that follows no link,
// a reading of a folder pack of our own, the fixed Kyber-1024 key pair, and
// the SDK's one-call decoder.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Alloc.h>
#include <LzmaDec.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

#include "oqs/kyber.h"
#include "oqs/oqs.h"
#include "shared/aes_gcm.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

// A broken property: named on standard error, then an abort, which libFuzzer
// reports with the stack and keeps the input that did it. The note, when
// there is one, says what about the input the property turned on.
[[noreturn]] inline void failed(const char* what, const char* file, int line, const std::string& note = {}) {
    std::fprintf(stderr, "\n*** fuzz check failed: %s (%s:%d)%s%s\n", what, file, line, note.empty() ? "" : ": ",
                 note.c_str());
    std::fflush(stderr);
    std::abort();
}
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) ::fuzz::failed(#condition, __FILE__, __LINE__); \
    } while (0)
// The note is only worked out when the check fails.
#define FUZZ_CHECK_NOTE(condition, note) \
    do {                                 \
        if (!(condition)) ::fuzz::failed(#condition, __FILE__, __LINE__, (note)); \
    } while (0)

// The programs log every step; at thousands of runs a second that would be
// all the fuzzer does. Sanitizer and libFuzzer reports bypass these streams.
inline void silence_program_output() {
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    static NullBuffer null;
    std::cout.rdbuf(&null);
    std::cerr.rdbuf(&null);
}

// Every folder a run makes lies below one per-process folder in the system's
// temporary folder, removed when the process ends normally. A crash leaves it
// for a look.
inline std::filesystem::path make_process_folder(const std::string& name) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string pattern = (base / (name + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    static std::filesystem::path made;
    made = pattern;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return made;
}

// A deep tree needs a descriptor per level, in the restore and in the look
// at it below; the soft limit goes as high as it may.
inline rlim_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// A copy of some bytes that ends where readable memory ends: the page after
// it is mapped without access. AddressSanitizer only sees reads made by code
// built with it; Botan comes prebuilt and reads a whole Kyber ciphertext
// wherever it is pointed, so a length taken on trust reads past the input
// unseen. Here any read past the end faults, whoever makes it.
class GuardedBytes {
public:
    explicit GuardedBytes(std::span<const std::uint8_t> bytes) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t data_pages = (bytes.size() + page - 1) / page;
        length_ = (data_pages + 1) * page;
        void* map = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) std::abort();
        map_ = static_cast<std::uint8_t*>(map);
        if (::mprotect(map_ + data_pages * page, page, PROT_NONE) != 0) std::abort();
        std::uint8_t* const start = map_ + data_pages * page - bytes.size();
        if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
        ::mprotect(map_, data_pages * page, PROT_READ);
        view_ = {start, bytes.size()};
    }
    ~GuardedBytes() { ::munmap(map_, length_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    std::span<const std::uint8_t> bytes() const { return view_; }

private:
    std::uint8_t* map_ = nullptr;
    std::size_t length_ = 0;
    std::span<const std::uint8_t> view_;
};

inline bool write_bytes(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

inline std::optional<Bytes> read_bytes_at(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes bytes;
    std::uint8_t piece[65536];
    ssize_t got;
    while ((got = ::read(fd, piece, sizeof piece)) > 0) bytes.insert(bytes.end(), piece, piece + got);
    ::close(fd);
    if (got < 0) return std::nullopt;
    return bytes;
}

inline std::optional<Bytes> read_bytes(const std::string& path) { return read_bytes_at(AT_FDCWD, path); }

// The names in a folder, without "." and "..".
inline std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

inline std::vector<std::string> names_at(int dir) {
    std::vector<std::string> names;
    const int copy = ::dup(dir);
    if (copy < 0) return names;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
        ::close(copy);
        return names;
    }
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

enum class Kind { Folder, File, Other };
struct Node {
    Kind kind;
    Bytes bytes;  // files only
    bool operator==(const Node&) const = default;
};
// Paths below the folder looked at, '/' between parts.
using Tree = std::map<std::string, Node>;

// Walks through folder handles, so neither a link nor a path longer than
// PATH_MAX gets in the way; a link or anything else is an Other entry.
inline void snapshot_at(int dir, const std::string& prefix, Tree& tree) {
    for (const std::string& name : names_at(dir)) {
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            tree[rel] = {Kind::Other, {}};
        } else if (S_ISDIR(st.st_mode)) {
            tree[rel] = {Kind::Folder, {}};
            const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            FUZZ_CHECK(sub >= 0);  // a folder made by the run must open again
            snapshot_at(sub, rel, tree);
            ::close(sub);
        } else if (S_ISREG(st.st_mode)) {
            std::optional<Bytes> bytes = read_bytes_at(dir, name);
            FUZZ_CHECK(bytes.has_value());
            tree[rel] = {Kind::File, std::move(*bytes)};
        } else {
            tree[rel] = {Kind::Other, {}};
        }
    }
}

inline Tree snapshot(const std::string& folder) {
    Tree tree;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return tree;
    snapshot_at(dir, "", tree);
    ::close(dir);
    return tree;
}

// Removes `name` below `dir` with all it holds, however deep.
inline void remove_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            for (const std::string& child : names_at(sub)) remove_at(sub, child);
            ::close(sub);
        }
        ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(dir, name.c_str(), 0);
    }
}

inline void remove_tree(const std::string& path) { remove_at(AT_FDCWD, path); }

// ---- A folder pack, read without the programs' reader ----

inline std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// What restoring a pack must give: whether the bytes are one whole pack with
// safe names, and if so the tree it describes, or that it cannot be restored
// (a member where another kind of member already stands).
struct PackModel {
    bool well_formed = false;
    std::string refusal;            // why the bytes are no pack, when they are not
    bool conflict = false;
    bool long_part = false;         // a name part beyond what a file system takes
    std::string obstacle;           // the first conflict or long part
    std::size_t deepest = 0;        // parts in the longest member name
    Tree tree;                      // valid unless conflict
    std::set<std::string> reachable;  // every member and every folder above one
};

// The most a name part may hold on the file systems a restore lands on.
inline constexpr std::size_t kNameMax = 255;

inline PackModel read_pack_model(std::span<const std::uint8_t> b) {
    PackModel model;
    const auto refuse = [&model](std::string why) {
        model.refusal = std::move(why);
        return model;
    };
    std::size_t at = 0;
    const auto take = [&](std::size_t n) {
        if (b.size() - at < n) return false;
        at += n;
        return true;
    };
    if (!take(12)) return refuse("shorter than the 12-byte header");
    if (std::memcmp(b.data(), "ZRP1", 4) != 0) return refuse("no ZRP1 magic");
    if (le32(&b[4]) != 1) return refuse("version " + std::to_string(le32(&b[4])) + ", not 1");
    const std::uint32_t count = le32(&b[8]);

    struct Member {
        bool folder;
        std::vector<std::string> parts;
        std::span<const std::uint8_t> data;
    };
    std::vector<Member> members;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string record = "record " + std::to_string(i) + " of " + std::to_string(count);
        const std::size_t head = at;
        if (!take(8)) return refuse(record + " is cut in its kind or name length");
        const bool folder = le32(&b[head]) == 1;
        const std::uint32_t path_len = le32(&b[head + 4]);
        const std::size_t name_at = at;
        if (!take(path_len))
            return refuse(record + " claims a name of " + std::to_string(path_len) + " bytes, " +
                          std::to_string(b.size() - at) + " left");
        const std::string name(reinterpret_cast<const char*>(&b[name_at]), path_len);
        Member m{folder, {}, {}};
        if (!folder) {
            const std::size_t size_at = at;
            if (!take(8)) return refuse(record + " is cut in its file size");
            const std::uint64_t size = std::uint64_t{le32(&b[size_at + 4])} << 32 | le32(&b[size_at]);
            const std::size_t data_at = at;
            if (size > b.size() - at)
                return refuse(record + " claims " + std::to_string(size) + " bytes of data, " +
                              std::to_string(b.size() - at) + " left");
            take(static_cast<std::size_t>(size));
            m.data = b.subspan(data_at, static_cast<std::size_t>(size));
        }
        // A safe name stays below the output: relative, no NUL, no "..".
        if (name.empty()) return refuse(record + " has an empty name");
        if (name[0] == '/') return refuse(record + " has an absolute name");
        if (name.find('\0') != std::string::npos) return refuse(record + " has a NUL in its name");
        std::size_t from = 0;
        for (;;) {
            const std::size_t slash = name.find('/', from);
            const std::string part = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
            if (part == "..") return refuse(record + " has a \"..\" part");
            if (!part.empty() && part != ".") m.parts.push_back(part);
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        if (!folder && m.parts.empty()) return refuse(record + " is a file whose name leaves no part");
        members.push_back(std::move(m));
    }
    if (at != b.size()) return refuse(std::to_string(b.size() - at) + " bytes after the last record");
    model.well_formed = true;

    const auto note_obstacle = [&model](std::string why) {
        if (model.obstacle.empty()) model.obstacle = std::move(why);
    };
    for (const Member& m : members) {
        model.deepest = std::max(model.deepest, m.parts.size());
        std::string path;
        for (std::size_t i = 0; i < m.parts.size(); ++i) {
            if (m.parts[i].size() > kNameMax) {
                model.long_part = true;
                note_obstacle("a name part of " + std::to_string(m.parts[i].size()) + " bytes");
            }
            path += (i == 0 ? "" : "/") + m.parts[i];
            model.reachable.insert(path);
            const bool last = i + 1 == m.parts.size();
            const auto found = model.tree.find(path);
            if (last && !m.folder) {
                if (found != model.tree.end() && found->second.kind == Kind::Folder) {
                    model.conflict = true;
                    note_obstacle("a file where the folder '" + path + "' stands");
                }
                model.tree[path] = {Kind::File, Bytes(m.data.begin(), m.data.end())};
            } else if (found == model.tree.end()) {
                model.tree[path] = {Kind::Folder, {}};
            } else if (found->second.kind != Kind::Folder) {
                model.conflict = true;
                note_obstacle("a folder needed where the file '" + path + "' stands");
            }
        }
    }
    return model;
}

// ---- The fixed key pair ----

// splitmix64 from a fixed start: the same bytes in every process.
inline std::uint64_t g_fixed_state = 0;
inline void fixed_random(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 8 == 0) g_fixed_state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = g_fixed_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        out[i] = static_cast<std::uint8_t>(z >> (8 * (i % 8)));
    }
}
// The next draws of the generator start over from its fixed start.
inline void restart_fixed_random() { g_fixed_state = 0x5EED5EED5EED5EEDull; }

// A key pair and one encapsulation for it, drawn from the fixed generator in
// the order a locking draws them: a key pair, then an encapsulation.
struct FixedKeys {
    Bytes public_key, secret_key, ciphertext, shared_secret;
};

inline const FixedKeys& fixed_keys() {
    static const FixedKeys keys = [] {
        FixedKeys k;
        OQS_KEM* kem = OQS_KEM_new(OQS_KEM_alg_kyber_1024);
        if (kem == nullptr) std::abort();
        k.public_key.resize(kem->length_public_key);
        k.secret_key.resize(kem->length_secret_key);
        k.ciphertext.resize(kem->length_ciphertext);
        k.shared_secret.resize(kem->length_shared_secret);
        restart_fixed_random();
        OQS_randombytes_custom_algorithm(fixed_random);
        const bool ok = OQS_KEM_keypair(kem, k.public_key.data(), k.secret_key.data()) == OQS_SUCCESS &&
                        OQS_KEM_encaps(kem, k.ciphertext.data(), k.shared_secret.data(), k.public_key.data()) ==
                            OQS_SUCCESS;
        OQS_randombytes_custom_algorithm(nullptr);
        OQS_KEM_free(kem);
        if (!ok) std::abort();
        return k;
    }();
    return keys;
}

// ---- The SDK's one-call decoder ----

// The announced dictionary: property bytes 1..4, little-endian.
inline std::uint32_t announced_dictionary(std::span<const std::uint8_t> stream) {
    return le32(&stream[1]);
}

struct OneCall {
    int code;
    Bytes out;
    bool filled;  // it ran out of room, not of stream: no answer to compare
};

// The whole stream at once, with the finish mode that demands the end marker,
// into at most `room` bytes. The stream holds at least the 5 property bytes.
inline OneCall one_call_decode(std::span<const std::uint8_t> stream, std::size_t room) {
    // Kept from run to run: mapping a fresh megabyte every time would cost
    // more than most decodes.
    static std::vector<Byte> buffer;
    if (buffer.size() < room) buffer.resize(room);
    Byte* const out = buffer.data();
    SizeT out_len = room;
    SizeT in_len = stream.size() - 5;
    ELzmaStatus status;
    const int code =
        LzmaDecode(out, &out_len, stream.data() + 5, &in_len, stream.data(), 5, LZMA_FINISH_END, &status, &g_Alloc);
    return {code, Bytes(out, out + out_len), out_len == room};
}

}  // namespace fuzz
