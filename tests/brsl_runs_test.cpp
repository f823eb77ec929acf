// Runs of the installed program where a user's data is at stake: a folder
// locked into itself and restored over itself, a re-locking killed at any
// step or run twice at once, and failures that say why and leave nothing.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::FileSizeLimit;
using testing_support::mask_clock;
using testing_support::names_in;
using testing_support::random_bytes;
using testing_support::read_bytes;
using testing_support::read_text;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::tree_of;
using testing_support::write_bytes;
using testing_support::write_text;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string info_line(const std::string& m) { return "[..:..:..] \033[36m[INFO] " + m + "\033[0m\n"; }
std::string error_line(const std::string& m) { return "[..:..:..] \033[31m[ERRO] " + m + "\033[0m\n"; }

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Runs : public ::testing::Test {
protected:
    void SetUp() override { program_ = testing_support::install_program(BRAMBLESEAL_BIN, home_.path()); }

    fs::path home(const std::string& name) const { return home_.path() / name; }

    // A run in the program's folder, with a temporary folder of its own so
    // that a working file left there is seen.
    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) const {
        options.env.emplace("TMPDIR", tmp_.path().string());
        RunResult r = testing_support::run_program(program_, args, options);
        r.out = mask_clock(r.out);
        return r;
    }
    // A run stopped by a kill -9 (or a power loss) just before its `step`th
    // link, rename or unlink; with `link_fails`, on a file system without
    // hard links. A step it never comes to lets it run to its end.
    RunResult killed_run(const std::vector<std::string>& args, int step, bool link_fails) const {
        RunOptions options;
        options.env = {{"ZR_KILL_AT_STEP", std::to_string(step)}};
        testing_support::preload(options, KILL_AT_STEP_LIB);
        if (link_fails) options.env.emplace("ZR_LINK_FAILS", "1");
        return run(args, options);
    }
    void expect_no_working_file() const { EXPECT_TRUE(fs::is_empty(tmp_.path())) << "in the temporary folder"; }
    // Two lockings into one container, the second started while the first
    // compresses (defined with the tests that use it).
    void expect_a_second_locking_waits_and_stands(RunOptions first, int first_status, const std::string& container);
    // Lockings and a restore with a temporary folder others could rename
    // files in (defined with the tests that use it).
    void expect_temporary_folder_refused(const fs::path& shared, const std::string& why);
    void share_team_folder();

    TempDir home_, tmp_;
    fs::path program_;
};

