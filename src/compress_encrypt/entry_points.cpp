#include "compress_encrypt/entry_points.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>
#include <vector>

#include "compress_encrypt/engine.h"
#include "compress_encrypt/folder_pack.h"
#include "compress_encrypt/keys_folder.h"
#include "compress_encrypt/work_files.h"
#include "shared/file_io.h"
#include "shared/log.h"
#include "shared/path_walk.h"
#include "shared/signal_cleanup.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPiece = 1024 * 1024;

bool fail_pack() {
    zr::log(zr::Error, "[ERR] failed to pack directory.");
    return false;
}

bool lock_folder(const std::string& input, const std::string& output, const fs::path& keys) {
    // Reached before anything is made: a folder another user's link leads
    // to is refused with nothing left behind.
    const Fd packed = open_folder_to_pack(input);
    if (!packed.valid()) return fail_pack();
    // Held from before the walk, so a second locking into the same
    // container waits for this one from its start, and finishes after it.
    HeldKeysFolder folder(keys, output);
    if (!folder.take()) return false;
    // The walk ends before the pack file exists, so a temporary folder inside
    // the packed folder never makes the pack list itself. A folder locked
    // into itself (encrypt . all.lock) leaves out its own container and keys:
    // a container holding its older self is of no use, and restoring it over
    // the folder would put the older container in place of the newer.
    std::vector<FileId> left_out;
    for (const fs::path& own : {fs::path(output), keys})
        if (const std::optional<FileId> id = file_id(own)) left_out.push_back(*id);
    std::vector<PackMember> members;
    if (!list_pack_members(packed.get(), input, members, left_out)) return fail_pack();
    // The pack holds the folder unencrypted: it goes on every path out.
    const WorkFile pack("brsl_pack");
    if (!pack.valid()) return fail_pack();
    if (!write_pack(packed.get(), input, members, pack.fd(), pack.path())) return fail_pack();
    return encrypt_open_file(pack.path(), pack.fd(), output, folder);
}

// The restored plain file goes to the output by one rename when it can: the
// working file is owner-only until it is in place, and only then gets the
// mode of the user's own file it replaces, or the one any new file of the
// user's gets. Across file systems it is copied, through the descriptor
// that wrote it, to a staged file beside the output, which then replaces the
// output: nothing is ever written through a link there. The output's folder
// is reached under the rule for links, made where it is missing, and held:
// the file goes to the folder that was checked, whatever is renamed meanwhile.
bool move_into_place(WorkFile& work, const std::string& output, const KeptAsIs& kept) {
    const auto fail = [&](const std::string& reason) {
        zr::log(zr::Error, "[ERR] cannot put the restored file in place at '" + output + "': " + reason);
        return false;
    };
    const fs::path target(output);
    const std::optional<Place> place = make_place(output, Links::Shared, 0777);
    if (!place) {
        const int error = errno;
        if (error != kLinkRefused && target.has_parent_path())
            log_cannot("create the folder", target.parent_path().string(), error);
        return fail(system_message(error));
    }
    const int folder = place->folder.get();
    const std::string& name = place->name;
    // What the rename would replace is the entry at the output, not what a
    // link there leads to.
    struct stat old {};
    const bool replacing = ::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing) {
        if (kept.container == FileId{old.st_dev, old.st_ino}) return fail("it is the container being restored");
        struct stat holder {};
        if (::fstat(folder, &holder) == 0 && kept.is_keys_folder({holder.st_dev, holder.st_ino}))
            return fail("it is in the keys folder of the container being restored");
    }
    const mode_t mode = mode_in_place_of(replacing ? &old : nullptr, 0666);
    if (::renameat(work.folder(), work.name().c_str(), folder, name.c_str()) == 0) {
        work.placed();
        // The descriptor still names the moved file, whatever is done to the
        // path meanwhile. A restored file that stays owner-only is no harm.
        ::fchmod(work.fd(), mode);
        return true;
    }
    if (errno != EXDEV) return fail(system_message(errno));

    StagedFile staged;
    if (::lseek(work.fd(), 0, SEEK_SET) != 0 || !staged.open(folder, name, 0666, /*keep_existing_mode=*/true))
        return fail(system_message(errno));
    std::vector<std::uint8_t> piece(kPiece);
    for (;;) {
        const ssize_t got = ::read(work.fd(), piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(system_message(errno));
        if (got == 0) break;
        if (!write_fully(staged.fd(), {piece.data(), static_cast<std::size_t>(got)})) return fail(system_message(errno));
    }
    if (!staged.finish() || !staged.commit()) return fail(system_message(errno));
    return true;
}

}  // namespace

bool encrypt_path_any(const std::string& input, const std::string& output, const fs::path& keys) {
    std::error_code ec;
    if (!fs::exists(input, ec)) {
        zr::log(zr::Error, "[ERR] input not found: " + input);
        return false;
    }
    if (!fs::is_directory(input, ec)) return encrypt_file(input, output, keys);
    try {
        return lock_folder(input, output, keys);
    } catch (const std::bad_alloc&) {
        zr::log(zr::Error, "[ERR] not enough memory to lock " + input);
        return fail_pack();
    }
}

bool decrypt_path_any(const std::string& container, const std::string& output, const fs::path& keys) {
    // The restored stream, written and read only through this descriptor.
    WorkFile work("brsl_decrypt");  // the reason is told already
    if (!work.valid()) {
        zr::log(zr::Error, "[ERR] failed to create a working file in the temporary folder.");
        return false;
    }
    if (!decrypt_file(container, work.fd(), work.path(), keys)) return false;
    // Whatever the container holds, it never takes the place of the
    // container itself or of the keys that open it.
    KeptAsIs kept;
    kept.container = file_id(container);
    for (const fs::path& folder : {keys, keys_dir_for_output_lock(container)})
        if (const std::optional<FileId> id = file_id(folder)) kept.keys_folders.push_back(*id);
    try {
        // Only a stream that is one whole pack is a folder; anything else is
        // the content of the file that was locked, whatever it starts with.
        const bool restored = holds_folder_pack(work.fd()) ? unpack_folder_pack(work.fd(), output, kept)
                                                           : move_into_place(work, output, kept);
        if (restored) ignore_closed_pipe_from_now_on();
        return restored;
    } catch (const std::bad_alloc&) {
        zr::log(zr::Error, "[ERR] not enough memory to restore " + container);
        return false;
    }
}

fs::path keys_dir_for_output_lock(const fs::path& output) {
    return fs::path(output.string() + ".keys");
}

fs::path suggest_lock_keys_dir(const fs::path& container) {
    const fs::path candidate(container.string() + ".keys");
    std::error_code ec;
    return fs::is_directory(candidate, ec) ? candidate : fs::path("keys");
}
