/*
 * Reads whole files only through descriptors that are regular files, and writes a whole file
 * through StagedFile. StagedFile creates a temporary name beside the target in a folder it holds
 * open, writes and syncs the file, then gives it its mode and renames it into place. commit()
 * succeeds only after open(), the writes and finish() have all succeeded, and any failure on the
 * way discards the temporary file.
 */
#include "shared/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "shared/path_walk.h"
#include "shared/signal_cleanup.h"

// An invalid or unstattable descriptor comes back as an empty Fd with errno untouched, so the
// open's or fstat's own reason stands.
Fd regular_file_only(Fd file, struct stat& info) {
    if (!file.valid() || ::fstat(file.get(), &info) != 0) return Fd();
    if (S_ISREG(info.st_mode)) return file;
    // No call failed, so errno is set here, once the file is closed: a stale
    // one would be a false reason.
    file.close();
    errno = S_ISDIR(info.st_mode) ? EISDIR : ENOTSUP;
    return Fd();
}

Fd open_regular_file(const std::string& path, std::size_t& size) {
    struct stat info {};
    Fd file = regular_file_only(open_path(path, Links::Shared, O_RDONLY | O_NONBLOCK), info);
    // info starts zeroed, so a refused or unopenable path reports size 0 beside the invalid
    // descriptor.
    size = static_cast<std::size_t>(info.st_size);
    return file;
}

Listing open_listing(int folder) {
    // Reopening "." gives fdopendir a descriptor the DIR then owns; release() comes only after
    // fdopendir succeeds, else the Fd closes it.
    Fd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = own.valid() ? ::fdopendir(own.get()) : nullptr;
    if (listing != nullptr) own.release();
    return Listing(listing);
}

std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path, struct stat* read) {
    struct stat info {};
    const Fd file = regular_file_only(open_path(path, Links::Shared, O_RDONLY | O_NONBLOCK), info);
    if (!file.valid()) return std::nullopt;
    if (read != nullptr) *read = info;
    // Sized from the fstat of the open file: if the file shrinks before the read, read_fully fails
    // with ENODATA, and if it grows, only this many bytes are read.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    if (!read_fully(file.get(), bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::vector<std::uint8_t>> read_open_file(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    if (!read_fully(fd, bytes)) return std::nullopt;
    return bytes;
}

