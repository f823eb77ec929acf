#include "shared/signal_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace {

// A run has a handful of working files at once (a pack, its compressed copy,
// three staged key files and a container, or one restored member).
constexpr int kSlots = 64;

struct Slot {
    std::atomic<bool> used{false};
    int dir = AT_FDCWD;
    bool folder = false;
    char name[PATH_MAX] = {};
};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the table without locks");

Slot g_slots[kSlots];

// Every signal whose default action ends the process, but SIGKILL, which
// can't be caught. The real-time signals are added where they are known.
constexpr int kEnding[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS, SIGFPE,
                           SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE,   SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                           SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS};

// Signals a faulting instruction raises: holding them back would only make
// the kernel end the run without the cleanup.
bool raised_by_a_fault(int sig) {
    return sig == SIGILL || sig == SIGTRAP || sig == SIGBUS || sig == SIGFPE || sig == SIGSEGV || sig == SIGSYS;
}

template <typename Visit>
void for_each_ending_signal(Visit visit) {
    for (const int sig : kEnding) visit(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) visit(sig);
}

// The signals held back while a working file is made and listed, during a
// commit, and while the handler runs.
sigset_t cleanup_signals() {
    sigset_t set;
    sigemptyset(&set);
    for_each_ending_signal([&](int sig) {
        if (!raised_by_a_fault(sig)) sigaddset(&set, sig);
    });
    return set;
}

Slot* find(int dir, const std::string& name) {
    for (Slot& slot : g_slots)
        if (slot.used.load(std::memory_order_acquire) && slot.dir == dir && name == slot.name) return &slot;
    return nullptr;
}

void list(int dir, const std::string& name, bool folder = false) {
    if (name.size() >= PATH_MAX || find(dir, name) != nullptr) return;
    for (Slot& slot : g_slots) {
        if (slot.used.load(std::memory_order_acquire)) continue;
        slot.dir = dir;
        slot.folder = folder;
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
        // Published only once whole: the handler never sees half a name.
        slot.used.store(true, std::memory_order_release);
        return;
    }
}

// Only async-signal-safe calls: unlinkat on names stored beforehand, then the
// default action, which ends the run with the signal's usual status. Files
// go first, then the folders, each only when it is empty: a folder is listed
// after its parent, so in a later slot, and the walk back reaches it first.
extern "C" void on_signal(int sig) {
    const int saved_errno = errno;
    for (Slot& slot : g_slots)
        if (slot.used.load(std::memory_order_acquire) && !slot.folder) ::unlinkat(slot.dir, slot.name, 0);
    for (int i = kSlots - 1; i >= 0; --i)
        if (g_slots[i].used.load(std::memory_order_acquire) && g_slots[i].folder)
            ::unlinkat(g_slots[i].dir, g_slots[i].name, AT_REMOVEDIR);
    // SA_RESETHAND has restored the default action; the signal is blocked
    // while this handler runs and takes effect as soon as it returns.
    ::raise(sig);
    errno = saved_errno;
}

// Gives every ending signal whose action is still `from` the action `to`:
// one the run was told to ignore stays ignored, one a sanitizer watches
// stays its.
void replace_action(void (*from)(int), const struct sigaction& to) {
    for_each_ending_signal([&](int sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != from)
            return;
        ::sigaction(sig, &to, nullptr);
    });
}

}  // namespace

void remove_listed_files_on_signal() {
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_mask = cleanup_signals();  // one cleanup at a time, whichever signal came
    action.sa_flags = SA_RESETHAND;
    replace_action(SIG_DFL, action);
}

void ignore_closed_pipe_from_now_on() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void ignore_ending_signals_from_now_on() {
    // Ignored, a signal that waits is dropped too.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    replace_action(on_signal, ignore);
}

int create_listed_file(int dir, const std::string& name, int extra_flags) {
    const SignalsHeld held;
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | extra_flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) list(dir, name);
    return fd;
}

int create_listed_file_named(int dir, const std::function<std::string(int)>& name_for, std::string& made,
                             int extra_flags) {
    errno = EEXIST;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = name_for(attempt);
        if (name.empty()) continue;
        made = std::move(name);
        const int fd = create_listed_file(dir, made, extra_flags);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool make_listed_folder(int dir, const std::string& name, mode_t mode) {
    const SignalsHeld held;
    if (::mkdirat(dir, name.c_str(), mode) != 0) return false;
    list(dir, name, /*folder=*/true);
    return true;
}

void list_folder(int dir, const std::string& name) { list(dir, name, /*folder=*/true); }

std::string unguessable_hex() {
    unsigned char bytes[16];
    ssize_t got;
    do {
        got = ::getrandom(bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof bytes)) {
        // Only a kernel without the call gets here. A clash is still never
        // taken for a free name: every such file is created exclusively.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid();
        std::memcpy(bytes, &now, sizeof now);
        std::memcpy(bytes + sizeof now, &now, sizeof now);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::string staged_file_name() { return ".zr-" + unguessable_hex() + ".tmp"; }

void unlist_file(int dir, const std::string& name) {
    if (Slot* slot = find(dir, name)) slot->used.store(false, std::memory_order_release);
}

void remove_listed_file(int dir, const std::string& name) {
    ::unlinkat(dir, name.c_str(), 0);
    unlist_file(dir, name);
}

void remove_listed_folder(int dir, const std::string& name) {
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    unlist_file(dir, name);
}

SignalsHeld::SignalsHeld() {
    const sigset_t set = cleanup_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

bool SignalsHeld::one_came() const {
    sigset_t waiting;
    if (::sigpending(&waiting) != 0) return false;
    bool came = false;
    for_each_ending_signal([&](int sig) { came = came || (!raised_by_a_fault(sig) && sigismember(&waiting, sig) == 1); });
    return came;
}
