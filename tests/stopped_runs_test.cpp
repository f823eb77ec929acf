// A run stopped by Ctrl-C, a closed terminal, a kill, a closed pipe or any
// other signal that ends it leaves no working file behind: each of them
// holds plaintext or half an output. Each case stops a real run the moment
// the working file it is about appears. What a SIGKILL, which can't be
// caught, leaves is readable by its owner alone. A closed pipe ends a run only
// until its output is in place.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::names_in;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

class Signals : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = testing_support::install_program(BRAMBLESEAL_BIN, home_.path());
        glimmerhide_ = testing_support::install_program(GLIMMERHIDE_BIN, home_.path());
        // Random bytes: compression has nothing to shorten, so the stream and
        // every step after it take long enough to be caught in the act.
        testing_support::write_bytes(home("big.bin"), testing_support::random_bytes(4 << 20, 7));
    }

    fs::path home(const std::string& name) const { return home_.path() / name; }

    // Runs the program, and sends `sig` once a file that `wanted` accepts
    // appears in `watched`.
    RunResult stop_when(const std::vector<std::string>& args, const fs::path& watched,
                        const std::function<bool(const std::string&)>& wanted, int sig) {
        return stop_when(program_, args, watched, wanted, sig);
    }
    RunResult stop_when(const fs::path& program, const std::vector<std::string>& args, const fs::path& watched,
                        const std::function<bool(const std::string&)>& wanted, int sig) {
        const testing_support::FileWatch watch(watched, IN_CREATE);
        RunOptions options;
        options.env = {{"TMPDIR", tmp_.path().string()}};
        options.while_running = [&](pid_t pid) {
            caught_ = watch.await(wanted);
            ::kill(pid, sig);
        };
        return testing_support::run_program(program, args, options);
    }

    void lock_big() { ASSERT_EQ(testing_support::run_program(program_, {"encrypt", "big.bin", "big.lock"}).status, 0); }

    // A carrier image and a stego image made from it, for Glimmerhide.
    void make_stego() {
        // The smallest PNG a chunk walk accepts: the signature and an IEND chunk.
        testing_support::write_bytes(home("carrier.png"), {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0,
                                                           'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
        ASSERT_EQ(testing_support::run_program(glimmerhide_, {"embed", "big.bin", "carrier.png", "stego.png"}).status,
                  0);
    }

    TempDir home_, tmp_;
    fs::path program_, glimmerhide_;
    bool caught_ = false;
};

// The hidden name a file gets while it is staged beside its place.
bool staged(const std::string& name) { return name.starts_with(".zr-"); }

// Neither the compressed copy in the temporary folder nor the keys folder
// made for the container outlives the run.
TEST_F(Signals, LockingLeavesNoCompressedCopyOfTheInput) {
    const std::set<std::string> before = names_in(home_.path());
    const RunResult r = stop_when({"encrypt", "big.bin", "big.lock"}, tmp_.path(),
                                  [](const std::string& name) { return name.starts_with("brsl_lock_"); }, SIGINT);
    ASSERT_TRUE(caught_) << r.out;
    EXPECT_EQ(r.signal, SIGINT) << "ends as the signal says, for the shell to see";
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
    EXPECT_EQ(names_in(home_.path()), before);
}

TEST_F(Signals, LockingLeavesNoStagedKeyFile) {
    fs::create_directory(home("big.lock.keys"));  // taken as it is, and watched from the start
    const std::set<std::string> before = names_in(home_.path());
    const RunResult r = stop_when({"encrypt", "big.bin", "big.lock"}, home("big.lock.keys"),
                                  [](const std::string& name) { return name.starts_with(".zr-"); }, SIGTERM);
    ASSERT_TRUE(caught_) << r.out;
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_TRUE(fs::is_empty(home("big.lock.keys")));
    EXPECT_EQ(names_in(home_.path()), before);
}

TEST_F(Signals, LockingAFolderLeavesNoPack) {
    fs::create_directory(home("folder"));
    fs::rename(home("big.bin"), home("folder/big.bin"));
    const RunResult r = stop_when({"encrypt", "folder", "folder.lock"}, tmp_.path(),
                                  [](const std::string& name) { return name.starts_with("brsl_pack_"); }, SIGHUP);
    ASSERT_TRUE(caught_) << r.out;
    EXPECT_EQ(r.signal, SIGHUP);
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
    EXPECT_FALSE(fs::exists(home("folder.lock")));
}

TEST_F(Signals, RestoringLeavesNoDecryptedWorkingFiles) {
    lock_big();
    // The restored stream, then the compressed one.
    for (const char* prefix : {"brsl_decrypt_", "brsl_stream_"}) {
        SCOPED_TRACE(prefix);
        const RunResult r = stop_when({"decrypt", "big.lock", "back.bin"}, tmp_.path(),
                                      [&](const std::string& name) { return name.starts_with(prefix); }, SIGINT);
        ASSERT_TRUE(caught_) << r.out;
        EXPECT_EQ(r.signal, SIGINT);
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
        EXPECT_FALSE(fs::exists(home("back.bin")));
    }
}

// Glimmerhide writes its output under a hidden name beside it, then renames
// it into place: an extracted secret is plaintext, and half a stego image is
// no image.
TEST_F(Signals, GlimmerhideLeavesNoHalfWrittenOutput) {
    make_stego();
    const std::set<std::string> before = names_in(home_.path());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"embed", "big.bin", "carrier.png", "out.png"},
                                                 std::vector<std::string>{"extract", "stego.png", "back.bin"}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = stop_when(glimmerhide_, args, home_.path(), staged, SIGINT);
        ASSERT_TRUE(caught_) << r.out << r.err;
        EXPECT_EQ(r.signal, SIGINT);
        EXPECT_EQ(names_in(home_.path()), before);
    }
}

