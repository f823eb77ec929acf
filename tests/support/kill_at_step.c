/* Ends the process with SIGKILL at a chosen step, as a kill -9 or a power
 * loss would: the Nth call (ZR_KILL_AT_STEP=N) of link, rename or unlink,
 * all their forms counted together, just before it happens. Loaded into a
 * run of a program with LD_PRELOAD, it stops that run at each step that puts
 * a file in place or takes one away, in turn. With ZR_LINK_FAILS set, link
 * fails as it does where the file system has no hard links (FAT, exFAT).
 *
 * With ZR_READER_GONE_AT=NAME, the reader of the run's standard output
 * goes away the moment a link or rename has put a file called NAME in place:
 * standard output becomes a pipe whose reading end is closed, so the run's
 * next write to it meets a closed pipe, whenever the run gets to it.
 *
 * With ZR_SWAP_IN=FOLDER, another user who may rename entries in FOLDER
 * strikes whenever the run opens one of its working files there (a name
 * starting "brsl_") again by its name, to read it: the file is moved aside
 * to NAME.moved and a file of theirs takes its name, just before the open.
 *
 * With ZR_FORESEE_IN=FOLDER, another user who may create files in FOLDER
 * takes every name there the run could be foreseen to use: when the run
 * starts, the hidden names made of its pid and a count
 * (.zr-PID-0.tmp to .zr-PID-255.tmp), and whenever the run creates a file
 * there, that name with ".lzma" after it.
 *
 * With ZR_STOP_AT_MKDIR=NAME, the run stops itself (SIGSTOP) right after it
 * makes a folder called NAME, the first time, for a test to act meanwhile
 * and then let it go on with SIGCONT.
 *
 * With ZR_GONE_BEFORE_OPEN=NAME, a folder called NAME is taken away just
 * before the run first opens it as a folder, as a locking that failed takes
 * away the keys folder it made.
 *
 * With ZR_SIGNAL_AT_STEP=N, the run is sent SIGTERM, as a kill or a
 * shutdown would send it, at the step where ZR_KILL_AT_STEP=N kills it.
 *
 * With ZR_REPLACE_FOLDER=NAME, another user who may write the folder above
 * a folder called NAME renames that folder away (to NAME.moved) and puts a
 * folder of theirs, mode 0777, in its place, once: with ZR_REPLACE_AT=create
 * just before the run first creates a file in it; with ZR_REPLACE_AT=rename
 * just before it first renames or links a file from it, and theirs then
 * holds a file of theirs (mode 0666) under that file's name.
 *
 * With ZR_STOP_AT_OPEN=NAME, the run stops itself (SIGSTOP) just before it
 * first opens a file called NAME to read it, for a test to act meanwhile. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void step(void) {
    static int taken;
    const char* kill_at = getenv("ZR_KILL_AT_STEP");
    const char* signal_at = getenv("ZR_SIGNAL_AT_STEP");
    ++taken;
    if (kill_at != NULL && taken == atoi(kill_at)) raise(SIGKILL);
    if (signal_at != NULL && taken == atoi(signal_at)) kill(getpid(), SIGTERM);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* Whether the last part of `path` is `name`. */
static int named(const char* path, const char* name) {
    const char* slash = strrchr(path, '/');
    return name != NULL && strcmp(slash != NULL ? slash + 1 : path, name) == 0;
}

/* The path of the folder that holds `path`, taken relative to `dir` as the
 * *at calls take it, into `folder`; 0 when it can't be told. */
static int folder_of(int dir, const char* path, char* folder, size_t size) {
    char base[4096] = "";
    if (path[0] != '/') {
        if (dir == AT_FDCWD) {
            if (getcwd(base, sizeof base) == NULL) return 0;
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
            const ssize_t n = readlink(link, base, sizeof base - 1);
            if (n <= 0) return 0;
            base[n] = '\0';
        }
    }
    snprintf(folder, size, "%s%s%s", base, path[0] == '/' ? "" : "/", path);
    char* slash = strrchr(folder, '/');
    if (slash == NULL) return 0;
    *slash = '\0';
    return 1;
}

/* The file `path` (relative to `dir`) is about to be created (`at` is
 * "create") or renamed or linked from ("rename"). */
