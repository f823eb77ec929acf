#pragma once
// Files in and out, whole. Reading refuses what is no regular file where a
// FIFO or a device would stall the run; writing never leaves a file half
// written or writes through what stands at its name: fresh names are created
// exclusively, and a finished file reaches its place by one rename.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/fd.h"

// `file`, opened without waiting (O_NONBLOCK), kept only when it is a
// regular file, `info` then telling what it is. Anything else (a folder, a
// FIFO that would wait for a writer forever, a device) gives an invalid
// descriptor, as a file that could not be opened does; errno then says why
// (EISDIR for a folder, ENOTSUP for the others).
Fd regular_file_only(Fd file, struct stat& info);

// A regular file opened for reading, with its size, the path taken under
// the rule for links that path_walk.h gives (Links::Shared); see
// regular_file_only.
Fd open_regular_file(const std::string& path, std::size_t& size);

// The whole of a regular file; nothing when open_regular_file refuses it or
// a read falls short (half a file passed off as the whole would be worse).
// `read` receives what the file read was, when given.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::string& path, struct stat* read = nullptr);

// The whole of a regular file open for reading, from its first byte,
// wherever earlier reads or writes left the descriptor: a working file is
// read back through the descriptor that made it, never by its name, which
// another could have given to a file of their own meanwhile. Nothing when a
// read falls short.
std::optional<std::vector<std::uint8_t>> read_open_file(int fd);

// A descriptor of its own on the open file `fd`, set back to the file's
// first byte (the two share that offset), for a stream that reads a working
// file again without ever looking it up by name; `fd` stays open. Invalid,
// with errno set, on failure.
Fd descriptor_from_start(int fd);

// A folder's listing, closed when it goes.
struct CloseListing {
    void operator()(DIR* listing) const { ::closedir(listing); }
};
using Listing = std::unique_ptr<DIR, CloseListing>;

// Lists the open folder `folder` (an O_PATH descriptor will do) through a
// descriptor of its own: the folder listed is the one held, whatever is
// renamed meanwhile. Null, with errno set, when it can't be listed.
Listing open_listing(int folder);

// Everything a path gives until its end, a pipe's included, without asking
// for its size first (a regular file's size only sizes the buffer). Nothing
// when it can't be opened or a read fails part way.
std::optional<std::vector<std::uint8_t>> read_until_end(const std::string& path);

// The mode a new file of the user's gets: 0666 less the umask.
mode_t default_file_mode();
// `mode` less the umask, as the system would make a new file.
mode_t less_umask(mode_t mode);
// The mode a file written in the place of `old` (nullptr: nothing was
// there) gets. A regular file of the user running the program lends its
// permission bits, never set-id bits; anything else lends nothing, above
// all another user's file, whose mode would open the user's data to that
// user: the file then gets `fresh` less the umask, as a new one does.
mode_t mode_in_place_of(const struct stat* old, mode_t fresh);

// The system's words for an errno value, for a failure line.
std::string system_message(int error);

// Every byte, or false. A read that meets the end of the file first leaves
// ENODATA in errno.
bool write_fully(int fd, std::span<const std::uint8_t> bytes);
bool read_fully(int fd, std::span<std::uint8_t> bytes);

// A file written under a hidden temporary name beside its target (so the
// final rename stays on one file system), then moved into place by commit(),
// both through the target's folder, held open: a folder renamed or replaced
// meanwhile never receives it.
// Until then the target is untouched; an uncommitted file is removed when the
// object goes, or by the signal handler if the run is stopped meanwhile. It
// is owner-only until it is whole: what a SIGKILL or a power loss leaves of
// it can be read by nobody else.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Makes the empty temporary file beside `target`, in the folder the
    // path leads to, which it holds from then on. The target will get `mode`
    // (less the umask); with `keep_existing_mode` a file being replaced
    // lends its own as mode_in_place_of says (a link being replaced is no
    // such file).
    bool open(const std::string& target, mode_t mode, bool keep_existing_mode = false);
    // The same for the entry `name` of the open folder `folder`.
    bool open(int folder, const std::string& name, mode_t mode, bool keep_existing_mode = false);
    // The open temporary file, for writing as the bytes come.
    int fd() const { return file_.get(); }
    // Syncs the whole file: the rename must not publish bytes still in flight.
    bool finish();

    // open(), every piece in order, finish().
    bool write(const std::string& target, std::span<const std::span<const std::uint8_t>> pieces, mode_t mode,
               bool keep_existing_mode = false);
    bool write(const std::string& target, std::initializer_list<std::span<const std::uint8_t>> pieces, mode_t mode,
               bool keep_existing_mode = false) {
        return write(target, std::span(pieces.begin(), pieces.size()), mode, keep_existing_mode);
    }
    // The same for the entry `name` of the open folder `folder`.
    bool write(int folder, const std::string& name, std::initializer_list<std::span<const std::uint8_t>> pieces,
               mode_t mode, bool keep_existing_mode = false);
    // Gives the finished file its mode and moves it into place: it replaces
    // whatever is at the target, or with `replace` false only takes a free
    // name.
    bool commit(bool replace = true);

private:
    void discard();
    bool write_pieces(std::span<const std::span<const std::uint8_t>> pieces);

    Fd folder_;
    std::string target_;  // its name in folder_
    std::string temp_;
    mode_t mode_ = 0600;
    Fd file_;
    bool finished_ = false;
};

// write() and commit() in one step.
bool write_file_atomically(const std::string& target, std::span<const std::span<const std::uint8_t>> pieces,
                           mode_t mode, bool keep_existing_mode = false, bool replace = true);
inline bool write_file_atomically(const std::string& target,
                                  std::initializer_list<std::span<const std::uint8_t>> pieces, mode_t mode,
                                  bool keep_existing_mode = false, bool replace = true) {
    return write_file_atomically(target, std::span(pieces.begin(), pieces.size()), mode, keep_existing_mode, replace);
}
