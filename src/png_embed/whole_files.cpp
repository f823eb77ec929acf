/*
 * Thin adapters from the whole-file calls onto the shared file helpers. Reads pass their optional
 * result through take, and writes to a folder entry go through a StagedFile that is committed
 * without replacing anything.
 */
#include "png_embed/whole_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "shared/file_io.h"
#include "shared/path_walk.h"

namespace {

// Swaps the read bytes into `out` instead of copying them. An empty optional leaves `out` as it
// was, which is how a failed read keeps the caller's buffer.
bool take(std::optional<std::vector<std::uint8_t>> bytes, std::vector<std::uint8_t>& out) {
    if (!bytes) return false;
    out.swap(*bytes);
    return true;
}

bool write_to_free_name(int folder, const std::string& name, std::span<const std::uint8_t> bytes, mode_t mode) {
    StagedFile file;
    // commit runs only after the whole write succeeded, and with replace false it does not take a
    // name already in use.
    return file.write(folder, name, {bytes}, mode) && file.commit(/*replace=*/false);
}

}  // namespace

bool read_file(std::string_view path, std::vector<std::uint8_t>& out) {
    return take(read_regular_file(std::string(path)), out);
}

bool read_file(int folder, const std::string& name, std::vector<std::uint8_t>& out) {
    struct stat info {};
    // O_NONBLOCK keeps the open from waiting on a FIFO. regular_file_only gets the stat record and
    // yields an invalid Fd for anything other than a regular file, so nothing is read then.
    const Fd file = regular_file_only(open_path(name, Links::Own, O_RDONLY | O_NONBLOCK, folder), info);
    return file.valid() && take(read_open_file(file.get()), out);
}

bool write_file(std::string_view path, std::span<const std::span<const std::uint8_t>> pieces) {
    return write_file_atomically(std::string(path), pieces, 0666, /*keep_existing_mode=*/true);
}

bool write_new_file(int folder, const std::string& name, std::span<const std::uint8_t> bytes) {
    return write_to_free_name(folder, name, bytes, 0666);
}

bool write_secret_file(int folder, const std::string& name, std::span<const std::uint8_t> bytes) {
    return write_to_free_name(folder, name, bytes, 0600);
}
