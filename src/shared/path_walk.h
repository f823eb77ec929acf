#pragma once
// The one way the programs take a path. In a folder others may write, any
// name may be theirs: a link of theirs could lead a read, a write or a key
// anywhere the user may go, and a folder checked by its name could be
// renamed away and another put in its place before it is used. So a path is
// walked a folder at a time through descriptors, a link on the way is
// followed only when its owner could not turn it against the user, and what
// was checked is the very folder that is then used: everything in it is
// made, renamed, read and removed relative to its descriptor.
//
// A link the rule refuses fails the call like a system error, with errno
// kLinkRefused; system_message() then gives the reason, which names the link
// and says who could change where it leads, so every failure line that
// gives the system's reason gives that one too.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "shared/fd.h"

// Whose links a path may be taken through.
enum class Links {
    // Those of the user running, of root, or of the owner of the folder the
    // link stands in, who could put anything at that name anyway: the
    // kernel's rule for links in sticky folders, in every folder.
    Shared,
    // Only those of the user running or of root: for what the programs
    // trust (a keys folder and its key files, the temporary folder, the
    // settings file).
    Own,
};

inline constexpr int kLinkRefused = ENOLINK;

// The folder that holds a path's last entry, open, and that entry's name:
// an output is made, replaced or removed through it, never by its path.
struct Place {
    Fd folder;
    std::string name;  // the last part, after trailing "/" and "/."; "." for the folder itself
};

// The place of `path` (relative to `from`), the folders on the way reached
// under `rule`; the last part is not followed. Nothing, with errno set, when
// a folder on the way is missing or can't be entered, or a link is refused.
std::optional<Place> place_of(const std::string& path, Links rule, int from = AT_FDCWD);

// As place_of, making the folders on the way that are missing (`mode` less
// the umask). `made` hears of each one made, with its parent and name, as
// it is made.
using FolderMade = std::function<void(int parent, const std::string& name)>;
std::optional<Place> make_place(const std::string& path, Links rule, mode_t mode, const FolderMade& made = {});

// Opens what `path` (relative to `from`) leads to, a link at its end
// followed under `rule` too, with `flags` (O_NOFOLLOW is added: nothing is
// ever followed by the system). Invalid, with errno set, on failure.
// `from_shown` is how the lines name `from`, to name a refused link as the
// user knows it.
Fd open_path(const std::string& path, Links rule, int flags, int from = AT_FDCWD, const std::string& from_shown = "");

// Whether `path`, reached under `rule`, still leads to the file or folder
// that was `dev` and `ino` when it was read or held: a rename at that name
// since has put another there.
bool still_leads_to(const std::string& path, Links rule, dev_t dev, ino_t ino);

// The reason the last link refused in this thread was refused: what
// system_message() gives for kLinkRefused.
const std::string& last_link_refusal();

// The reason a link is refused, naming it: "the link '<link>' belongs to
// another user (<name>), who could change where it leads".
std::string link_refusal(const std::string& link, uid_t owner);

// Why others could do `harm` ("rename or replace the files in it") to what
// the user keeps in a folder: another user owns it (neither the user
// running nor root, who may anyway), or its group or all users may write to
// it and it has no sticky bit. Empty when neither holds.
std::string why_others_could(const struct stat& folder, const std::string& harm);

// Why the keys in a keys folder would not be the user's to keep: the folder
// or a key file in it (`key_file`) belongs to another user, or others may
// write the folder without the sticky bit. Empty when they are safe there.
std::string why_keys_are_unsafe(const struct stat& folder);
std::string why_key_file_is_unsafe(const struct stat& key_file);
