/*
 * Helpers for tests that run programs and inspect the files they leave. `run_program` forks, wires
 * the child's standard streams to pipes, optionally drops it to an unprivileged user, resets
 * signals and language variables, and execs the program; it then calls `while_running` with the
 * pid, drains output until both pipes close, and reports the exit status or the ending signal.
 * `run_unprivileged` runs a function in a forked child as that user and sends its value and
 * captured output back on one pipe as length-prefixed pieces. `FileWatch` wraps inotify so a test
 * can wait for a name to appear. The rest are temporary folders, file readers and writers, seeded
 * random bytes and a sample tree with its expected restored form.
 */
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testing_support {

// `mkdtemp` fills in the XXXXXX of `pattern`'s own buffer and creates the folder with mode 0700; a
// failure throws, so no test runs without its folder.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zrtest_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // First gives the owner full rights on every folder it can reach, so `remove_all` can enter
    // and empty them; every error is swallowed so the destructor never throws.
    std::error_code ec;
    // Tests may leave folders without write or search permission behind.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        // Links are skipped because `fs::permissions` follows them and would change their targets'
        // rights.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ec);
}

// Switches the current folder for the object's lifetime; the destructor goes back and ignores a
// failure.
CurrentDir::CurrentDir(const fs::path& dir) : old(fs::current_path()) { fs::current_path(dir); }
CurrentDir::~CurrentDir() {
    std::error_code ec;
    fs::current_path(old, ec);
}

// Copies the built binary into `dir` under its own file name, replacing any copy already there,
// and returns the copy's path for the test to run.
fs::path install_program(const fs::path& built, const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path target = dir / built.filename();
    fs::copy_file(built, target, fs::copy_options::overwrite_existing);
    return target;
}

