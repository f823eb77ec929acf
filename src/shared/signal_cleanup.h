#pragma once
// Working files hold plaintext (a compressed copy of the input, a restored
// pack) or half of an output. A Ctrl-C, a closed terminal or a kill must not
// leave them behind, so each one is listed from the moment it exists until it
// is gone or has become one of the user's files, and a handler removes
// whatever is listed before it lets the signal end the run as usual.
//
// The list is a fixed table read by the handler without locks or allocation;
// only the main thread changes it.

#include <signal.h>
#include <sys/types.h>

#include <string>

// Installs the handler for SIGINT, SIGTERM and SIGHUP (a signal the run was
// told to ignore stays ignored). Called once, at start-up.
void remove_listed_files_on_signal();

// Creates `name` exclusively (relative to the open folder `dir`, or to the
// current folder with AT_FDCWD): nothing of that name may exist, not even a
// dangling link, for a clash means another name, never reuse. Then lists it;
// the signals are held off in between, so none can find the file made but
// not listed. The descriptor, or -1 with errno set (EEXIST when the name is
// taken).
int create_listed_file(int dir, const std::string& name, mode_t mode, int extra_flags = 0);

// Takes a file off the list: it is gone, or it has become the user's.
void unlist_file(int dir, const std::string& name);

// Removes a listed file and takes it off the list.
void remove_listed_file(int dir, const std::string& name);

// Holds SIGINT, SIGTERM and SIGHUP back in this thread while it lives, so a
// few steps that must all happen or none (renames that replace the keys of a
// container) finish first; a signal that came meanwhile is acted on after.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};
