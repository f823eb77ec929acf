#pragma once
// Small fixtures the tests share: a fresh folder, captured console streams,
// a run of a built program, and the helpers more than one suite needs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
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
    // Standard output is a pipe whose reader has gone before the run starts:
    // its first write meets a closed pipe. `out` stays empty.
    bool reader_gone = false;
    // As the unprivileged user, so that the permissions of its files bind the
    // program as they bind the people who use it; everything the run reads or
    // writes, its own folder and `cwd` included, must be handed over first.
    bool unprivileged = false;
    // Called with the running program's pid before its output is read, to act
    // on it meanwhile (its few lines wait in the pipe).
    std::function<void(pid_t)> while_running;
};

// Permissions do not bind root, and the tests run as root in CI: a test of
// what an unreadable or unwritable file does to a run takes on an ordinary
// user for that run. When the tests run as an ordinary user already, that
// user is the one and nothing is dropped.
struct UnprivilegedUser {
    uid_t uid;
    gid_t gid;
};

// The user such runs take on: the tests' own when they are not root, else
// "nobody", once a trial has shown that root can drop to it for good and that
// a folder root keeps to itself (mode 0700) is then shut to it. Nothing when
// root has no such user. Worked out on the first ask, then kept.
std::optional<UnprivilegedUser> unprivileged_user();

// Skips the test, with the reason, when unprivileged_user() finds none: a
// macro, since a skip has to return from the test body (or SetUp) itself.
#define SKIP_WITHOUT_UNPRIVILEGED_USER()                                                                   \
    if (::testing_support::unprivileged_user()) {                                                          \
    } else                                                                                                 \
        GTEST_SKIP() << "no unprivileged user to run as: permissions do not bind root, and \"nobody\" is " \
                        "missing or cannot be taken on"

// Another user than the one the tests run as, to own what "they" leave in a
// folder both may write: the unprivileged user, when the tests run as root
// (as they do in CI) and can give files away to it. Skips the test
// otherwise; hand_over_to_unprivileged_user then gives that user a file.
#define SKIP_WITHOUT_ANOTHER_USER()                                                                        \
    if (::geteuid() == 0 && ::testing_support::unprivileged_user()) {                                      \
    } else                                                                                                 \
        GTEST_SKIP() << "no other user to play: only root can give files away, and \"nobody\" is missing " \
                        "or cannot be taken on"

// Fixtures are made as root, but the unprivileged user must own what it is
// meant to reach, a TempDir's own folder first (it is 0700; the system's
// temporary folder above it is open to all, a TMPDIR that InTempDirWithOwnTmp
// sets is a TempDir to hand over too). Gives `root` and everything under it to
// that user (links themselves, never what they lead to); nothing to do when
// the tests are not root. Set the permissions a test is about afterwards:
// they are the owner's bits that then bind.
void hand_over_to_unprivileged_user(const std::filesystem::path& root);

// Makes `folder` (one of the tests' own) a folder its owner shares with the
// unprivileged user through that user's group, as a team folder is: mode
// 2770, no sticky bit, so that user may put, rename and remove entries in
// it. A link made in it and handed over with hand_over_to_unprivileged_user
// is then a link of another user in the user's shared folder.
void share_through_group(const std::filesystem::path& folder);

// What a body run as the unprivileged user returned, and what it wrote to
// std::cout and std::cerr meanwhile.
struct UnprivilegedResult {
    std::string value;
    std::string out;
    std::string err;
};

// For tests in this process: runs `body` in a forked child as the
// unprivileged user, so that a library call meets the permissions an ordinary
// user meets, and gives back its result for the test to check here. Checks
// made in the child would never reach the report, so make none there; a body
// that throws or dies throws here. The child starts in the test's current
// folder and ends without running destructors, so the test's folders outlive
// it. With no such user at hand this and `RunOptions::unprivileged` throw:
// skip first.
UnprivilegedResult run_unprivileged(const std::function<std::string()>& body);

// The programs work in the folder that holds them, so each end-to-end test
// copies the program it runs into a folder of its own.
std::filesystem::path install_program(const std::filesystem::path& built, const std::filesystem::path& dir);

