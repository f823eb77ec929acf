#pragma once
// The engine's working files: named so that nobody can foresee the names,
// kept apart from the user's files, and removed on every path out of the
// call that made them.
// Creating and writing them goes through file_io.h.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include "shared/file_io.h"

// The system clock as nanoseconds since the epoch, in lower-case hex without
// leading zeros: the stamp of kept keys, which orders them newest first.
std::string clock_hex();

// A file or folder that can't be made, read or written is named, with the
// system's reason, before the line that says which step failed:
// "[ERR] cannot <action> '<path>': <reason>".
void log_cannot(const std::string& action, const std::string& path, int error);
void log_cannot(const std::string& action, const std::string& path, const std::string& reason);

// Why others could do `harm` ("rename or replace the files in it") to
// what the user keeps in a folder: another user owns it (neither the user
// running nor root, who may anyway), or its group or all users may write to
// it and it has no sticky bit. Empty when neither holds.
std::string why_others_could(const struct stat& folder, const std::string& harm);

// A new, empty, owner-only file in the system's temporary folder named
// prefix + "_" + unguessable_hex() + ".bin", listed for removal should a
// signal end the run. A taken name is never reused. A temporary folder where
// others could rename or replace it (see above) is refused. The open file,
// open for reading and writing, and its name in `path`; an invalid one,
// after the line that names the folder and the reason, when no such file can
// be made.
Fd create_temp_file(const std::string& prefix, std::filesystem::path& path);

// Removes a working file and takes it off the list of files a signal
// removes; a failure leaves it where it is.
void remove_quietly(const std::filesystem::path& path);

// Removes a working file when the scope ends, on every path out of it.
class WorkFileGuard {
public:
    WorkFileGuard() = default;
    explicit WorkFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    ~WorkFileGuard() { reset(); }
    WorkFileGuard(const WorkFileGuard&) = delete;
    WorkFileGuard& operator=(const WorkFileGuard&) = delete;
    void arm(std::filesystem::path path) {
        reset();
        path_ = std::move(path);
    }
    void reset() {
        if (!path_.empty()) remove_quietly(path_);
        path_.clear();
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
