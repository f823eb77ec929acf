#include "compress_encrypt/work_files.h"

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "shared/signal_cleanup.h"

namespace fs = std::filesystem;

std::string clock_hex() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(ns));
    return text;
}

bool same_place(const fs::path& a, const fs::path& b) {
    std::error_code ec_a, ec_b;
    const fs::path full_a = fs::weakly_canonical(fs::absolute(a, ec_a), ec_a);
    const fs::path full_b = fs::weakly_canonical(fs::absolute(b, ec_b), ec_b);
    if (!ec_a && !ec_b) return full_a == full_b;
    return fs::absolute(a, ec_a).lexically_normal() == fs::absolute(b, ec_b).lexically_normal();
}

void remove_quietly(const fs::path& path) { remove_listed_file(AT_FDCWD, path.string()); }