// Runs `program` with `args`. The language variables of the environment are
// removed first, so a run is in English unless a test sets one.
// Loads `library` into the run (LD_PRELOAD), its other settings in `env`
// left as they are. The address sanitizer's runtime wants to be loaded
// first; a library that only wraps a few file calls is no rival to it.
void preload(RunOptions& options, const char* library);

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

// Published test vectors come as hex text.
std::vector<std::uint8_t> from_hex(const std::string& hex);

// A file's permission bits with the set-id and sticky bits, so that a stray
// one fails the comparison too.
mode_t mode_of(const std::filesystem::path& path);
// 0666 less the umask, worked out apart from the programs' own reckoning.
mode_t user_file_mode();

// The names in a folder, sorted: the listing order is the file system's.
std::set<std::string> names_in(const std::filesystem::path& folder);

// What a tree holds, as "name" -> "dir", "link" or the file's bytes; links
// are seen for what they are, so a restored tree that holds one shows it.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root);

// The umask is `mask` while it lasts, in this process and the programs it starts.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

// Writes beyond `limit` bytes fail (EFBIG) while it lasts, in this process and
// in the programs it starts: the only way to make a file write fail that works
// for every user, root included. SIGXFSZ is ignored meanwhile, so the write
// fails instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    struct sigaction old_action_ {};
};

// Each test works in a fresh folder of its own, as the programs do in theirs.
class InTempDir : public ::testing::Test {
protected:
    TempDir dir;
    CurrentDir cwd{dir.path()};
};

// As InTempDir, with a temporary folder of the test's own as TMPDIR, so that
// a working file left there is seen: one fails the test.
class InTempDirWithOwnTmp : public InTempDir {
protected:
    TempDir tmp;
    void SetUp() override;
    void TearDown() override;

private:
    std::optional<std::string> old_tmpdir_;
};

// One word of a command table: what it resolves to ("" for no command) and
// whether the resolution is announced as a correction.
struct CommandCase {
    const char* word;
    const char* want;
    bool notice;
};

// Resolves each word with `resolve`, a program's table under the shared rule,
// and checks the command and the "[SMART] corrected command" line or its absence.
void expect_resolutions(std::span<const CommandCase> cases,
                        const std::function<std::string(const std::string&)>& resolve);

// An inotify watch on a folder or a file, for the events in `mask`. A test
// acts the moment a run reaches a step, not after a guessed delay.
class FileWatch {
public:
    FileWatch(const std::filesystem::path& path, std::uint32_t mask);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
    bool valid() const { return valid_; }

    // Waits for an event whose name (empty for the watched path itself)
    // `wanted` accepts, or for any event without it; false when none comes
    // within a minute.
    bool await(const std::function<bool(const std::string&)>& wanted = {}) const;
    // The names that events came for so far, without waiting.
    std::vector<std::string> names_so_far() const;

private:
    int fd_;
    bool valid_;
};

// A folder pack put together by hand, field by field, little-endian: the
// malformed ones too, which no writer would make.
struct PackBuilder {
    std::vector<std::uint8_t> bytes;
    explicit PackBuilder(std::uint32_t count, std::uint32_t version = 1, const char* magic = "ZRP1")
        : bytes(magic, magic + 4) {
        u32(version);
        u32(count);
    }
    PackBuilder& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    PackBuilder& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    PackBuilder& name(const std::string& n) {
        u32(static_cast<std::uint32_t>(n.size()));
        bytes.insert(bytes.end(), n.begin(), n.end());
        return *this;
    }
    PackBuilder& raw(const std::string& data) {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    PackBuilder& folder(const std::string& n) { return u32(1).name(n); }
    PackBuilder& file(const std::string& n, const std::string& data) {
        return u32(0).name(n).u64(data.size()).raw(data);
    }
};

// A folder "src" in the current folder with every kind of member worth
// carrying in a pack, and a file "outside.txt" beside it that a link leads to.
void make_sample_tree();
// What "src" restores to, in the form tree_of gives: links become what they
// lead to, under their own names.
std::map<std::string, std::string> sample_tree_restored();

}  // namespace testing_support