// Not only Ctrl-C, a closed terminal and a kill end a run: so do Ctrl-\, a
// closed pipe, a file size limit, a user signal and a timer, in locking,
// restoring and Glimmerhide alike.
TEST_F(Signals, EverySignalThatEndsARunLeavesNothing) {
    fs::create_directory(home("folder"));
    testing_support::write_bytes(home("folder/big.bin"), testing_support::random_bytes(4 << 20, 8));
    lock_big();
    make_stego();
    const std::set<std::string> before = names_in(home_.path());
    const auto in_tmp = [](const std::string& prefix) {
        return [prefix](const std::string& name) { return name.starts_with(prefix); };
    };
    for (const int sig : {SIGQUIT, SIGPIPE, SIGXFSZ, SIGUSR1, SIGALRM}) {
        SCOPED_TRACE(::strsignal(sig));
        struct Run {
            fs::path program;
            std::vector<std::string> args;
            fs::path watched;
            std::function<bool(const std::string&)> wanted;
        };
        const Run runs[] = {{program_, {"encrypt", "folder", "folder.lock"}, tmp_.path(), in_tmp("brsl_pack_")},
                            {program_, {"decrypt", "big.lock", "back.bin"}, tmp_.path(), in_tmp("brsl_decrypt_")},
                            {glimmerhide_, {"extract", "stego.png", "back.bin"}, home_.path(), staged}};
        for (const Run& run : runs) {
            SCOPED_TRACE(run.args[0]);
            const RunResult r = stop_when(run.program, run.args, run.watched, run.wanted, sig);
            ASSERT_TRUE(caught_) << r.out << r.err;
            EXPECT_EQ(r.signal, sig);
            EXPECT_TRUE(fs::is_empty(tmp_.path()));
            EXPECT_EQ(names_in(home_.path()), before);
        }
    }
}

