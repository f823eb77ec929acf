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
#include "shared/path_walk.h"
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

// The temporary folder, opened and checked for each working file, which is
// then made, read, moved and removed through that descriptor alone. A
// folder that another user owns (neither the user running nor root), or
// that its group or all users may write without the sticky bit, lets them
// rename or replace the files of others in it: a working file there could
// be swapped for one of theirs before it is read back or moved into place.
// Invalid, after the line that names the folder and says why, when it
// can't be used.
Fd open_temp_folder() {
    const std::string dir = temp_folder().string();
    Fd opened = open_path(dir, Links::Own, O_PATH | O_DIRECTORY);
    struct stat st {};
    if (!opened.valid() || ::fstat(opened.get(), &st) != 0) {
        log_cannot("create a working file in", dir, errno);
        return Fd();
    }
    const std::string why = why_others_could(st, "rename or replace the files in it");
    if (why.empty()) return opened;
    log_cannot("create a working file in", dir, why);
    return Fd();
}

}  // namespace

std::string clock_hex() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(ns));
    return text;
}

void log_cannot(const std::string& action, const std::string& path, int error) {
    log_cannot(action, path, system_message(error));
}

void log_cannot(const std::string& action, const std::string& path, const std::string& reason) {
    zr::log(zr::Error, "[ERR] cannot " + action + " '" + path + "': " + reason);
}

WorkFile::WorkFile(const std::string& prefix) {
    folder_ = open_temp_folder();
    if (!folder_.valid()) return;
    file_ = Fd(create_listed_file_named(
        folder_.get(), [&](int) { return prefix + "_" + unguessable_hex() + ".bin"; }, name_));
    if (!file_.valid()) {
        log_cannot("create a working file in", temp_folder().string(), errno);
        name_.clear();
        return;
    }
    path_ = (temp_folder() / name_).string();
}

void WorkFile::remove() {
    if (!name_.empty()) remove_listed_file(folder_.get(), name_);
    name_.clear();
}

void WorkFile::placed() {
    if (!name_.empty()) unlist_file(folder_.get(), name_);
    name_.clear();
}