namespace {

// Polls stdin, stdout and stderr together until all three are closed, feeding input as the pipe
// takes it while collecting both outputs. An empty input closes stdin at once, so the child reads
// end of file instead of waiting.
void drain(int out_fd, int err_fd, const std::string& input, int in_fd, RunResult& result) {
    size_t written = 0;
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    std::vector<pollfd> fds;
    char chunk[65536];
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        fds.clear();
        if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
        if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
        if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
        // The -1 timeout waits without limit; a poll error ends draining with what was read so
        // far.
        if (::poll(fds.data(), fds.size(), -1) < 0) break;
        for (const auto& p : fds) {
            // Nonzero `revents` also covers a hang-up or error, so a closed end reaches `read`
            // below, returns 0 and gets closed.
            if (p.revents == 0) continue;
            if (p.fd == in_fd) {
                const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                // A write that fails, or the last byte written, closes stdin; a failed write drops
                // the rest of the input.
                if (n <= 0 || written == input.size()) {
                    ::close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            // A return of 0 (the child closed its end or exited) or -1 closes that stream.
            const ssize_t n = ::read(p.fd, chunk, sizeof chunk);
            if (n > 0) {
                (p.fd == out_fd ? result.out : result.err).append(chunk, static_cast<size_t>(n));
            } else {
                ::close(p.fd);
                (p.fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
}

// In a forked child: takes on `user` for good, supplementary groups and all,
// and makes sure there is no way back to root.
bool drop_to(const UnprivilegedUser& user) {
    // Not root: there is no switch to make, and the caller goes on as the current user.
    if (::geteuid() != 0) return true;  // the tests' own user already
    // Groups first, then gid, then uid, since after `setuid` to a non-root user the other calls
    // would fail; the final `setuid(0)` must fail, proving root cannot be taken back.
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0 &&
           ::setuid(0) != 0;
}

// A forked child cannot report through the test, only through the stream the
// test reads.
[[noreturn]] void child_fails(const std::string& what) {
    // `errno` is saved before building the message, which may change it; `_exit(127)` skips exit
    // handlers and stdio buffers copied from the parent.
    const int error = errno;
    const std::string line = "run_program: " + what + ": " + std::strerror(error) + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(2, line.data(), line.size());
    ::_exit(127);
}

// As root, takes "nobody" and proves in a fork that, once dropped to it, it is refused search of a
// root-owned 0700 folder, so permission checks really apply to it.
std::optional<UnprivilegedUser> find_unprivileged_user() {
    if (::geteuid() != 0) return UnprivilegedUser{::geteuid(), ::getegid()};
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr || entry->pw_uid == 0) return std::nullopt;
    const UnprivilegedUser user{entry->pw_uid, entry->pw_gid};
    const TempDir kept;  // root's own, mode 0700
    // Flushed before fork so buffered output is not written by both processes.
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        const bool bound = drop_to(user) && ::access(kept.path().c_str(), X_OK) != 0 && errno == EACCES;
        ::_exit(bound ? 0 : 1);
    }
    int status = 0;
    // A failed fork or wait, or any nonzero exit, means no usable user.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return user;
}

// Throws instead of returning nothing, so a test that runs without first skipping fails loudly.
UnprivilegedUser required_unprivileged_user() {
    const std::optional<UnprivilegedUser> user = unprivileged_user();
    if (!user) throw std::runtime_error("no unprivileged user to run as: skip the test first");
    return *user;
}

// Loops over short writes and stops quietly at the first error.
void write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The child's three texts travel as length-prefixed pieces on one pipe.
std::string piece(const std::string& text) {
    // The size goes as 8 bytes in host byte order, which both ends share since the child is a
    // fork.
    const std::uint64_t size = text.size();
    return std::string(reinterpret_cast<const char*>(&size), sizeof size) + text;
}

// Reads an 8-byte size at `at`, then that many bytes, advancing `at` past both; for a piece
// holding "ab", `at` goes 0 to 8 to 10. Throws when fewer bytes remain than either part needs.
std::string take_piece(const std::string& bytes, std::size_t& at) {
    std::uint64_t size = 0;
    if (bytes.size() - at < sizeof size) throw std::runtime_error("the unprivileged child's result is cut short");
    std::memcpy(&size, bytes.data() + at, sizeof size);
    at += sizeof size;
    if (bytes.size() - at < size) throw std::runtime_error("the unprivileged child's result is cut short");
    std::string text = bytes.substr(at, static_cast<std::size_t>(size));
    at += static_cast<std::size_t>(size);
    return text;
}

}  // namespace

// The fork probe runs once per test process, on the first call.
std::optional<UnprivilegedUser> unprivileged_user() {
    static const std::optional<UnprivilegedUser> user = find_unprivileged_user();
    return user;
}

// As root, `lchown` hands `root` and everything under it to the unprivileged user, changing links
// themselves and not their targets; the walk happens only when `root` is a real folder, not a link
// to one.
void hand_over_to_unprivileged_user(const fs::path& root) {
    if (::geteuid() != 0) return;
    const UnprivilegedUser user = required_unprivileged_user();
    const auto give = [&](const fs::path& path) {
        if (::lchown(path.c_str(), user.uid, user.gid) != 0)
            throw std::runtime_error("cannot hand " + path.string() + " over: " + std::strerror(errno));
    };
    give(root);
    if (fs::is_directory(fs::symlink_status(root)))
        for (const auto& entry : fs::recursive_directory_iterator(root)) give(entry.path());
}

void share_through_group(const fs::path& folder) {
    const UnprivilegedUser user = required_unprivileged_user();
    fs::create_directories(folder);
    // Owner -1 leaves the owner as it is; 02770 gives the group full rights, others none, and the
    // setgid bit makes new entries inherit the folder's group.
    if (::chown(folder.c_str(), static_cast<uid_t>(-1), user.gid) != 0 || ::chmod(folder.c_str(), 02770) != 0)
        throw std::runtime_error("cannot share " + folder.string() + ": " + std::strerror(errno));
}

// The child writes a plain message and exits 1 when it can't drop or the body throws, and
// otherwise three pieces (value, stdout, stderr) and exits 0. The parent reads to end of file and
// decides by the exit: a signal or nonzero status throws, carrying the child's message when there
// is one.
UnprivilegedResult run_unprivileged(const std::function<std::string()>& body) {
    const UnprivilegedUser user = required_unprivileged_user();
    int result_pipe[2];
    if (::pipe2(result_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(result_pipe[0]);
        if (!drop_to(user)) {
            const int error = errno;
            write_all(result_pipe[1], std::string("cannot take on the unprivileged user: ") + std::strerror(error));
            ::_exit(1);
        }
        std::string reply;
        try {
            // The captures hold the child's prints while the body runs, and come back as `out` and
            // `err`.
            StreamCapture out(std::cout), err(std::cerr);
            const std::string value = body();
            reply = piece(value) + piece(out.str()) + piece(err.str());
        } catch (const std::exception& e) {
            write_all(result_pipe[1], std::string("the body threw: ") + e.what());
            ::_exit(1);
        } catch (...) {
            write_all(result_pipe[1], "the body threw");
            ::_exit(1);
        }
        write_all(result_pipe[1], reply);
        ::_exit(0);
    }
    ::close(result_pipe[1]);
    std::string bytes;
    char chunk[65536];
    // Reads until end of file, which comes once the child exits; EINTR is retried, any other error
    // stops reading.
    for (ssize_t n; (n = ::read(result_pipe[0], chunk, sizeof chunk)) != 0;) {
        if (n > 0) bytes.append(chunk, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(result_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        throw std::runtime_error("the body run as the unprivileged user died of signal " +
                                 std::to_string(WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(!bytes.empty() ? bytes
                                                : "the body run as the unprivileged user ended the process, status " +
                                                      std::to_string(WEXITSTATUS(status)));
    std::size_t at = 0;
    UnprivilegedResult result;
    result.value = take_piece(bytes, at);
    result.out = take_piece(bytes, at);
    result.err = take_piece(bytes, at);
    return result;
}

// Besides `LD_PRELOAD`, appends `verify_asan_link_order=0` to any existing `ASAN_OPTIONS`, so a
// sanitizer-built program still starts when the preloaded library is listed before the sanitizer
// runtime.
void preload(RunOptions& options, const char* library) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["LD_PRELOAD"] = library;
    options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
}

RunResult run_program(const fs::path& program, const std::vector<std::string>& args, const RunOptions& options) {
    const std::optional<UnprivilegedUser> user =
        options.unprivileged ? std::optional(required_unprivileged_user()) : std::nullopt;
    // O_CLOEXEC closes every pipe end at exec; the `dup2` copies on 0, 1 and 2 don't carry the
    // flag, so only the standard streams reach the program.
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::cout.flush();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(options.merge_stderr ? out_pipe[1] : err_pipe[1], 2);
        // The program's stdout becomes a pipe whose reading end is already closed, so its first
        // write to it meets a closed pipe; `out_pipe`'s writing end closes at exec, and the test
        // sees empty output.
        if (options.reader_gone) {
            int gone[2];
            if (::pipe(gone) != 0) child_fails("cannot make a pipe");
            ::close(gone[0]);
            ::dup2(gone[1], 1);
            ::close(gone[1]);
        }
        // Dropped first, so that the user's own reach decides where it may start.
        if (user && !drop_to(*user)) child_fails("cannot take on the unprivileged user");
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0)
            child_fails("cannot enter " + options.cwd.string());
        // As started from a terminal, whatever the test runner ignores.
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
        // The language variables are cleared so messages don't follow the runner's locale;
        // `options.env`, applied next, can still set them and overrides anything else.
        for (const char* name : {"ZR_LANG", "HTTP_ACCEPT_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"})
            ::unsetenv(name);
        for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        std::string program_word = program.string();
        argv.push_back(program_word.data());
        // `execv` takes non-const `char*`, so the arguments are copied into strings the child
        // owns.
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program_word.c_str(), argv.data());
        child_fails("cannot start " + program_word);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Called with the child already running and before any of its output is read.
    if (options.while_running) options.while_running(pid);
    RunResult result;
    drain(out_pipe[0], err_pipe[0], options.stdin_text, in_pipe[1], result);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A run ended by a signal reports status -1 and that signal, e.g. SIGINT; a normal exit
    // reports signal 0.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

// A file that can't be opened reads as empty.
std::vector<std::uint8_t> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same seed always gives the same bytes, each the low 8 bits of one generator output, so
// expected contents can be rebuilt later.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    return bytes;
}

// "[12:03:59] done" becomes "[..:..:..] done", so outputs from different times compare equal.
std::string mask_clock(const std::string& text) {
    static const std::regex stamp(R"(\[\d\d:\d\d:\d\d\] )");
    return std::regex_replace(text, stamp, "[..:..:..] ");
}

// Reads two digits at a time: "0aff" gives {0x0a, 0xff}; an odd last digit is dropped, and a
// non-hex pair makes `stoul` throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Follows links; keeps the permission, setuid, setgid and sticky bits. A failed stat records a
// failure and yields 0 from the zeroed struct.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The umask can only be read by setting it, so it is set to 0 and put back; with 022 this gives
// 0644.
mode_t user_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Direct entries only, hidden names included, sorted by the set.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Keys are paths relative to `root` with '/' separators; a link is recorded as "link" and not
// followed, a folder as "dir", a file by its contents.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().lexically_relative(root).generic_string();
        if (entry.is_symlink()) tree[name] = "link";
        else if (entry.is_directory()) tree[name] = "dir";
        else tree[name] = read_text(entry.path());
    }
    return tree;
}

// SIGXFSZ is ignored so writes past the limit fail with EFBIG instead of ending the process, and
// an ignored signal stays ignored across exec; only the soft limit is lowered, and the destructor
// restores both.
FileSizeLimit::FileSizeLimit(rlim_t limit) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);  // kept across exec
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit now = old_;
    now.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &now);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::sigaction(SIGXFSZ, &old_action_, nullptr);
}

// Points TMPDIR at the fixture's own folder for the test, so `TearDown` can check that nothing was
// left there and restore the old value or its absence.
void InTempDirWithOwnTmp::SetUp() {
    if (const char* value = std::getenv("TMPDIR")) old_tmpdir_ = value;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
}

void InTempDirWithOwnTmp::TearDown() {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "working files left in the temporary folder";
}

// For each case the resolved word must equal `want`, and the printed text must be exactly the
// correction notice when `notice` is set, and nothing otherwise.
void expect_resolutions(std::span<const CommandCase> cases,
                        const std::function<std::string(const std::string&)>& resolve) {
    for (const CommandCase& c : cases) {
        StreamCapture out;
        EXPECT_EQ(resolve(c.word), c.want) << c.word;
        const std::string notice =
            c.notice ? std::string("[SMART] corrected command '") + c.word + "' -> '" + c.want + "'\n" : "";
        EXPECT_EQ(out.str(), notice) << c.word;
    }
}

FileWatch::FileWatch(const fs::path& path, std::uint32_t mask)
    : fd_(::inotify_init1(IN_CLOEXEC)), valid_(fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), mask) >= 0) {
    // A failed watch is recorded as a test failure but the object still exists; `await` then finds
    // no events and returns false after its timeout.
    if (!valid_) ADD_FAILURE() << "cannot watch " << path;
}

