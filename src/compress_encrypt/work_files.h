#pragma once
// Files the engine makes for itself, and files it must never half-write:
// working files are created exclusively (a name that is taken is never
// reused), key files and containers are written in full or reported.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

// The system clock as nanoseconds since the epoch, in lower-case hex without
// leading zeros: the distinguishing part of every working file's name.
std::string clock_hex();

// Creates `path` only if nothing of that name exists, not even a dangling
// link. Gives an open, write-only descriptor, or -1 with errno set.
int create_exclusive(const std::string& path, mode_t mode);

// Writes every byte or gives false.
bool write_fully(int fd, std::span<const std::uint8_t> bytes);

// Creates `path`, or empties an existing file, and writes `bytes`. A new file
// gets `mode` (less the umask); with `force_mode` an existing file is brought
// to `mode` before anything is written into it.
bool write_file_checked(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode,
                        bool force_mode);

// Writes the pieces into a fresh file beside `target` and renames it over
// `target`, so that a failed write never leaves half a file where `target`
// was. Nothing is left behind on failure.
bool replace_file_atomically(const std::string& target, std::initializer_list<std::span<const std::uint8_t>> pieces);

// True when both texts lead to the same place (links in existing parts
// resolved), so one can't be removed without losing the other.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes a working file; a failure leaves it where it is.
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

private:
    std::filesystem::path path_;
};
