#include "compress_encrypt/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "shared/file_io.h"
#include "shared/log.h"
#include "shared/signal_cleanup.h"

namespace fs = std::filesystem;

namespace {

// The system's temporary folder, as the C++ library finds it, but taken as
// it is: whether it is there and can be written shows when the working file
// is made, with the system's own reason.
fs::path temp_folder() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
    return "/tmp";
}

// A folder that another user owns (neither the user running nor root), or
// that its group or all users may write without the sticky bit, lets them
// rename or replace the files of others in it: a working file there could
// be swapped for one of theirs before it is read back or moved into place.
// False, after the line that names the folder and says why.
bool others_cannot_replace_files_in(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;  // creating in it says why
    const std::string why = why_others_could(st, "rename or replace the files in it");
    if (!why.empty()) log_cannot("create a working file in", dir.string(), why);
    return why.empty();
}

}  // namespace

std::string why_others_could(const struct stat& folder, const std::string& harm) {
    if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return "it belongs to another user, who could " + harm;
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0)
        return "other users may write to it and it has no sticky bit, so they could " + harm;
    return "";
}

std::string clock_hex() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(ns));
    return text;
}

void remove_quietly(const fs::path& path) { remove_listed_file(AT_FDCWD, path.string()); }

void log_cannot(const std::string& action, const std::string& path, int error) {
    log_cannot(action, path, system_message(error));
}

void log_cannot(const std::string& action, const std::string& path, const std::string& reason) {
    zr::log(zr::Error, "[ERR] cannot " + action + " '" + path + "': " + reason);
}

Fd create_temp_file(const std::string& prefix, fs::path& path) {
    const fs::path dir = temp_folder();
    if (!others_cannot_replace_files_in(dir)) return Fd();
    std::string made;
    Fd file(create_listed_file_named(
        AT_FDCWD, [&](int) { return (dir / (prefix + "_" + unguessable_hex() + ".bin")).string(); }, made));
    if (file.valid()) path = made;
    else log_cannot("create a working file in", dir.string(), errno);
    return file;
}