// A reader of the run's lines that is gone before its output is in place
// ends the run at its first line, and the folder's pack goes with it.
TEST_F(Signals, AClosedPipeEndsALockingWithoutLeavingThePack) {
    fs::create_directory(home("folder"));
    fs::rename(home("big.bin"), home("folder/big.bin"));
    const std::set<std::string> before = names_in(home_.path());
    RunOptions options;
    options.env = {{"TMPDIR", tmp_.path().string()}};
    options.reader_gone = true;
    const RunResult r = testing_support::run_program(program_, {"encrypt", "folder", "folder.lock"}, options);
    EXPECT_EQ(r.signal, SIGPIPE) << r.err;
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
    EXPECT_EQ(names_in(home_.path()), before);
}

// Once its output is in place a run has done its work: a reader of its lines
// that goes away then (`| head -1`, `| true`) leaves it a success, which a
// script must not retry or report as failed. The reader goes the moment the
// output is renamed into place, so every line after that meets a closed pipe.
TEST_F(Signals, AReaderGoneOnceTheOutputIsInPlaceLeavesTheRunASuccess) {
    using testing_support::read_text;
    using testing_support::run_program;
    fs::create_directory(home("folder"));
    testing_support::write_text(home("folder/a.txt"), "folder contents");
    testing_support::write_text(home("small.txt"), "small contents");
    ASSERT_EQ(run_program(program_, {"encrypt", "small.txt", "small.lock"}).status, 0);
    make_stego();
    // Glimmerhide in a folder of its own, with no key pair yet.
    const fs::path fresh = testing_support::install_program(GLIMMERHIDE_BIN, home("fresh"));
    struct Run {
        fs::path program;
        std::vector<std::string> args;
        std::string answers;  // for the wizard
        std::string output;   // the name the reader goes away at, once it is in place
        std::function<void()> check;
    };
    const Run runs[] = {
        {program_, {"encrypt", "folder", "folder.lock"}, "", "folder.lock",
         [&] {
             ASSERT_EQ(run_program(program_, {"decrypt", "folder.lock", "back"}).status, 0);
             EXPECT_EQ(testing_support::tree_of(home("back")),
                       (std::map<std::string, std::string>{{"a.txt", "folder contents"}}));
         }},
        // Language en, mode decrypt, the container, the output, the keys beside the container.
        {program_, {}, "2\n2\nsmall.lock\nrestored.txt\n1\n", "restored.txt",
         [&] { EXPECT_EQ(read_text(home("restored.txt")), "small contents"); }},
        {glimmerhide_, {"embed", "small.txt", "carrier.png", "out.png"}, "", "out.png",
         [&] {
             ASSERT_EQ(run_program(glimmerhide_, {"extract", "out.png", "back.txt"}).status, 0);
             EXPECT_EQ(read_text(home("back.txt")), "small contents");
         }},
        {glimmerhide_, {"extract", "stego.png", "extracted.bin"}, "", "extracted.bin",
         [&] { EXPECT_EQ(read_text(home("extracted.bin")), read_text(home("big.bin"))); }},
        // kyber.pub is saved last; embedding checks that it belongs to kyber.prv.
        {fresh, {"genkeys"}, "", "kyber.pub",
         [&] {
             EXPECT_EQ(run_program(fresh, {"embed", home("small.txt").string(), home("carrier.png").string(), "new.png"})
                           .status,
                       0);
         }},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.args.empty() ? "wizard" : run.args[0]);
        RunOptions options;
        options.stdin_text = run.answers;
        options.env = {{"TMPDIR", tmp_.path().string()}, {"ZR_READER_GONE_AT", run.output}};
        testing_support::preload(options, KILL_AT_STEP_LIB);
        const RunResult r = run_program(run.program, run.args, options);
        EXPECT_EQ(r.signal, 0) << r.out << r.err;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
        for (const std::string& name : names_in(run.program.parent_path())) EXPECT_FALSE(staged(name)) << name;
        run.check();
    }
}

