#include "work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

std::string clock_hex() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(ns));
    return text;
}

int create_exclusive(const std::string& path, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool write_fully(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

bool close_checked(int fd) {
    return ::close(fd) == 0;
}

}  // namespace

bool write_file_checked(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode,
                        bool force_mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    // An older file of this name keeps its own mode through O_CREAT; a secret
    // key must not inherit a readable one.
    bool ok = !force_mode || ::fchmod(fd, mode) == 0;
    ok = ok && write_fully(fd, bytes);
    return close_checked(fd) && ok;
}

bool replace_file_atomically(const std::string& target, std::initializer_list<std::span<const std::uint8_t>> pieces) {
    std::string part;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        part = target + "." + clock_hex() + ".part";
        fd = create_exclusive(part, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = true;
    for (const auto& piece : pieces) ok = ok && write_fully(fd, piece);
    // The rename must not publish a file whose bytes are still in flight.
    ok = ok && ::fsync(fd) == 0;
    ok = close_checked(fd) && ok;
    ok = ok && std::rename(part.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(part.c_str());
    return ok;
}

bool same_place(const fs::path& a, const fs::path& b) {
    std::error_code ec_a, ec_b;
    const fs::path full_a = fs::weakly_canonical(fs::absolute(a, ec_a), ec_a);
    const fs::path full_b = fs::weakly_canonical(fs::absolute(b, ec_b), ec_b);
    if (!ec_a && !ec_b) return full_a == full_b;
    return fs::absolute(a, ec_a).lexically_normal() == fs::absolute(b, ec_b).lexically_normal();
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}