static void replace_folder_before(const char* at, int dir, const char* path) {
    static int replaced;
    const char* wanted = getenv("ZR_REPLACE_AT");
    char folder[4096];
    char moved[4200];
    char theirs[8300];
    if (replaced || wanted == NULL || strcmp(wanted, at) != 0 || !folder_of(dir, path, folder, sizeof folder) ||
        !named(folder, getenv("ZR_REPLACE_FOLDER")))
        return;
    replaced = 1;
    snprintf(moved, sizeof moved, "%s.moved", folder);
    if (NEXT(rename)(folder, moved) != 0 || NEXT(mkdir)(folder, 0777) != 0) return;
    chmod(folder, 0777);
    if (strcmp(at, "rename") != 0) return;
    const char* slash = strrchr(path, '/');
    snprintf(theirs, sizeof theirs, "%s/%s", folder, slash != NULL ? slash + 1 : path);
    const int fd = NEXT(open)(theirs, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char text[] = "not the user's data";
    if (write(fd, text, sizeof text - 1) < 0) perror("replace_folder_before");
    close(fd);
    chmod(theirs, 0666);
}

/* `result`: that of the link or rename that made `to`. */
static int made(const char* to, int result) {
    int gone[2];
    if (result == 0 && named(to, getenv("ZR_READER_GONE_AT")) && pipe(gone) == 0) {
        close(gone[0]);
        dup2(gone[1], STDOUT_FILENO);
        close(gone[1]);
    }
    return result;
}

static int link_fails(void) {
    if (getenv("ZR_LINK_FAILS") == NULL) return 0;
    errno = EPERM;
    return 1;
}

int rename(const char* from, const char* to) {
    step();
    replace_folder_before("rename", AT_FDCWD, from);
    return made(to, NEXT(rename)(from, to));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    step();
    replace_folder_before("rename", from_dir, from);
    return made(to, NEXT(renameat)(from_dir, from, to_dir, to));
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    step();
    replace_folder_before("rename", from_dir, from);
    return made(to, NEXT(renameat2)(from_dir, from, to_dir, to, flags));
}

int link(const char* from, const char* to) {
    step();
    replace_folder_before("rename", AT_FDCWD, from);
    return link_fails() ? -1 : made(to, NEXT(link)(from, to));
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    step();
    replace_folder_before("rename", from_dir, from);
    return link_fails() ? -1 : made(to, NEXT(linkat)(from_dir, from, to_dir, to, flags));
}

int unlink(const char* path) {
    step();
    return NEXT(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) {
    step();
    return NEXT(unlinkat)(dir, path, flags);
}

/* Makes an empty file at `path` unless something is there. */
static void take_name(const char* path) {
    const int fd = NEXT(open)(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

/* `path`, just made by the run, lies in ZR_FORESEE_IN: its name with
 * ".lzma" after it is taken. */
static void foresee_after(const char* path, int flags, int result) {
    const char* folder = getenv("ZR_FORESEE_IN");
    const size_t length = folder != NULL ? strlen(folder) : 0;
    char next[4096];
    if (result < 0 || length == 0 || (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL) ||
        strncmp(path, folder, length) != 0 || path[length] != '/' || strchr(path + length + 1, '/') != NULL)
        return;
    snprintf(next, sizeof next, "%s.lzma", path);
    take_name(next);
}

__attribute__((constructor)) static void foresee_at_start(void) {
    const char* folder = getenv("ZR_FORESEE_IN");
    char name[4096];
    if (folder == NULL || *folder == '\0') return;
    for (int count = 0; count < 256; ++count) {
        snprintf(name, sizeof name, "%s/.zr-%d-%d.tmp", folder, (int)getpid(), count);
        take_name(name);
    }
}

/* `result`: that of the mkdir or mkdirat that made `path`. */
static int stop_if_named(const char* path, int result) {
    static int stopped;
    if (result == 0 && !stopped && named(path, getenv("ZR_STOP_AT_MKDIR"))) {
        stopped = 1;
        raise(SIGSTOP);
    }
    return result;
}

int mkdir(const char* path, mode_t mode) { return stop_if_named(path, NEXT(mkdir)(path, mode)); }

int mkdirat(int dir, const char* path, mode_t mode) { return stop_if_named(path, NEXT(mkdirat)(dir, path, mode)); }

static void take_away_before_open(int dir, const char* path, int flags) {
    static int taken;
    if (!taken && (flags & O_DIRECTORY) != 0 && named(path, getenv("ZR_GONE_BEFORE_OPEN"))) {
        taken = 1;
        unlinkat(dir, path, AT_REMOVEDIR);
    }
}

static void swap_if_working_file(const char* path, int flags) {
    const char* folder = getenv("ZR_SWAP_IN");
    const size_t length = folder != NULL ? strlen(folder) : 0;
    if (length == 0 || (flags & O_ACCMODE) != O_RDONLY || strncmp(path, folder, length) != 0 ||
        strncmp(path + length, "/brsl_", 6) != 0 || strchr(path + length + 1, '/') != NULL)
        return;
    char moved[4096];
    snprintf(moved, sizeof moved, "%s.moved", path);
    if (NEXT(rename)(path, moved) != 0) return;
    FILE* theirs = fopen(path, "wb");
    if (theirs == NULL) return;
    fputs("not the user's data", theirs);
    fclose(theirs);
}

/* Called before every open: the hooks that act just before one. */
static void before_open(int dir, const char* path, int flags) {
    static int stopped;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) replace_folder_before("create", dir, path);
    take_away_before_open(dir, path, flags);
    if (!stopped && (flags & (O_ACCMODE | O_PATH | O_DIRECTORY)) == O_RDONLY && named(path, getenv("ZR_STOP_AT_OPEN"))) {
        stopped = 1;
        raise(SIGSTOP);
    }
}

static int open_with(int (*next)(const char*, int, ...), const char* path, int flags, va_list rest) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(rest, mode_t) : 0;
    swap_if_working_file(path, flags);
    before_open(AT_FDCWD, path, flags);
    const int fd = next(path, flags, mode);
    foresee_after(path, flags, fd);
    return fd;
}

static int openat_with(int (*next)(int, const char*, int, ...), int dir, const char* path, int flags,
                       va_list rest) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(rest, mode_t) : 0;
    before_open(dir, path, flags);
    const int fd = next(dir, path, flags, mode);
    if (dir == AT_FDCWD || path[0] == '/') foresee_after(path, flags, fd);
    return fd;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = openat_with(NEXT(openat), dir, path, flags, rest);
    va_end(rest);
    return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = openat_with(NEXT(openat64), dir, path, flags, rest);
    va_end(rest);
    return fd;
}

int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_with(NEXT(open), path, flags, rest);
    va_end(rest);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const int fd = open_with(NEXT(open64), path, flags, rest);
    va_end(rest);
    return fd;
}
