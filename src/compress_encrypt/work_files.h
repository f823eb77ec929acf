#pragma once
// The engine's working files: named so that nobody can foresee the names,
// kept apart from the user's files, and removed on every path out of the
// call that made them.
// Creating and writing them goes through file_io.h.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "shared/file_io.h"

// The system clock as nanoseconds since the epoch, in lower-case hex without
// leading zeros: the stamp of kept keys, which orders them newest first.
std::string clock_hex();

// A file or folder that can't be made, read or written is named, with the
// system's reason, before the line that says which step failed:
// "[ERR] cannot <action> '<path>': <reason>".
void log_cannot(const std::string& action, const std::string& path, int error);
void log_cannot(const std::string& action, const std::string& path, const std::string& reason);

// A working file: a new, empty, owner-only file in the system's temporary
// folder named prefix + "_" + unguessable_hex() + ".bin", listed for removal
// should a signal end the run, and removed when the object goes unless it
// was moved into place. A taken name is never reused. The temporary folder
// is reached through links of the user's own or root's only, opened and
// checked through its descriptor (one where others could rename or replace
// the files in it is refused, see why_others_could), and the file is made,
// moved and removed only through that descriptor: a folder renamed or
// replaced since never sees it.
class WorkFile {
public:
    // Makes the file; valid() is false after the line that names the folder
    // and the reason when it can't be made.
    explicit WorkFile(const std::string& prefix);
    ~WorkFile() { remove(); }
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    bool valid() const { return file_.valid(); }
    // The file, open for reading and writing.
    int fd() const { return file_.get(); }
    // The temporary folder that holds it, and its name there.
    int folder() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    // Its path, for the lines.
    const std::string& path() const { return path_; }
    // Removes it now; a failure leaves it where it is.
    void remove();
    // It was moved into place under another name: it is the user's now.
    void placed();

private:
    Fd folder_;
    Fd file_;
    std::string name_;
    std::string path_;
};