Fd descriptor_from_start(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return Fd();
    // The duplicate shares the offset just rewound; F_DUPFD_CLOEXEC keeps it out of child
    // programs.
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

std::optional<std::vector<std::uint8_t>> read_until_end(const std::string& path) {
    const Fd file = open_path(path, Links::Shared, O_RDONLY);
    if (!file.valid()) return std::nullopt;
    struct stat info {};
    std::size_t hint = 0;
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode)) hint = static_cast<std::size_t>(info.st_size);
    // One byte more than the size, so that the end shows as a read of nothing
    // without the buffer growing.
    std::vector<std::uint8_t> bytes(std::max<std::size_t>(hint + 1, 64 * 1024));
    std::size_t used = 0;
    for (;;) {
        // A 100-byte file gets 65536 bytes, reads 100, then reads 0 and ends at 100 without
        // growing; a pipe sending 70000 bytes fills 65536 and grows to 131072.
        if (used == bytes.size()) bytes.resize(2 * bytes.size());
        const ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

mode_t less_umask(mode_t mode) {
    // The umask can be read only by setting it, so it is set to 0 and put straight back; with a
    // mask of 022, 0666 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~mask;
}

mode_t default_file_mode() { return less_umask(0666); }

mode_t mode_in_place_of(const struct stat* old, mode_t fresh) {
    // 0777 drops set-id and sticky bits, so the user's own 04755 file lends 0755; a link, a folder
    // or another owner's file gives fresh less the umask.
    if (old != nullptr && S_ISREG(old->st_mode) && old->st_uid == ::geteuid()) return old->st_mode & 0777;
    return less_umask(fresh);
}

std::string system_message(int error) {
    if (error == kLinkRefused && !last_link_refusal().empty()) return last_link_refusal();
    return std::generic_category().message(error);
}

bool write_fully(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 also ends with false, so the loop never spins.
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_fully(int fd, std::span<std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENODATA;  // the file shrank under us
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// Moves the finished file to `target` without replacing anything there.
bool move_without_replacing(int folder, const std::string& from, const std::string& target) {
    if (::renameat2(folder, from.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EEXIST means the target is taken; only EINVAL or ENOSYS, an unsupported flag, lead to the
    // fallback.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag still give exclusive hard links.
    const bool linked = ::linkat(folder, from.c_str(), folder, target.c_str(), 0) == 0;
    // The temporary name is unlinked whether or not the link was made, and errno keeps the link's
    // reason.
    const int error = errno;
    ::unlinkat(folder, from.c_str(), 0);
    errno = error;
    return linked;
}

}  // namespace

StagedFile::~StagedFile() { discard(); }

// Keeps errno as the failure left it, for the caller's line.
void StagedFile::discard() {
    const int saved_errno = errno;
    file_ = Fd();
    finished_ = false;
    // Resetting file_ closes the file before its name is removed; an empty temp_ means there is
    // nothing left to remove.
    if (!temp_.empty()) remove_listed_file(folder_.get(), temp_);
    temp_.clear();
    errno = saved_errno;
}

bool StagedFile::open(const std::string& target, mode_t mode, bool keep_existing_mode) {
    discard();
    const std::optional<Place> place = place_of(target, Links::Shared);
    // The other open() duplicates place->folder, so the Place may close at once.
    return place && open(place->folder.get(), place->name, mode, keep_existing_mode);
}

bool StagedFile::open(int folder, const std::string& name, mode_t mode, bool keep_existing_mode) {
    discard();
    folder_ = Fd(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!folder_.valid()) return false;
    target_ = name;
    file_ = Fd(create_listed_file_named(folder_.get(), [](int) { return staged_file_name(); }, temp_));
    if (!file_.valid()) {
        // No name was made, so discard() must not remove one.
        temp_.clear();
        return false;
    }
    struct stat old {};
    const bool replacing =
        keep_existing_mode && ::fstatat(folder_.get(), target_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    mode_ = mode_in_place_of(replacing ? &old : nullptr, mode);
    return true;
}

bool StagedFile::finish() {
    // commit() checks finished_, so it fails until this sync succeeds after the last write.
    finished_ = file_.valid() && ::fsync(file_.get()) == 0;
    if (!finished_) discard();
    return finished_;
}

bool StagedFile::write(const std::string& target, std::span<const std::span<const std::uint8_t>> pieces, mode_t mode,
                       bool keep_existing_mode) {
    return open(target, mode, keep_existing_mode) && write_pieces(pieces);
}

bool StagedFile::write(int folder, const std::string& name, std::initializer_list<std::span<const std::uint8_t>> pieces,
                       mode_t mode, bool keep_existing_mode) {
    return open(folder, name, mode, keep_existing_mode) && write_pieces(std::span(pieces.begin(), pieces.size()));
}

bool StagedFile::write_pieces(std::span<const std::span<const std::uint8_t>> pieces) {
    for (const auto& piece : pieces) {
        if (!write_fully(file_.get(), piece)) {
            discard();
            return false;
        }
    }
    return finish();
}

bool StagedFile::commit(bool replace) {
    if (!finished_) return false;
    // Owner-only until this moment: what a kill leaves of a staged file is
    // nobody else's to read.
    const int folder = folder_.get();
    // The mode is set on the open descriptor, then close() is checked because it can report a
    // failed write; only after that is the name moved.
    bool ok = ::fchmod(file_.get(), mode_) == 0 && file_.close();
    ok = ok && (replace ? ::renameat(folder, temp_.c_str(), folder, target_.c_str()) == 0
                        : move_without_replacing(folder, temp_, target_));
    if (ok) {
        // The temporary name is now the target's, so it is only unlisted, not removed; clearing
        // finished_ makes a second commit() return false.
        unlist_file(folder, temp_);
        temp_.clear();
        finished_ = false;
    } else {
        discard();
    }
    return ok;
}

bool write_file_atomically(const std::string& target, std::span<const std::span<const std::uint8_t>> pieces,
                           mode_t mode, bool keep_existing_mode, bool replace) {
    StagedFile file;
    // When commit() is not reached, the destructor of the local StagedFile removes the temporary
    // file.
    return file.write(target, pieces, mode, keep_existing_mode) && file.commit(replace);
}
