#pragma once
// The engine's working files: named by the clock, kept apart from the
// user's files, and removed on every path out of the call that made them.
// Creating and writing them goes through file_io.h.

#include <filesystem>
#include <string>
#include <utility>

// The system clock as nanoseconds since the epoch, in lower-case hex without
// leading zeros: the distinguishing part of every working file's name.
std::string clock_hex();

// True when both texts lead to the same place (links in existing parts
// resolved), so one can't be removed without losing the other.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);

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

private:
    std::filesystem::path path_;
};