TEST_F(Runs, AFolderLockedIntoItselfLeavesItsOwnContainerOut) {
    fs::create_directory(home("P"));
    write_text(home("P/a.txt"), "alpha");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(run({"encrypt", "P", "P/p.lock"}).status, 0);
    ASSERT_EQ(run({"decrypt", "P/p.lock", "R"}).status, 0);
    EXPECT_EQ(tree_of(home("R")), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
    expect_no_working_file();
}

// A container made before folders left themselves out, or one that holds a
// file named like the container: whatever the pack holds, the container
// being read and its keys stay as they are, and the rest is restored.
TEST_F(Runs, ARestoreNeverReplacesTheContainerItReadsNorItsKeys) {
    fs::create_directories(home("Q/p.lock.keys"));
    write_text(home("Q/a.txt"), "restored");
    write_text(home("Q/p.lock"), "an older container");
    write_text(home("Q/p.lock.keys/kyber.prv"), "an older secret key");
    fs::create_directory(home("P"));
    ASSERT_EQ(run({"encrypt", "Q", "P/p.lock"}).status, 0);
    const std::map<std::string, std::string> before = tree_of(home("P"));

    const RunResult r = run({"decrypt", "P/p.lock", "P"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds(r.out, info_line("left 'P/p.lock' as it is: it is the container being restored"))) << r.out;
    EXPECT_TRUE(holds(r.out, info_line("left 'P/p.lock.keys/kyber.prv' as it is: it is in the keys folder of the "
                                       "container being restored")))
        << r.out;
    std::map<std::string, std::string> want = before;
    want["a.txt"] = "restored";
    EXPECT_EQ(tree_of(home("P")), want);
    ASSERT_EQ(run({"decrypt", "P/p.lock", "again"}).status, 0) << "the container still opens";
    EXPECT_EQ(read_text(home("again/a.txt")), "restored");

    // A plain file is never moved onto the container or into its keys folder.
    write_text(home("r.txt"), "plain");
    ASSERT_EQ(run({"encrypt", "r.txt", "r.lock"}).status, 0);
    const std::map<std::string, std::string> plain_before = tree_of(home_.path());
    for (const char* output : {"r.lock", "r.lock.keys/kyber.prv"}) {
        SCOPED_TRACE(output);
        const RunResult refused = run({"decrypt", "r.lock", output});
        EXPECT_EQ(refused.status, 1);
        const std::string reason = std::string(output) == "r.lock"
                                       ? "it is the container being restored"
                                       : "it is in the keys folder of the container being restored";
        EXPECT_TRUE(holds(refused.out, error_line("[ERR] cannot put the restored file in place at '" +
                                                  std::string(output) + "': " + reason)))
            << refused.out;
        EXPECT_EQ(tree_of(home_.path()), plain_before);
        expect_no_working_file();
    }
}

// The locking follows a link to a folder; restoring over the same folder
// puts a folder where the link stood and leaves the place it led to alone.
TEST_F(Runs, ALinkWhereAFolderIsRestoredGivesWayToTheFolder) {
    fs::create_directories(home("proj/src"));
    fs::create_directory(home("ext"));
    write_text(home("ext/lib.txt"), "vendored");
    fs::create_directory_symlink("../ext", home("proj/vendor"));
    ASSERT_EQ(run({"encrypt", "proj", "proj.lock"}).status, 0);

    const RunResult r = run({"decrypt", "proj.lock", "proj"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tree_of(home("proj")), (std::map<std::string, std::string>{
                                         {"src", "dir"}, {"vendor", "dir"}, {"vendor/lib.txt", "vendored"}}));
    EXPECT_EQ(tree_of(home("ext")), (std::map<std::string, std::string>{{"lib.txt", "vendored"}}));
}

// Another user's link where a folder is restored ("proj" planted to lead to
// the user's private folder) is refused however the output is spelt: a
// trailing slash or dot makes the system follow the link.
TEST_F(Runs, AFolderIsNeverRestoredThroughALinkHoweverItIsSpelt) {
    fs::create_directory(home("d"));
    write_text(home("d/a.txt"), "restored");
    ASSERT_EQ(run({"encrypt", "d", "d.lock"}).status, 0);
    fs::create_directory(home("private"));
    write_text(home("private/a.txt"), "the user's own");
    fs::create_directory_symlink("private", home("proj"));
    for (const char* output : {"proj", "proj/", "proj/.", "proj//", "proj/./"}) {
        SCOPED_TRACE(output);
        const RunResult r = run({"decrypt", "d.lock", output});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(r.out, error_line("[ERR] cannot restore '" + std::string(output) +
                                            "': it is a link; give the folder it leads to instead")))
            << r.out;
        EXPECT_EQ(tree_of(home("private")), (std::map<std::string, std::string>{{"a.txt", "the user's own"}}));
        expect_no_working_file();
    }
}

class Relockings : public Runs {
protected:
    void SetUp() override {
        Runs::SetUp();
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_text(home(name), std::string("contents of ") + name);
        ASSERT_EQ(run({"encrypt", "a.txt", "d.lock"}).status, 0);
        for (const char* name : {"d.lock", "d.lock.keys/kyber.pub", "d.lock.keys/kyber.prv", "d.lock.keys/cipher.key"})
            first_locking_[name] = read_bytes(home(name));
    }
    // d.lock as the first locking left it, with nothing else in its keys folder.
    void put_back_first_locking() {
        fs::remove_all(home("d.lock.keys"));
        fs::create_directory(home("d.lock.keys"));
        for (const auto& [name, bytes] : first_locking_) write_bytes(home(name), bytes);
    }
    // A kill leaves the working file in the temporary folder, owner-only.
    void take_away_what_a_kill_left() {
        for (const fs::directory_entry& entry : fs::directory_iterator(tmp_.path())) {
            EXPECT_EQ(fs::status(entry.path()).permissions() & (fs::perms::group_all | fs::perms::others_all),
                      fs::perms::none)
                << entry.path();
            fs::remove_all(entry.path());
        }
    }
    // Restores d.lock as it is, with nothing renamed by hand.
    std::string restored() {
        fs::remove(home("back.txt"));
        const RunResult r = run({"decrypt", "d.lock", "back.txt"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.status == 0 ? read_text(home("back.txt")) : std::string("(nothing)");
    }

    std::map<fs::path, Bytes> first_locking_;
};

// A kill -9 or a power loss can come between any two steps of a re-locking's
// commit. Whichever step it comes at, the container at that path restores,
// the old one or the new one, with nothing renamed by hand; the next
// locking then leaves no old key behind.
TEST_F(Relockings, ARelockingKilledAtAnyStepLeavesAContainerThatOpens) {
    std::set<std::string> restored_texts;
    bool cleanup_checked = false;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        put_back_first_locking();
        const RunResult k = killed_run({"encrypt", "b.txt", "d.lock"}, step, false);
        if (k.signal == 0) {
            ASSERT_EQ(k.status, 0) << k.out << k.err;
            break;
        }
        ASSERT_EQ(k.signal, SIGKILL);
        take_away_what_a_kill_left();

        fs::remove(home("back.txt"));
        const RunResult r = run({"decrypt", "d.lock", "back.txt"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string back = read_text(home("back.txt"));
        EXPECT_TRUE(back == "contents of a.txt" || back == "contents of b.txt") << back;
        restored_texts.insert(back);
        if (back == "contents of a.txt" && holds(r.out, "kept")) {
            EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[INFO\] opened with the old keys that a stopped )"
                                                            R"(re-locking kept: d\.lock\.keys/kyber\.prv\.[0-9a-f]+\.kept)")))
                << r.out;
        }

        // The next locking leaves no old key behind.
        const std::set<std::string> left = names_in(home("d.lock.keys"));
        if (cleanup_checked || !std::any_of(left.begin(), left.end(), [](const std::string& name) {
                return name.ends_with(".kept");
            }))
            continue;
        cleanup_checked = true;
        ASSERT_EQ(run({"encrypt", "b.txt", "d.lock"}).status, 0);
        for (const std::string& name : names_in(home("d.lock.keys"))) EXPECT_FALSE(name.ends_with(".kept")) << name;
        EXPECT_EQ(restored(), "contents of b.txt");
    }
    EXPECT_TRUE(cleanup_checked);
    EXPECT_EQ(restored_texts, (std::set<std::string>{"contents of a.txt", "contents of b.txt"}));
    expect_no_working_file();
}

// Two re-lockings killed one after the other may keep the halves of the
// container's key pair under two stamps, above all where link() fails and
// the old keys are moved aside. Whatever steps the kills came at, the
// container at the path restores.
TEST_F(Relockings, TwoRelockingsKilledInARowLeaveAContainerThatOpens) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a locking takes seconds under the address sanitizer, and the grid of a few hundred runs is "
                    "about file steps only: the one-kill test above runs the same code there";
#else
    for (const bool link_fails : {true, false}) {
        for (int first = 1;; ++first) {
            put_back_first_locking();
            const RunResult k1 = killed_run({"encrypt", "b.txt", "d.lock"}, first, link_fails);
            take_away_what_a_kill_left();
            if (k1.signal == 0) break;
            const std::map<std::string, std::string> after_first = tree_of(home("d.lock.keys"));
            const Bytes container_after_first = read_bytes(home("d.lock"));
            for (int second = 1;; ++second) {
                SCOPED_TRACE("link " + std::string(link_fails ? "fails" : "works") + ", killed at step " +
                             std::to_string(first) + ", then at step " + std::to_string(second));
                fs::remove_all(home("d.lock.keys"));
                fs::create_directory(home("d.lock.keys"));
                for (const auto& [name, text] : after_first) write_text(home("d.lock.keys") / name, text);
                write_bytes(home("d.lock"), container_after_first);

                const RunResult k2 = killed_run({"encrypt", "c.txt", "d.lock"}, second, link_fails);
                take_away_what_a_kill_left();
                const std::string back = restored();
                EXPECT_TRUE(back == "contents of a.txt" || back == "contents of b.txt" || back == "contents of c.txt")
                    << back;
                if (k2.signal == 0) {
                    EXPECT_EQ(back, "contents of c.txt");
                    break;
                }
                if (HasFailure()) return;
            }
        }
    }
#endif
}

// Whatever else lies in a keys folder, the container's own keys open it: a
// huge file under a kept key's name costs no more than a key.
TEST_F(Relockings, AHugeFileUnderAKeptNameDoesNotStopARestore) {
    for (const char* name : {"d.lock.keys/kyber.prv.1.kept", "d.lock.keys/cipher.key.1.kept"}) {
        write_text(home(name), "");
        fs::resize_file(home(name), std::uintmax_t{200} << 30);
    }
    EXPECT_EQ(restored(), "contents of a.txt");
}

