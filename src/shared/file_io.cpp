#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

bool Fd::close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) == 0;
}

int create_exclusive(const std::string& path, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool write_fully(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_fully(int fd, std::span<std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::read(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // an error, or the file shrank under us
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

// Moves the finished file to `target` without replacing anything there.
bool move_without_replacing(const std::string& from, const std::string& target) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the flag still give exclusive hard links.
    const bool linked = ::link(from.c_str(), target.c_str()) == 0;
    ::unlink(from.c_str());
    return linked;
}

}  // namespace

StagedFile::~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool StagedFile::write(const std::string& target, std::initializer_list<std::span<const std::uint8_t>> pieces,
                       mode_t mode, bool keep_existing_mode) {
    static std::atomic<unsigned> counter{0};
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    target_ = target;
    const fs::path path(target);
    Fd file;
    for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
        std::string name = ".";
        name += path.filename().string();
        name.append(".").append(std::to_string(::getpid()));
        name.append(".").append(std::to_string(counter++)).append(".tmp");
        const std::string candidate = (path.parent_path() / name).string();
        file = Fd(create_exclusive(candidate, mode));
        if (file.valid()) temp_ = candidate;
        else if (errno != EEXIST) return false;
    }
    if (!file.valid()) return false;

    bool ok = true;
    struct stat old {};
    if (keep_existing_mode && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        ok = ::fchmod(file.get(), old.st_mode & 0777) == 0;  // never carry set-id bits over
    for (const auto& piece : pieces) ok = ok && write_fully(file.get(), piece);
    // The rename must not publish a file whose bytes are still in flight.
    ok = ok && ::fsync(file.get()) == 0;
    ok = file.close() && ok;
    if (!ok) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    return ok;
}

bool StagedFile::commit(bool replace) {
    if (temp_.empty()) return false;
    const bool ok = replace ? std::rename(temp_.c_str(), target_.c_str()) == 0 : move_without_replacing(temp_, target_);
    if (!ok) ::unlink(temp_.c_str());
    temp_.clear();
    return ok;
}

bool write_file_atomically(const std::string& target, std::initializer_list<std::span<const std::uint8_t>> pieces,
                           mode_t mode, bool keep_existing_mode, bool replace) {
    StagedFile file;
    return file.write(target, pieces, mode, keep_existing_mode) && file.commit(replace);
}
