#include "png_embed/whole_files.h"

#include <optional>
#include <string>

#include "shared/file_io.h"

bool read_file(std::string_view path, std::vector<std::uint8_t>& out) {
    std::optional<std::vector<std::uint8_t>> bytes = read_regular_file(std::string(path));
    if (!bytes) return false;
    out.swap(*bytes);
    return true;
}

bool write_file(std::string_view path, std::span<const std::span<const std::uint8_t>> pieces) {
    return write_file_atomically(std::string(path), pieces, 0666, /*keep_existing_mode=*/true);
}

bool write_new_file(std::string_view path, std::span<const std::uint8_t> bytes) {
    return write_file_atomically(std::string(path), {bytes}, 0666, /*keep_existing_mode=*/false, /*replace=*/false);
}

bool write_secret_file(std::string_view path, std::span<const std::uint8_t> bytes) {
    return write_file_atomically(std::string(path), {bytes}, 0600, /*keep_existing_mode=*/false, /*replace=*/false);
}