// The files (device:inode) the process holds a lock on, or with `waiting`
// waits to lock, as /proc/locks lists them: "1: FLOCK  ADVISORY  WRITE
// <pid> <device:inode> 0 EOF", a waiter's line with "->" after the number.
std::set<std::string> locked_files(pid_t pid, bool waiting) {
    std::set<std::string> files;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        const std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
        const bool waiter = words.size() > 1 && words[1] == "->";
        const std::size_t at = waiter ? 2 : 1;
        if (waiter == waiting && words.size() > at + 4 && words[at] == "FLOCK" && words[at + 3] == std::to_string(pid))
            files.insert(words[at + 4]);
    }
    return files;
}

// Whether the process waits for a lock.
bool someone_waits_for(pid_t pid) { return !locked_files(pid, true).empty(); }

// Whether `waiter` waits for a lock that `holder` holds.
bool waits_behind(pid_t waiter, pid_t holder) {
    const std::set<std::string> held = locked_files(holder, false);
    for (const std::string& file : locked_files(waiter, true))
        if (held.contains(file)) return true;
    return false;
}

// The process's state letter: 'T' stopped, 'Z' ended and not yet reaped.
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// Whether the process compresses: the encoder's match finder runs in
// threads of its own meanwhile.
bool compresses(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8)) > 1;
    return false;
}

