#pragma once
// Small fixtures the tests share: a fresh folder, captured console streams,
// and a run of a built program.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Redirects std::cout (or std::cerr) into a buffer for its lifetime.
struct StreamCapture {
    explicit StreamCapture(std::ostream& stream = std::cout) : target(stream), old(stream.rdbuf(buf.rdbuf())) {}
    ~StreamCapture() { target.rdbuf(old); }
    std::string str() const { return buf.str(); }
    std::ostringstream buf;
    std::ostream& target;
    std::streambuf* old;
};

// Makes the current folder `dir` for its lifetime.
struct CurrentDir {
    explicit CurrentDir(const std::filesystem::path& dir);
    ~CurrentDir();
    std::filesystem::path old;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out;  // standard output (with standard error too when merged)
    std::string err;  // standard error, when not merged
};

struct RunOptions {
    std::string stdin_text;              // fed to standard input, then closed
    std::filesystem::path cwd;           // folder to start from; default: the current one
    std::map<std::string, std::string> env;  // set on top of the cleaned environment
    bool merge_stderr = false;           // both streams into `out`, in write order
    // Called with the running program's pid before its output is read, to act
    // on it meanwhile (its few lines wait in the pipe).
    std::function<void(pid_t)> while_running;
};

// The programs work in the folder that holds them, so each end-to-end test
// copies the program it runs into a folder of its own.
std::filesystem::path install_program(const std::filesystem::path& built, const std::filesystem::path& dir);

// Runs `program` with `args`. The language variables of the environment are
// removed first, so a run is in English unless a test sets one.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);
void write_text(const std::filesystem::path& file, const std::string& text);
std::string read_text(const std::filesystem::path& file);
// Deterministic pseudo-random bytes.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed = 1);

// Replaces every "[HH:MM:SS] " stamp of a log line by "[..:..:..] ".
std::string mask_clock(const std::string& text);

}  // namespace testing_support