FileWatch::~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
}

// Each poll waits up to 60 seconds; each record read is the event header plus `len` name bytes,
// padding included. It returns true at the first name `wanted` accepts, or any event when `wanted`
// is empty, and false after 60 quiet seconds. Events read are used up, so a later call sees only
// later ones.
bool FileWatch::await(const std::function<bool(const std::string&)>& wanted) const {
    alignas(inotify_event) char buffer[4096];
    pollfd ready{fd_, POLLIN, 0};
    while (::poll(&ready, 1, 60'000) > 0) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (!wanted || wanted(event->len > 0 ? event->name : "")) return true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// Timeout 0 collects only the events already queued, without waiting; events with no name are
// skipped.
std::vector<std::string> FileWatch::names_so_far() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    pollfd ready{fd_, POLLIN, 0};
    while (::poll(&ready, 1, 0) > 0) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) names.emplace_back(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return names;
}

// Builds `src` and `outside.txt` in the current folder, so it must run inside a test's own folder;
// the links point inside by a relative path, outside by an absolute one, and to a folder.
void make_sample_tree() {
    fs::create_directories("src/sub/deeper/empty");
    fs::create_directories("src/empty");
    write_bytes("src/sub/notes.txt", {'h', 'i'});
    write_bytes("src/zero.bin", {});
    write_bytes("src/.hidden", {'s'});
    fs::create_directory("src/.hidden_dir");
    write_bytes("src/.hidden_dir/x", {'x'});
    write_bytes("src/exactly_1MiB", random_bytes(1 << 20, 1));
    write_bytes("src/1MiB_plus_1", random_bytes((1 << 20) + 1, 2));
    write_bytes("outside.txt", {'o', 'u', 't'});
    fs::create_symlink("sub/notes.txt", "src/link_in");
    fs::create_symlink(fs::absolute("outside.txt"), "src/link_out");
    fs::create_symlink("sub", "src/link_dir");
}

std::map<std::string, std::string> sample_tree_restored() {
    // Seeds 1 and 2 as in `make_sample_tree`, so these bytes equal the files written there.
    const std::vector<std::uint8_t> one = random_bytes(1 << 20, 1);
    const std::vector<std::uint8_t> two = random_bytes((1 << 20) + 1, 2);
    return {{"sub", "dir"},
            {"sub/deeper", "dir"},
            {"sub/deeper/empty", "dir"},
            {"sub/notes.txt", "hi"},
            {"empty", "dir"},
            {"zero.bin", ""},
            {".hidden", "s"},
            {".hidden_dir", "dir"},
            {".hidden_dir/x", "x"},
            {"exactly_1MiB", std::string(one.begin(), one.end())},
            {"1MiB_plus_1", std::string(two.begin(), two.end())},
            {"link_in", "hi"},
            {"link_out", "out"},
            // A link to a folder brings its contents along, under its own name.
            {"link_dir", "dir"},
            {"link_dir/notes.txt", "hi"},
            {"link_dir/deeper", "dir"},
            {"link_dir/deeper/empty", "dir"}};
}

}  // namespace testing_support
