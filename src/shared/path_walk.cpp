#include "shared/path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <deque>
#include <utility>
#include <vector>

namespace {

// As many links as the kernel follows in one path before it calls it a loop.
constexpr int kMaxLinks = 40;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

thread_local std::string t_refusal;

std::deque<std::string> parts_of(const std::string& path) {
    std::deque<std::string> parts;
    for (std::size_t from = 0; from < path.size();) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        if (slash > from) parts.push_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    return parts;
}

// "proj/", "proj/." and "proj//" name "proj" itself: its own entry, which
// an output replaces and a link check must see.
std::string without_trailing(std::string path) {
    for (;;) {
        if (path.size() > 1 && path.ends_with('/')) path.pop_back();
        else if (path.size() > 2 && path.ends_with("/.")) path.resize(path.size() - 2);
        else return path;
    }
}

std::string joined(const std::string& folder, const std::string& part) {
    if (folder.empty()) return part;
    return folder.ends_with('/') ? folder + part : folder + "/" + part;
}

std::string user_name(uid_t uid) {
    std::vector<char> buffer(16 * 1024);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

// A path part by part, from a folder held open.
struct Walk {
    Links rule;
    Fd dir;
    std::string shown;  // the way to `dir`, as the lines name it
    int links = 0;
    // Set when the folders that are missing on the way are made.
    const FolderMade* made = nullptr;
    mode_t mode = 0;
};

bool refuse(const std::string& link, uid_t owner) {
    t_refusal = link_refusal(link, owner);
    errno = kLinkRefused;
    return false;
}

// The owner of a link decides where it leads. Their own link, root's, or
// one of the folder's owner, who could put anything at that name anyway,
// leads nowhere the user did not choose; any other may lead a write, a key
// or a read anywhere the user may go.
bool may_follow(const struct stat& link, int folder, Links rule) {
    if (link.st_uid == ::geteuid() || link.st_uid == 0) return true;
    struct stat holder {};
    return rule == Links::Shared && ::fstat(folder, &holder) == 0 && holder.st_uid == link.st_uid;
}

// `part` of walk.dir is the link open as `link`: its target's parts go in
// front of `rest`, from the root for an absolute one. Checked and read
// through one descriptor, so the link judged is the link followed.
bool follow(Walk& walk, int link, const struct stat& st, const std::string& part, std::deque<std::string>& rest) {
    if (!may_follow(st, walk.dir.get(), walk.rule)) return refuse(joined(walk.shown, part), st.st_uid);
    if (++walk.links > kMaxLinks) {
        errno = ELOOP;
        return false;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) return false;
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) {
        errno = ENOENT;
        return false;
    }
    if (target.front() == '/') {
        walk.dir = Fd(::open("/", kFolderFlags));
        walk.shown = "/";
        if (!walk.dir.valid()) return false;
    }
    const std::deque<std::string> parts = parts_of(target);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    return true;
}

// Opens `part` of walk.dir as a link, when it is one: `link` and `st` then
// hold it. False, with errno as `error`, when it is none.
bool open_link(const Walk& walk, const std::string& part, int error, Fd& link, struct stat& st) {
    link = Fd(::openat(walk.dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (link.valid() && ::fstat(link.get(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    errno = error;
    return false;
}

// Goes into the folder `part` of walk.dir, made first when it is missing
// and the walk makes folders; a link there is followed.
bool enter(Walk& walk, const std::string& part, std::deque<std::string>& rest) {
    if (part == ".") return true;
    Fd next(::openat(walk.dir.get(), part.c_str(), kFolderFlags));
    if (!next.valid() && errno == ENOENT && walk.made != nullptr) {
        if (::mkdirat(walk.dir.get(), part.c_str(), walk.mode) == 0) {
            if (*walk.made) (*walk.made)(walk.dir.get(), part);
        } else if (errno != EEXIST) {
            return false;
        }
        next = Fd(::openat(walk.dir.get(), part.c_str(), kFolderFlags));
    }
    if (next.valid()) {
        walk.dir = std::move(next);
        walk.shown = joined(walk.shown, part);
        return true;
    }
    if (errno != ENOTDIR && errno != ELOOP) return false;
    Fd link;
    struct stat st {};
    return open_link(walk, part, ENOTDIR, link, st) && follow(walk, link.get(), st, part, rest);
}

// Goes through every part of `rest` but the last, which it leaves in `last`.
bool walk_parts(Walk& walk, std::deque<std::string>& rest, std::string& last) {
    while (rest.size() > 1) {
        const std::string part = std::move(rest.front());
        rest.pop_front();
        if (!enter(walk, part, rest)) return false;
    }
    last = rest.empty() ? "." : rest.front();
    return true;
}

bool walk_to_last(Walk& walk, const std::string& path, int from, std::string& last, const std::string& from_shown = "") {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    const bool absolute = path.front() == '/';
    walk.dir = Fd(absolute ? ::open("/", kFolderFlags) : ::openat(from, ".", kFolderFlags));
    walk.shown = absolute ? "/" : from_shown;
    if (!walk.dir.valid()) return false;
    std::deque<std::string> rest = parts_of(without_trailing(path));
    return walk_parts(walk, rest, last);
}

}  // namespace

const std::string& last_link_refusal() { return t_refusal; }

std::string link_refusal(const std::string& link, uid_t owner) {
    return "the link '" + link + "' belongs to another user (" + user_name(owner) +
           "), who could change where it leads";
}

std::optional<Place> place_of(const std::string& path, Links rule, int from) {
    Walk walk{rule, Fd(), {}, 0, nullptr, 0};
    std::string last;
    if (!walk_to_last(walk, path, from, last)) return std::nullopt;
    return Place{std::move(walk.dir), std::move(last)};
}

std::optional<Place> make_place(const std::string& path, Links rule, mode_t mode, const FolderMade& made) {
    Walk walk{rule, Fd(), {}, 0, &made, mode};
    std::string last;
    if (!walk_to_last(walk, path, AT_FDCWD, last)) return std::nullopt;
    return Place{std::move(walk.dir), std::move(last)};
}

Fd open_path(const std::string& path, Links rule, int flags, int from, const std::string& from_shown) {
    Walk walk{rule, Fd(), {}, 0, nullptr, 0};
    std::string last;
    if (!walk_to_last(walk, path, from, last, from_shown)) return Fd();
    for (;;) {
        Fd file(::openat(walk.dir.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
        const int error = errno;
        Fd link;
        struct stat st {};
        if (file.valid()) {
            // Only a descriptor of the path itself (O_PATH) can be one of a link.
            if ((flags & O_PATH) == 0 || ::fstat(file.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
            link = std::move(file);
        } else if ((error != ELOOP && error != ENOTDIR) || !open_link(walk, last, error, link, st)) {
            return Fd();
        }
        std::deque<std::string> rest;
        if (!follow(walk, link.get(), st, last, rest) || !walk_parts(walk, rest, last)) return Fd();
    }
}

bool still_leads_to(const std::string& path, Links rule, dev_t dev, ino_t ino) {
    const Fd there = open_path(path, rule, O_PATH);
    struct stat now {};
    return there.valid() && ::fstat(there.get(), &now) == 0 && now.st_dev == dev && now.st_ino == ino;
}

std::string why_others_could(const struct stat& folder, const std::string& harm) {
    if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return "it belongs to another user, who could " + harm;
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0)
        return "other users may write to it and it has no sticky bit, so they could " + harm;
    return "";
}

std::string why_keys_are_unsafe(const struct stat& folder) {
    return why_others_could(folder, "remove or replace the keys in it");
}

std::string why_key_file_is_unsafe(const struct stat& key_file) {
    if (key_file.st_uid == ::geteuid() || key_file.st_uid == 0) return "";
    return "it belongs to another user, who could change the key it holds";
}