// Waits, a millisecond at a time, up to a minute, for what a running
// program shows of itself.
bool comes_to(const std::function<bool()>& shown) {
    for (int i = 0; i < 60000; ++i) {
        if (shown()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Locks big.bin (4 MiB) into `container` with `first`, and once it
// compresses, small.txt into the same container: the second locking waits
// for the first, whatever becomes of it, goes through, and its container
// stands. `first_status` is how the first one ends.
void Runs::expect_a_second_locking_waits_and_stands(RunOptions first, int first_status,
                                                    const std::string& container) {
    write_bytes(home("big.bin"), random_bytes(4 << 20, 5));
    write_text(home("small.txt"), "small");
    RunResult second;
    first.while_running = [&](pid_t pid) {
        ASSERT_TRUE(comes_to([&] { return compresses(pid); }));
        second = run({"encrypt", "small.txt", container});
    };
    EXPECT_EQ(run({"encrypt", "big.bin", container}, first).status, first_status);
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_TRUE(holds(second.out,
                      info_line("another locking into '" + container + "' is running; waiting for it to finish")))
        << second.out;
    ASSERT_EQ(run({"decrypt", container, "back.txt"}).status, 0);
    EXPECT_TRUE(read_text(home("back.txt")) == "small") << "the first locking's input came back";
}

// The keys folder is held before the input is read, so a locking started
// while another one still compresses waits for it, and the container the
// user asked for last is the one that stands.
TEST_F(Runs, LockingsIntoOneContainerFinishInTheOrderTheyStarted) {
    expect_a_second_locking_waits_and_stands({}, 0, "t.lock");
}

// A first locking into a new container that fails takes its keys folder
// away; the locking that waited for it then holds the folder at the path,
// made again, not the one that is gone.
TEST_F(Runs, ALockingThatWaitedForOneThatFailedGoesThrough) {
    RunOptions first;
    first.env.emplace("TMPDIR", (tmp_.path() / "missing").string());  // fails once it has compressed
    expect_a_second_locking_waits_and_stands(first, 1, "c.lock");
}

// A stopped first locking, one waiting for it, and a third started after:
// the third waits for the second, as it would have for the first, and its
// container is the one that stands, with its own keys.
TEST_F(Runs, ALockingStartedAfterOneThatWasStoppedWaitsForTheOneThatWaited) {
    write_bytes(home("a.bin"), random_bytes(4 << 20, 5));
    write_bytes(home("b.bin"), random_bytes(4 << 20, 6));
    write_text(home("c.txt"), "the last one");
    RunResult b, c;
    RunOptions a_options, b_options;
    a_options.while_running = [&](pid_t a) {
        ASSERT_TRUE(comes_to([&] { return compresses(a); }));
        b_options.while_running = [&](pid_t b_pid) {
            ASSERT_TRUE(comes_to([&] { return someone_waits_for(b_pid); }));
            ::kill(a, SIGTERM);
            ASSERT_TRUE(comes_to([&] { return compresses(b_pid); }));
            c = run({"encrypt", "c.txt", "c.lock"});
        };
        b = run({"encrypt", "b.bin", "c.lock"}, b_options);
    };
    EXPECT_EQ(run({"encrypt", "a.bin", "c.lock"}, a_options).signal, SIGTERM);
    EXPECT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_TRUE(holds(c.out, info_line("another locking into 'c.lock' is running; waiting for it to finish"))) << c.out;
    ASSERT_EQ(run({"decrypt", "c.lock", "back.txt"}).status, 0);
    EXPECT_TRUE(read_text(home("back.txt")) == "the last one") << "a container or keys of another locking stand";
}

// A locking takes away a keys folder it made only while it holds it. Here
// the folder the first locking makes is taken by a second one before the
// first can lock it, and the first is stopped while it waits: the folder
// stays with the locking that holds it, which goes through.
TEST_F(Runs, ALockingStoppedWhileItWaitsLeavesTheKeysFolderToTheOneThatHoldsIt) {
    write_text(home("first.txt"), "the first");
    write_bytes(home("big.bin"), random_bytes(4 << 20, 5));
    RunResult second;
    RunOptions first;
    testing_support::preload(first, KILL_AT_STEP_LIB);
    first.env.emplace("ZR_STOP_AT_MKDIR", "c.lock.keys");
    first.while_running = [&](pid_t stopped) {
        const bool stops = comes_to([&] { return state_of(stopped) == 'T'; });
        EXPECT_TRUE(stops);
        RunOptions holder;
        holder.while_running = [&](pid_t pid) {
            EXPECT_TRUE(comes_to([&] { return compresses(pid); }));
            ::kill(stopped, SIGCONT);
            EXPECT_TRUE(comes_to([&] { return someone_waits_for(stopped); }));
            ::kill(stopped, SIGTERM);
        };
        if (stops) second = run({"encrypt", "big.bin", "c.lock"}, holder);
        ::kill(stopped, SIGCONT);
    };
    EXPECT_EQ(run({"encrypt", "first.txt", "c.lock"}, first).signal, SIGTERM);
    EXPECT_EQ(second.status, 0) << second.out;
    ASSERT_EQ(run({"decrypt", "c.lock", "back.bin"}).status, 0);
    EXPECT_TRUE(read_bytes(home("back.bin")) == read_bytes(home("big.bin")));
    expect_no_working_file();
}

// The lockings that waited for one that failed keep the order they started
// in while the first of them makes the keys folder again: the second one
// can't take the new folder first, so the one started last finishes last,
// and its container stands.
TEST_F(Runs, LockingsThatWaitedForOneThatFailedKeepTheirOrder) {
    write_bytes(home("a.bin"), random_bytes(4 << 20, 5));
    write_text(home("b.txt"), "the first that waited");
    write_text(home("c.txt"), "the last one");
    RunResult b, c;
    RunOptions a_options, b_options, c_options;
    a_options.env.emplace("TMPDIR", (tmp_.path() / "missing").string());  // fails once it has compressed
    testing_support::preload(b_options, KILL_AT_STEP_LIB);
    b_options.env.emplace("ZR_STOP_AT_MKDIR", "c.lock.keys");  // as it makes the folder again
    a_options.while_running = [&](pid_t a) {
        EXPECT_TRUE(comes_to([&] { return compresses(a); }));
        b_options.while_running = [&](pid_t b_pid) {
            EXPECT_TRUE(comes_to([&] { return someone_waits_for(b_pid); }));
            c_options.while_running = [&](pid_t c_pid) {
                EXPECT_TRUE(comes_to([&] { return someone_waits_for(c_pid); }));
                EXPECT_TRUE(comes_to([&] { return state_of(b_pid) == 'T'; }));
                // Meanwhile the last one either went through or waits for b.
                EXPECT_TRUE(comes_to([&] { return state_of(c_pid) == 'Z' || waits_behind(c_pid, b_pid); }));
                ::kill(b_pid, SIGCONT);
            };
            c = run({"encrypt", "c.txt", "c.lock"}, c_options);
            ::kill(b_pid, SIGCONT);
        };
        b = run({"encrypt", "b.txt", "c.lock"}, b_options);
    };
    EXPECT_EQ(run({"encrypt", "a.bin", "c.lock"}, a_options).status, 1);
    EXPECT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(c.status, 0) << c.out;
    ASSERT_EQ(run({"decrypt", "c.lock", "back.txt"}).status, 0);
    EXPECT_EQ(read_text(home("back.txt")), "the last one");
    expect_no_working_file();
}

// A keys folder taken away between its making and its lock (as one that a
// failed locking made goes) is made again, and held: the locking never goes
// on holding nothing.
TEST_F(Runs, AKeysFolderGoneBeforeItIsLockedIsMadeAgain) {
    write_text(home("a.txt"), "alpha");
    RunOptions options;
    testing_support::preload(options, KILL_AT_STEP_LIB);
    options.env.emplace("ZR_GONE_BEFORE_OPEN", "c.lock.keys");
    const RunResult r = run({"encrypt", "a.txt", "c.lock"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(run({"decrypt", "c.lock", "back.txt"}).status, 0);
    EXPECT_EQ(read_text(home("back.txt")), "alpha");
}

// Keys in a folder that others may write without the sticky bit can be
// removed by them, and the container never opened again: such a keys folder
// is refused before anything is staged in it. With the sticky bit, or shut
// to others, the user's own folder is used as it is.
TEST_F(Runs, AKeysFolderOthersMayWriteIsRefused) {
    write_text(home("s.txt"), "secret");
    fs::create_directory(home("s.lock.keys"));
    const std::string refusal =
        info_line("Compressing + encrypting: s.txt") +
        error_line("[ERR] cannot use the keys folder 's.lock.keys': other users may write to it and it has no sticky "
                   "bit, so they could remove or replace the keys in it") +
        error_line("[ERR] failed to create keys directory: s.lock.keys");
    for (const fs::perms mode : {fs::perms::all, fs::perms::owner_all | fs::perms::group_all}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions(home("s.lock.keys"), mode);
        const std::map<std::string, std::string> before = tree_of(home_.path());
        const RunResult r = run({"encrypt", "s.txt", "s.lock"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(r.out, refusal)) << r.out;
        EXPECT_TRUE(tree_of(home_.path()) == before) << "something was written";
        expect_no_working_file();
    }
    for (const fs::perms mode : {fs::perms::all | fs::perms::sticky_bit, fs::perms(0755)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions(home("s.lock.keys"), mode);
        ASSERT_EQ(run({"encrypt", "s.txt", "s.lock"}).status, 0);
        ASSERT_EQ(run({"decrypt", "s.lock", "back.txt"}).status, 0);
        EXPECT_EQ(read_text(home("back.txt")), "secret");
    }
}

// A keys folder another user made in a shared folder is theirs: they could
// remove the secret key from it, and hold its lock to keep every locking
// into the container waiting. It is refused, at once, and nothing is
// written in it.
TEST_F(Runs, AKeysFolderOfAnotherUserIsRefused) {
    SKIP_WITHOUT_ANOTHER_USER();
    write_text(home("s.txt"), "secret");
    fs::create_directories(home("shared/secret.lock.keys"));
    fs::permissions(home("shared"), fs::perms::all | fs::perms::sticky_bit);
    testing_support::hand_over_to_unprivileged_user(home("shared/secret.lock.keys"));
    const int theirs = ::open(home("shared/secret.lock.keys").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(::flock(theirs, LOCK_EX), 0);
    bool waited = false;
    RunOptions options;
    options.while_running = [&](pid_t pid) {
        EXPECT_TRUE(comes_to([&] { return state_of(pid) == 'Z' || someone_waits_for(pid); }));
        waited = someone_waits_for(pid);
        ::flock(theirs, LOCK_UN);
    };
    const RunResult r = run({"encrypt", "s.txt", "shared/secret.lock"}, options);
    ::close(theirs);
    EXPECT_FALSE(waited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(holds(r.out, info_line("Compressing + encrypting: s.txt") +
                                 error_line("[ERR] cannot use the keys folder 'shared/secret.lock.keys': it belongs "
                                            "to another user, who could remove or replace the keys in it") +
                                 error_line("[ERR] failed to create keys directory: shared/secret.lock.keys")))
        << r.out;
    EXPECT_EQ(tree_of(home("shared")), (std::map<std::string, std::string>{{"secret.lock.keys", "dir"}}));
    expect_no_working_file();
}

// A second locking into a container while one runs would take the first
// one's kept keys for old ones and remove them: it waits, says so, and then
// replaces the container and keys together.
TEST_F(Runs, ASecondLockingIntoOneContainerWaitsForTheFirst) {
    write_text(home("a.txt"), "first");
    ASSERT_EQ(run({"encrypt", "a.txt", "d.lock"}).status, 0);
    write_text(home("b.txt"), "second");

    // This test plays the locking that is running.
    const int folder = ::open(home("d.lock.keys").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    bool waited = false;
    RunOptions options;
    options.while_running = [&](pid_t pid) {
        for (int i = 0; i < 6000 && !waited; ++i) {
            waited = someone_waits_for(pid);
            if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(read_text(home("a.txt")), "first");
        ::flock(folder, LOCK_UN);
    };
    const RunResult r = run({"encrypt", "b.txt", "d.lock"}, options);
    ::close(folder);
    EXPECT_TRUE(waited);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(holds(r.out, info_line("another locking into 'd.lock' is running; waiting for it to finish"))) << r.out;
    ASSERT_EQ(run({"decrypt", "d.lock", "back.txt"}).status, 0);
    EXPECT_EQ(read_text(home("back.txt")), "second");
}

// A locking that fails says why, and leaves nothing it made: no working
// file, no keys folder, no folder made on the way to it.
TEST_F(Runs, AFailedLockingSaysWhyAndLeavesNothing) {
    write_text(home("small.txt"), "x");
    write_text(home("f.lock.keys"), "a file where the keys folder goes");
    write_bytes(home("big.bin"), random_bytes(64 * 1024, 3));
    // The same input always compresses alike: one byte short of its container
    // leaves room for the working file and the keys, not for the container.
    ASSERT_EQ(run({"encrypt", "big.bin", "probe.lock"}).status, 0);
    const rlim_t short_of_container = fs::file_size(home("probe.lock")) - 1;
    fs::remove(home("probe.lock"));
    fs::remove_all(home("probe.lock.keys"));
    fs::create_directory(home("taken"));
    const std::map<std::string, std::string> before = tree_of(home_.path());

    struct Case {
        std::vector<std::string> args;
        std::string lines;  // after the opening line
        rlim_t limit;
    };
    const Case cases[] = {
        {{"encrypt", "small.txt", "f.lock"},
         error_line("[ERR] cannot create the keys folder 'f.lock.keys': Not a directory") +
             error_line("[ERR] failed to create keys directory: f.lock.keys"),
         RLIM_INFINITY},
        // No room for the secret key (3168 bytes), in a keys folder made for it.
        {{"encrypt", "small.txt", "k.lock"},
         error_line("[ERR] cannot write 'k.lock.keys/kyber.prv': File too large") +
             error_line("[ERR] failed to write key file: k.lock.keys/kyber.prv"),
         2000},
        // The output names a folder: only the container's own step fails.
        {{"encrypt", "big.bin", "taken"}, error_line("[ERR] failed to write container: taken (Is a directory)"),
         RLIM_INFINITY},
        // No room for the container, in folders made for it.
        {{"encrypt", "big.bin", "new/sub/big.lock"},
         error_line("[ERR] failed to write container: new/sub/big.lock (File too large)"), short_of_container},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        RunResult r;
        {
            FileSizeLimit limit(c.limit);
            r = run(c.args);
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(r.out, info_line("Compressing + encrypting: " + c.args[1]) + c.lines)) << r.out;
        EXPECT_EQ(tree_of(home_.path()), before);
        expect_no_working_file();
    }
}

// The working file goes to the temporary folder: a file in a folder the user
// may not write to locks all the same, and nothing is made beside it.
TEST_F(Runs, AFileInAFolderNobodyMayWriteToLocks) {
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    fs::create_directory(home("ro"));
    write_text(home("ro/a.txt"), "alpha");
    testing_support::hand_over_to_unprivileged_user(home_.path());
    testing_support::hand_over_to_unprivileged_user(tmp_.path());
    fs::permissions(home("ro"), fs::perms::owner_read | fs::perms::owner_exec);

    RunOptions options;
    options.unprivileged = true;
    const RunResult r = run({"encrypt", "ro/a.txt", "a.lock"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tree_of(home("ro")), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
    expect_no_working_file();
    ASSERT_EQ(run({"decrypt", "a.lock", "back.txt"}, options).status, 0);
    EXPECT_EQ(read_text(home("back.txt")), "alpha");
}

// Whoever may rename entries in the temporary folder can put a file of
// theirs under a working file's name; a locking reads its working files back
// only through the descriptors that made them, so what it locks is the
// user's, file or folder.
TEST_F(Runs, AWorkingFileSwappedInTheTemporaryFolderIsNeverLocked) {
    write_text(home("f.txt"), "the user's own");
    fs::create_directory(home("d"));
    write_text(home("d/m.txt"), "the user's member");
    for (const char* input : {"f.txt", "d"}) {
        SCOPED_TRACE(input);
        RunOptions options;
        testing_support::preload(options, KILL_AT_STEP_LIB);
        options.env.emplace("ZR_SWAP_IN", tmp_.path().string());
        const RunResult r = run({"encrypt", input, "c.lock"}, options);
        ASSERT_EQ(r.status, 0) << r.out;
        expect_no_working_file();
        fs::remove_all(home("back"));
        ASSERT_EQ(run({"decrypt", "c.lock", "back"}).status, 0);
        if (fs::is_directory(home(input))) EXPECT_EQ(tree_of(home("back")), tree_of(home(input)));
        else EXPECT_EQ(read_text(home("back")), read_text(home(input)));
    }
}

// Runs a file locking, a folder locking and a restore with `shared` as the
// temporary folder, where others could rename or replace what the user
// makes (`why` says how): each is refused, with a line that names the
// folder and says why, before anything is written.
void Runs::expect_temporary_folder_refused(const fs::path& shared, const std::string& why) {
    write_text(home("f.txt"), "data");
    fs::create_directories(home("d"));
    write_text(home("d/m.txt"), "member");
    if (!fs::exists(home("r.lock"))) {
        ASSERT_EQ(run({"encrypt", "f.txt", "r.lock"}).status, 0);
    }
    const std::string refusal = error_line("[ERR] cannot create a working file in '" + shared.string() + "': " + why);
    struct Case {
        std::vector<std::string> args;
        std::string last_line;
    };
    const Case cases[] = {
        {{"encrypt", "f.txt", "c.lock"}, error_line("Compression failed.")},
        {{"encrypt", "d", "c.lock"}, error_line("[ERR] failed to pack directory.")},
        {{"decrypt", "r.lock", "back.txt"}, error_line("[ERR] failed to create a working file in the temporary folder.")},
    };
    RunOptions options;
    options.env.emplace("TMPDIR", shared.string());
    const std::map<std::string, std::string> before = tree_of(home_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const RunResult r = run(c.args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(r.out, refusal + c.last_line)) << r.out;
        EXPECT_TRUE(tree_of(home_.path()) == before) << "something was written";
    }
}

// A temporary folder that others may write and that has no sticky bit lets
// them rename or replace a working file before it is read or moved into
// place: it is refused; one with the sticky bit, as the system's own is,
// works.
TEST_F(Runs, ATemporaryFolderOthersMayReplaceFilesInIsRefused) {
    const fs::path shared = home("shared");
    fs::create_directory(shared);
    for (const fs::perms mode : {fs::perms::all, fs::perms::owner_all | fs::perms::group_all}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions(shared, mode);
        expect_temporary_folder_refused(shared, "other users may write to it and it has no sticky bit, so they "
                                                "could rename or replace the files in it");
    }
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    RunOptions options;
    options.env.emplace("TMPDIR", shared.string());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"encrypt", "f.txt", "c.lock"},
                                                 std::vector<std::string>{"encrypt", "d", "c.lock"},
                                                 std::vector<std::string>{"decrypt", "r.lock", "back.txt"}})
        EXPECT_EQ(run(args, options).status, 0) << args[1];
    EXPECT_EQ(read_text(home("back.txt")), "data");
    EXPECT_TRUE(fs::is_empty(shared));
}

// Whoever owns the temporary folder may rename anything in it, sticky bit
// or not: a folder of another user's is refused too.
TEST_F(Runs, ATemporaryFolderOfAnotherUserIsRefused) {
    SKIP_WITHOUT_ANOTHER_USER();
    const fs::path theirs = home("theirs");
    fs::create_directory(theirs);
    fs::permissions(theirs, fs::perms::all | fs::perms::sticky_bit);
    testing_support::hand_over_to_unprivileged_user(theirs);
    expect_temporary_folder_refused(theirs, "it belongs to another user, who could rename or replace the files in it");
    EXPECT_TRUE(fs::is_empty(theirs));
}

// Another user watching a folder both may write sees the names the run
// makes there and could take the names that follow from them first: the
// hidden names of its pid beside an output, the restore's working file
// named after another. No name the run uses can be foreseen, and the run
// goes through; the files they made stay as they are.
TEST_F(Runs, NamesAnotherUserCouldForeseeAreNeverUsed) {
    write_text(home("in.txt"), "data");
    for (const auto& [args, folder] : {std::pair{std::vector<std::string>{"encrypt", "in.txt", "c.lock"}, home_.path()},
                                       std::pair{std::vector<std::string>{"decrypt", "c.lock", "back.txt"}, tmp_.path()}}) {
        SCOPED_TRACE(args[0]);
        RunOptions options;
        testing_support::preload(options, KILL_AT_STEP_LIB);
        options.env.emplace("ZR_FORESEE_IN", folder.string());
        const RunResult r = run(args, options);
        EXPECT_EQ(r.status, 0) << r.out;
        int taken = 0;
        for (const std::string& name : names_in(folder)) {
            if (!name.starts_with(".zr-") && !name.ends_with(".lzma")) continue;
            ++taken;
            EXPECT_EQ(fs::file_size(folder / name), 0u) << name;
            fs::remove(folder / name);
        }
        EXPECT_GT(taken, 0) << "the other user took no name";
    }
    EXPECT_EQ(read_text(home("back.txt")), "data");
    expect_no_working_file();
}

// A file another user left where the user restores (a shared folder) lends
// its mode to nothing: the user's data gets the mode a new file of theirs
// gets, never one that opens it to that user. A file of the user's own
// keeps its mode.
TEST_F(Runs, AnotherUsersFileLendsItsModeToNothing) {
    SKIP_WITHOUT_ANOTHER_USER();
    write_text(home("report.txt"), "the user's report");
    ASSERT_EQ(run({"encrypt", "report.txt", "f.lock"}).status, 0);
    fs::create_directory(home("d"));
    write_text(home("d/report.txt"), "the user's member");
    ASSERT_EQ(run({"encrypt", "d", "d.lock"}).status, 0);
    fs::create_directory(home("out"));
    const testing_support::Umask umask(077);
    const std::pair<std::vector<std::string>, fs::path> restores[] = {
        {{"decrypt", "f.lock", "report.txt"}, home("report.txt")},
        {{"decrypt", "d.lock", "out"}, home("out/report.txt")},
    };
    for (const auto& [args, output] : restores) {
        SCOPED_TRACE(args[1]);
        for (const bool theirs : {true, false}) {
            write_text(output, "left there");
            fs::permissions(output, theirs ? fs::perms(0666) : fs::perms(0640));
            if (theirs) testing_support::hand_over_to_unprivileged_user(output);
            ASSERT_EQ(run(args, {}).status, 0);
            EXPECT_EQ(testing_support::mode_of(output), theirs ? 0600u : 0640u) << (theirs ? "theirs" : "own");
            struct stat st {};
            ASSERT_EQ(::stat(output.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_NE(read_text(output), "left there");
        }
    }
}

// What an ordinary user meets: a locking that fails names the file or
// folder and the system's reason, and leaves nothing.
TEST_F(Runs, AFailedLockingNamesWhatItCouldNotUse) {
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    write_text(home("in.txt"), "data");
    testing_support::hand_over_to_unprivileged_user(home_.path());
    testing_support::hand_over_to_unprivileged_user(tmp_.path());
    // Made after the hand-over: another user's.
    write_text(home("secret.txt"), "not yours");
    fs::permissions(home("secret.txt"), fs::perms::owner_read | fs::perms::owner_write);
    for (const char* folder : {"rk.lock.keys", "noout", "roottmp"}) fs::create_directory(home(folder));
    const std::map<std::string, std::string> before = tree_of(home_.path());

    struct Case {
        std::vector<std::string> args;
        std::string lines;  // after the opening line
        fs::path tmp;
    };
    const Case cases[] = {
        {{"encrypt", "secret.txt", "s.lock"},
         error_line("[ERR] cannot read 'secret.txt': Permission denied") + error_line("Compression failed."),
         tmp_.path()},
        {{"encrypt", "in.txt", "rk.lock"},
         error_line("[ERR] cannot write 'rk.lock.keys/kyber.pub': Permission denied") +
             error_line("[ERR] failed to write key file: rk.lock.keys/kyber.pub"),
         tmp_.path()},
        {{"encrypt", "in.txt", "noout/x.lock"},
         error_line("[ERR] cannot create the keys folder 'noout/x.lock.keys': Permission denied") +
             error_line("[ERR] failed to create keys directory: noout/x.lock.keys"),
         tmp_.path()},
        {{"encrypt", "in.txt", "t.lock"},
         error_line("[ERR] cannot create a working file in '" + home("roottmp").string() + "': Permission denied") +
             error_line("Compression failed."),
         home("roottmp")},
        {{"encrypt", "in.txt", "t.lock"},
         error_line("[ERR] cannot create a working file in '" + home("gone").string() +
                    "': No such file or directory") +
             error_line("Compression failed."),
         home("gone")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " into " + c.args[2] + " with the temporary folder " + c.tmp.string());
        RunOptions options;
        options.unprivileged = true;
        options.env.emplace("TMPDIR", c.tmp.string());
        const RunResult r = run(c.args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(r.out, info_line("Compressing + encrypting: " + c.args[1]) + c.lines)) << r.out;
        EXPECT_EQ(tree_of(home_.path()), before);
        expect_no_working_file();
    }
}

// What an ordinary user meets: a restore that can't read the container or
// a key file, or make the folder its output goes in, names it and the
// system's reason.
TEST_F(Runs, AFailedRestoreNamesWhatItCouldNotUse) {
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    write_text(home("in.txt"), "data");
    for (const char* container : {"u.lock", "k.lock", "c.lock", "p.lock"})
        ASSERT_EQ(run({"encrypt", "in.txt", container}).status, 0);
    fs::create_directory(home("ro"));
    testing_support::hand_over_to_unprivileged_user(home_.path());
    testing_support::hand_over_to_unprivileged_user(tmp_.path());
    for (const char* unreadable : {"u.lock", "k.lock.keys/kyber.prv", "c.lock.keys/cipher.key"})
        fs::permissions(home(unreadable), fs::perms::none);
    fs::permissions(home("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    struct Case {
        std::string container;
        std::string output;
        std::string lines;  // what the run prints, in a row
    };
    const Case cases[] = {
        {"u.lock", "back.txt",
         info_line("Decrypting + decompressing: u.lock") +
             error_line("[ERR] cannot read 'u.lock': Permission denied") + error_line("Encrypted file not found.")},
        {"k.lock", "back.txt",
         info_line("Decrypting + decompressing: k.lock") +
             error_line("[ERR] cannot read 'k.lock.keys/kyber.prv': Permission denied") +
             error_line("[ERR] Missing k.lock.keys/kyber.prv or k.lock.keys/cipher.key")},
        {"c.lock", "back.txt",
         info_line("Decrypting + decompressing: c.lock") +
             error_line("[ERR] cannot read 'c.lock.keys/cipher.key': Permission denied") +
             error_line("[ERR] Missing c.lock.keys/kyber.prv or c.lock.keys/cipher.key")},
        {"p.lock", "ro/new/out.txt",
         error_line("[ERR] cannot create the folder 'ro/new': Permission denied") +
             error_line("[ERR] cannot put the restored file in place at 'ro/new/out.txt': Permission denied")},
    };
    RunOptions options;
    options.unprivileged = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        const RunResult r = run({"decrypt", c.container, c.output}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(r.out, c.lines)) << r.out;
        EXPECT_FALSE(fs::exists(home("back.txt")));
        EXPECT_TRUE(fs::is_empty(home("ro")));
        expect_no_working_file();
    }
}

// The system lists a file under /proc with a size of 0, yet it holds text:
// a member is packed to its end, whatever size it was listed with, and the
// members after it keep their places.
TEST_F(Runs, AMemberThatHoldsMoreThanItsListedSizeIsPackedWhole) {
    const std::string version = read_text("/proc/version");
    ASSERT_FALSE(version.empty());
    ASSERT_EQ(fs::file_size("/proc/version"), 0u);
    fs::create_directory(home("d"));
    write_text(home("d/a.txt"), "before");
    fs::create_symlink("/proc/version", home("d/version"));
    write_text(home("d/z.txt"), "after");
    ASSERT_EQ(run({"encrypt", "d", "d.lock"}).status, 0);
    ASSERT_EQ(run({"decrypt", "d.lock", "back"}).status, 0);
    EXPECT_EQ(tree_of(home("back")),
              (std::map<std::string, std::string>{{"a.txt", "before"}, {"version", version}, {"z.txt", "after"}}));
}

// Every name that fits its folder can be locked into, staged files included.
TEST_F(Runs, LongNamesThatFitTheirFolderWork) {
    const std::string output(250, 'o');  // its keys folder's name is 255 bytes long
    write_text(home("in.txt"), "long");
    ASSERT_EQ(run({"encrypt", "in.txt", output}).status, 0);
    ASSERT_EQ(run({"decrypt", output, "back.txt"}).status, 0);
    EXPECT_EQ(read_text(home("back.txt")), "long");
}

// The user's files in `home("P")` and a folder `team` the user shares with
// another user through its group (no sticky bit), for runs played against
// that user.
void Runs::share_team_folder() {
    fs::create_directories(home("P/sub"));
    write_text(home("P/notes.txt"), "the user's notes");
    testing_support::share_through_group(home("team"));
}

// A link of another user's leads nowhere: in a folder the user shares, they
// could point it at any folder or keys of the user's. A keys folder, a
// restore's way to its output and a temporary folder reached through one
// are refused before anything is written, with a line that names the link.
TEST_F(Runs, AnotherUsersLinkLeadsNowhere) {
    SKIP_WITHOUT_ANOTHER_USER();
    share_team_folder();
    write_text(home("secret.txt"), "the user's other secret");
    write_text(home("in.txt"), "restored");
    ASSERT_EQ(run({"encrypt", "secret.txt", "secret.lock"}).status, 0);
    ASSERT_EQ(run({"encrypt", "in.txt", "c.lock"}).status, 0);
    ASSERT_EQ(run({"encrypt", "P", "d.lock"}).status, 0);
    const auto theirs = [&](const fs::path& target, const std::string& link) {
        fs::create_symlink(target, home(link));
        testing_support::hand_over_to_unprivileged_user(home(link));
    };
    theirs(home("secret.lock.keys"), "team/c.lock.keys");
    theirs(home("P"), "team/proj");
    theirs(tmp_.path(), "team/tl");
    const std::string who = "belongs to another user (nobody), who could change where it leads";
    struct Case {
        std::vector<std::string> args;
        const char* tmpdir;
        std::string lines;
    };
    const Case cases[] = {
        {{"encrypt", "in.txt", "team/c.lock"}, nullptr,
         error_line("[ERR] cannot create the keys folder 'team/c.lock.keys': the link 'team/c.lock.keys' " + who) +
             error_line("[ERR] failed to create keys directory: team/c.lock.keys")},
        {{"decrypt", "c.lock", "team/proj/notes.txt"}, nullptr,
         error_line("[ERR] cannot put the restored file in place at 'team/proj/notes.txt': the link 'team/proj' " +
                    who)},
        {{"decrypt", "d.lock", "team/proj/sub/.."}, nullptr,
         error_line("[ERR] cannot restore 'team/proj/sub/..': the link 'team/proj' " + who)},
        {{"decrypt", "c.lock", "back.txt"}, "team/tl",
         error_line("[ERR] cannot create a working file in 'team/tl': the link 'team/tl' " + who) +
             error_line("[ERR] failed to create a working file in the temporary folder.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        const std::map<std::string, std::string> before = tree_of(home_.path());
        RunOptions options;
        if (c.tmpdir != nullptr) options.env["TMPDIR"] = c.tmpdir;
        const RunResult r = run(c.args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(r.out, c.lines)) << r.out;
        EXPECT_TRUE(tree_of(home_.path()) == before) << "something was written";
        expect_no_working_file();
    }
    ASSERT_EQ(run({"decrypt", "secret.lock", "again.txt"}).status, 0) << "its keys are the user's still";
    EXPECT_EQ(read_text(home("again.txt")), "the user's other secret");
}

// A link is followed when the user made it, or when it belongs to the owner
// of the folder it stands in, who could put anything at that name anyway.
TEST_F(Runs, LinksOfTheUserOrOfTheFoldersOwnerAreFollowed) {
    SKIP_WITHOUT_ANOTHER_USER();
    share_team_folder();
    write_text(home("in.txt"), "restored");
    ASSERT_EQ(run({"encrypt", "in.txt", "c.lock"}).status, 0);
    fs::create_symlink(home("P"), home("team/mine"));
    fs::create_directory(home("their_own"));
    fs::create_symlink(home("P/sub"), home("their_own/link"));
    testing_support::hand_over_to_unprivileged_user(home("their_own"));
    for (const char* output : {"team/mine/a.txt", "their_own/link/b.txt"}) {
        SCOPED_TRACE(output);
        const RunResult r = run({"decrypt", "c.lock", output});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_text(home(output)), "restored");
    }
    EXPECT_EQ(read_text(home("P/a.txt")), "restored");
    EXPECT_EQ(read_text(home("P/sub/b.txt")), "restored");
}

// Whoever may write the folder above a keys folder may rename the checked
// folder away and put one of theirs in its place while the locking runs:
// theirs receives nothing of it, and the locking fails with a line, the
// old container and the keys that open it left as they were.
TEST_F(Runs, AKeysFolderReplacedAfterItsCheckReceivesNothing) {
    write_text(home("old.txt"), "the old content");
    write_text(home("new.txt"), "the new content");
    ASSERT_EQ(run({"encrypt", "old.txt", "c.lock"}).status, 0);
    const std::map<std::string, std::string> keys = tree_of(home("c.lock.keys"));
    const std::vector<std::uint8_t> container = read_bytes(home("c.lock"));
    RunOptions options;
    testing_support::preload(options, KILL_AT_STEP_LIB);
    options.env.emplace("ZR_REPLACE_FOLDER", "c.lock.keys");
    options.env.emplace("ZR_REPLACE_AT", "create");
    const RunResult r = run({"encrypt", "new.txt", "c.lock"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(holds(r.out, error_line("[ERR] cannot use the keys folder 'c.lock.keys': it was moved or replaced "
                                        "while this locking ran")))
        << r.out;
    EXPECT_TRUE(fs::is_empty(home("c.lock.keys"))) << "their folder received the user's keys";
    EXPECT_EQ(tree_of(home("c.lock.keys.moved")), keys);
    EXPECT_EQ(read_bytes(home("c.lock")), container);
    expect_no_working_file();
}

// A restore moves its file into place from the temporary folder it checked:
// one renamed away meanwhile, and another put at its name with a file of
// theirs under the working file's name, hands the user nothing of theirs.
TEST_F(Runs, ATemporaryFolderReplacedAfterItsCheckHandsOverNothing) {
    write_text(home("in.txt"), "the user's data");
    ASSERT_EQ(run({"encrypt", "in.txt", "c.lock"}).status, 0);
    const fs::path tl = home("tl");
    fs::create_directory(tl);
    RunOptions options;
    options.env["TMPDIR"] = tl.string();
    testing_support::preload(options, KILL_AT_STEP_LIB);
    options.env.emplace("ZR_REPLACE_FOLDER", "tl");
    options.env.emplace("ZR_REPLACE_AT", "rename");
    const RunResult r = run({"decrypt", "c.lock", "back.txt"}, options);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_text(home("back.txt")), "the user's data");
    ASSERT_EQ(names_in(tl).size(), 1u) << "their file is not where they left it";
    EXPECT_EQ(read_text(tl / *names_in(tl).begin()), "not the user's data");
    EXPECT_TRUE(fs::is_empty(home("tl.moved"))) << "a working file was left behind";
}

// A restore that reads the keys of one locking and the container of the
// next, because that locking went through in between, reads both again
// once no locking runs, and restores the container that stands.
TEST_F(Runs, ARestoreThatOverlapsALockingReadsOnePair) {
    write_text(home("old.txt"), "the old content");
    write_text(home("new.txt"), "the new content");
    ASSERT_EQ(run({"encrypt", "old.txt", "c.lock"}).status, 0);
    RunResult locking;
    RunOptions restore;
    testing_support::preload(restore, KILL_AT_STEP_LIB);
    restore.env.emplace("ZR_STOP_AT_OPEN", "c.lock");  // its keys read, the container not yet
    restore.while_running = [&](pid_t pid) {
        const bool stops = comes_to([&] { return state_of(pid) == 'T'; });
        EXPECT_TRUE(stops);
        if (stops) locking = run({"encrypt", "new.txt", "c.lock"});
        ::kill(pid, SIGCONT);
    };
    const RunResult r = run({"decrypt", "c.lock", "back.txt"}, restore);
    EXPECT_EQ(locking.status, 0) << locking.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(holds(r.out, info_line("a locking into 'c.lock' ran while it was read; reading the container and "
                                       "its keys again once it is done")))
        << r.out;
    EXPECT_EQ(read_text(home("back.txt")), "the new content");
}

}  // namespace
