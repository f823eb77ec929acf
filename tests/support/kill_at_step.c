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
 * to NAME.moved and a file of theirs takes its name, just before the open. */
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
    const char* at = getenv("ZR_KILL_AT_STEP");
    if (at != NULL && ++taken == atoi(at)) raise(SIGKILL);
}

/* `result`: that of the link or rename that made `to`. */
static int made(const char* to, int result) {
    const char* name = getenv("ZR_READER_GONE_AT");
    const char* slash = strrchr(to, '/');
    int gone[2];
    if (result == 0 && name != NULL && strcmp(slash != NULL ? slash + 1 : to, name) == 0 && pipe(gone) == 0) {
        close(gone[0]);
        dup2(gone[1], STDOUT_FILENO);
        close(gone[1]);
    }
    return result;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

static int link_fails(void) {
    if (getenv("ZR_LINK_FAILS") == NULL) return 0;
    errno = EPERM;
    return 1;
}

int rename(const char* from, const char* to) {
    step();
    return made(to, NEXT(rename)(from, to));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    step();
    return made(to, NEXT(renameat)(from_dir, from, to_dir, to));
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    step();
    return made(to, NEXT(renameat2)(from_dir, from, to_dir, to, flags));
}

int link(const char* from, const char* to) {
    step();
    return link_fails() ? -1 : made(to, NEXT(link)(from, to));
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    step();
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

static int open_with(int (*next)(const char*, int, ...), const char* path, int flags, va_list rest) {
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(rest, mode_t) : 0;
    swap_if_working_file(path, flags);
    return next(path, flags, mode);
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