// SIGKILL can't be caught: a staged output or a restored member that it
// cuts short stays, but only its owner can read it.
TEST_F(Signals, WhatAKillLeavesIsItsOwnersAlone) {
    // Files made with the usual mode would be readable by all.
    const testing_support::Umask umask(022);
    lock_big();
    make_stego();
    fs::create_directory(home("folder"));
    fs::rename(home("big.bin"), home("folder/big.bin"));
    ASSERT_EQ(testing_support::run_program(program_, {"encrypt", "folder", "folder.lock"}).status, 0);
    // A member that replaces a file is synced before it goes into place,
    // which gives the kill time to come while it is being written.
    fs::create_directory(home("out"));
    testing_support::write_bytes(home("out/big.bin"), {'o', 'l', 'd'});
    struct Run {
        fs::path program;
        std::vector<std::string> args;
        fs::path watched;
    };
    const Run runs[] = {{glimmerhide_, {"extract", "stego.png", "back.bin"}, home_.path()},
                        {program_, {"decrypt", "folder.lock", "out"}, home("out")}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.args[0]);
        const RunResult r = stop_when(run.program, run.args, run.watched, staged, SIGKILL);
        ASSERT_TRUE(caught_) << r.out << r.err;
        ASSERT_EQ(r.signal, SIGKILL);
        int left = 0;
        for (const std::string& name : names_in(run.watched)) {
            if (!staged(name)) continue;
            ++left;
            EXPECT_EQ(testing_support::mode_of(run.watched / name), 0600u) << name;
        }
        if (left == 0) GTEST_SKIP() << "the kill came after the file was in place";
    }
}

// A locking told to stop while it commits stops only before the container's
// rename, the step that can't be undone, and then leaves the container and
// keys that were there, or none; from that rename on it has done what it
// was for, and says so, with status 0. Never is a locking reported as
// failed while its container took another's place. SIGTERM comes at each
// link, rename or unlink of a re-locking and of a first locking in turn.
TEST_F(Signals, ALockingSignalledWhileItCommitsTellsTheTruth) {
    using testing_support::read_text;
    using testing_support::run_program;
    testing_support::write_text(home("old.txt"), "the old content");
    testing_support::write_text(home("new.txt"), "the new content");
    for (const bool relocking : {true, false}) {
        SCOPED_TRACE(relocking ? "re-locking" : "first locking");
        int stopped = 0;
        int succeeded = 0;
        for (int step = 1; step <= 16; ++step) {
            SCOPED_TRACE(step);
            fs::remove_all(home("c.lock.keys"));
            fs::remove(home("c.lock"));
            if (relocking) {
                ASSERT_EQ(run_program(program_, {"encrypt", "old.txt", "c.lock"}).status, 0);
            }
            RunOptions options;
            options.env = {{"TMPDIR", tmp_.path().string()}, {"ZR_SIGNAL_AT_STEP", std::to_string(step)}};
            testing_support::preload(options, KILL_AT_STEP_LIB);
            const RunResult r = run_program(program_, {"encrypt", "new.txt", "c.lock"}, options);
            const bool says_ok = r.out.find("Encrypted file written: c.lock") != std::string::npos;
            EXPECT_TRUE(fs::is_empty(tmp_.path()));
            for (const std::string& name : names_in(home_.path())) EXPECT_FALSE(staged(name)) << name;
            if (r.signal == SIGTERM) {
                ++stopped;
                EXPECT_FALSE(says_ok) << r.out;
                if (!relocking) {
                    EXPECT_FALSE(fs::exists(home("c.lock"))) << "a container appeared for a failed locking";
                    continue;
                }
            } else {
                ++succeeded;
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_TRUE(says_ok) << r.out;
            }
            fs::remove(home("back.txt"));
            ASSERT_EQ(run_program(program_, {"decrypt", "c.lock", "back.txt"}).status, 0);
            EXPECT_EQ(read_text(home("back.txt")), r.signal == SIGTERM ? "the old content" : "the new content");
        }
        EXPECT_GT(stopped, 0);
        EXPECT_GT(succeeded, 0);
    }
}

}  // namespace
