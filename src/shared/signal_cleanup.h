#pragma once
// Working files hold plaintext (a compressed copy of the input, a restored
// pack) or half of an output. No way a run can end may leave them behind, so
// each one is listed from the moment it exists until it is gone or has become
// one of the user's files, and a handler removes whatever is listed before it
// lets the signal end the run as usual: Ctrl-C, a closed terminal, a kill, a
// closed pipe, a file size limit, a timer, a crash. Only SIGKILL and a power
// loss can't be caught, which is why every such file is made owner-only.
//
// The list is a fixed table read by the handler without locks or allocation;
// only the main thread changes it.

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>

// Installs the handler for every signal whose default action ends the run
// and that still has that default (one the run was told to ignore stays
// ignored, one a sanitizer watches stays its). Called once, at start-up.
void remove_listed_files_on_signal();

// Called once a run's output is in place (a container and its keys, a
// restored file or folder, a stego image, an extracted file, a key pair): the
// run has then done what it was for, and a reader of its standard output that
// has gone (`| head -1`) must not turn it into a failed run that a script
// retries or reports. From here on a write to a closed pipe, and the flush at
// exit, fail quietly instead of ending the run; before, a closed pipe ends it
// like the other signals, after the cleanup.
void ignore_closed_pipe_from_now_on();

// Called the moment a commit's step that can't be undone is done (a
// container replaced with its keys): the run has succeeded, whatever comes,
// and a run reported as failed must not have replaced anything. From here
// on the signals the handler serves are ignored, one held back by the
// commit included, so the run prints its last lines and ends with its own
// status. Signals the handler does not serve stay as they are.
void ignore_ending_signals_from_now_on();

// Creates `name` exclusively and owner-only (relative to the open folder
// `dir`, or to the current folder with AT_FDCWD): nothing of that name may
// exist, not even a dangling link, for a clash means another name, never
// reuse. Then lists it; the signals are held off in between, so none can
// find the file made but not listed. The descriptor, open for reading too
// (what is written is read back through it), or -1 with errno set (EEXIST
// when the name is taken).
int create_listed_file(int dir, const std::string& name, int extra_flags = 0);

// create_listed_file under the first free name of a series: `name_for(n)`
// for n = 0, 1, ... A taken name moves on to the next, an empty one is
// skipped, any other failure ends the series. The descriptor, or -1 with
// errno set; `made` holds the name made, or the last one tried.
int create_listed_file_named(int dir, const std::function<std::string(int)>& name_for, std::string& made,
                             int extra_flags = 0);

// Makes the folder `name` in the open folder `dir` with `mode` (less the
// umask) and lists it, so that a signal removes it while it is empty; false
// with errno set. `dir` stays open while it is listed.
bool make_listed_folder(int dir, const std::string& name, mode_t mode);

// Lists a folder this run made earlier, from the moment it may take it away
// again, so that a signal then removes it while it is empty.
void list_folder(int dir, const std::string& name);

// 32 lower-case hex digits from the system's random source, for the name of
// a working or staged file: in a folder others may write, a name they can
// foresee is one they can take first, and a name made after another one
// (the same with a suffix) is foreseen the moment the first appears.
std::string unguessable_hex();

// A short hidden name for a file staged beside its target, the same length
// whatever the target is called, so that every name that fits a folder can
// be staged in it: ".zr-" and unguessable_hex().
std::string staged_file_name();

// Takes a file or folder off the list: it is gone, or it has become the user's.
void unlist_file(int dir, const std::string& name);

// Removes a listed file and takes it off the list.
void remove_listed_file(int dir, const std::string& name);

// Removes a listed folder when it is empty, and takes it off the list.
void remove_listed_folder(int dir, const std::string& name);

// Holds the signals that come from outside back in this thread while it
// lives, so a few steps that must all happen or none (renames that replace
// the keys of a container) finish first; a signal that came meanwhile is
// acted on after.
//
// A commit tells the truth about how it ended. Just before its first step
// that can't be undone it asks one_came(): a run signalled by then undoes
// what it did and lets the signal stop it, as if it had come before the
// commit. Once that step is done the run has succeeded, see
// ignore_ending_signals_from_now_on().
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

    // Whether a signal that ends the run is waiting.
    bool one_came() const;

private:
    sigset_t old_;
};
