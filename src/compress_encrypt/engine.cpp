#include "compress_encrypt/engine.h"

#include <cryptopp/secblock.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>

#include "compress_encrypt/keys_folder.h"
#include "compress_encrypt/lzma_codec.h"
#include "compress_encrypt/work_files.h"
#include "oqs/kem_handle.h"
#include "shared/aes_gcm.h"
#include "shared/file_io.h"
#include "shared/idioms.h"
#include "shared/log.h"
#include "shared/path_walk.h"
#include "shared/signal_cleanup.h"

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::span<const std::uint8_t> bytes_of(const CryptoPP::SecByteBlock& block) { return {block.data(), block.size()}; }

void log_compression_failed() { zr::log(zr::Error, tr("log_encrypt_compression_fail")); }

void log_lzma_failed(int code) {
    zr::log(zr::Error, tr("log_lzma_failed_prefix") + std::to_string(code) + tr("log_lzma_failed_suffix"));
}

// Compresses the input into a fresh working file in the temporary folder,
// so that an input in a folder the user may not write locks all the same,
// and no compressed copy of it is ever written beside it. The input is read
// through `input_fd` when the caller holds it open (a working file of its
// own), else by its name. The working file stays open in `work`. False
// after the failure lines.
bool write_compressed_work_file(const std::string& input, int input_fd, std::optional<WorkFile>& work) {
    std::vector<std::uint8_t> stream;
    {
        const std::optional<std::vector<std::uint8_t>> data =
            input_fd >= 0 ? read_open_file(input_fd) : read_until_end(input);
        if (!data) log_cannot("read", input, errno);
        if (!data || data->empty()) {
            log_compression_failed();
            return false;
        }
        const int res = lzma_compress(*data, stream);
        if (res != 0) {
            log_lzma_failed(res);
            log_compression_failed();
            return false;
        }
    }
    work.emplace("brsl_lock");
    if (!work->valid()) {
        log_compression_failed();
        return false;
    }
    if (!write_fully(work->fd(), stream)) {
        log_cannot("write the working file", work->path(), errno);
        log_compression_failed();
        return false;
    }
    return true;
}

bool lock(const std::string& input, int input_fd, const std::string& container, HeldKeysFolder& keys) {
    std::optional<WorkFile> work;
    if (!write_compressed_work_file(input, input_fd, work)) return false;

    const KemHandle kem = new_kyber_kem();
    if (!kem) {
        zr::log(zr::Error, tr("log_kem_init_failed"));
        return false;
    }
    std::vector<std::uint8_t> public_key(kem->length_public_key);
    CryptoPP::SecByteBlock secret_key(kem->length_secret_key);
    CryptoPP::SecByteBlock ciphertext(kem->length_ciphertext);
    CryptoPP::SecByteBlock shared_secret(kem->length_shared_secret);
    if (OQS_KEM_keypair(kem.get(), public_key.data(), secret_key.data()) != OQS_SUCCESS ||
        OQS_KEM_encaps(kem.get(), ciphertext.data(), shared_secret.data(), public_key.data()) != OQS_SUCCESS) {
        zr::log(zr::Error, tr("log_kem_init_failed"));
        return false;
    }

    // Nothing is replaced until the three key files and the container are all
    // written whole beside their places; a locking that fails before they
    // move in leaves an earlier container and its keys as they were.
    StagedKeys staged_keys(keys);
    if (!staged_keys.stage(public_key, bytes_of(secret_key), bytes_of(ciphertext))) return false;

    std::optional<std::vector<std::uint8_t>> stream = read_open_file(work->fd());
    if (!stream) log_cannot("read the working file", work->path(), errno);
    if (!stream || stream->empty()) {
        log_compression_failed();
        return false;
    }
    GcmNonce iv{};
    std::vector<std::uint8_t> sealed;  // ciphertext, then the tag
    std::string error;
    if (!aes_gcm_seal(bytes_of(shared_secret), *stream, iv, sealed, error)) {
        zr::log(zr::Error, "[ERR] encryption failed: " + error);
        return false;
    }
    stream.reset();

    StagedFile staged_container;
    std::optional<Place> place = keys.place_of_container(container);
    if (!place) place = place_of(container, Links::Shared);
    if (!place || !stage_beside(staged_container, place->folder.get(), place->name, {iv, sealed}, 0666, false)) {
        log_container_failed(container);
        return false;
    }
    if (!staged_keys.commit_with(staged_container, container)) return false;
    ignore_closed_pipe_from_now_on();
    work.reset();
    return true;
}

// A stream of its own over an open file, from its first byte; the
// descriptor given stays open. Null, with errno set, on failure.
FilePtr stream_from_start(int fd, const char* mode) {
    Fd own = descriptor_from_start(fd);
    FilePtr stream(own.valid() ? ::fdopen(own.get(), mode) : nullptr);
    if (stream) own.release();
    return stream;
}

// Decodes the working file, from its start through the descriptor that
// wrote it (`work` names it in the lines), into the empty output open as
// `out_fd` (`output` names it); false after the line that says what failed:
// a file, with the system's reason, or the stream, with its code.
bool decompress_work_file(int work_fd, const std::string& work, int out_fd, const std::string& output) {
    FilePtr in(stream_from_start(work_fd, "rb"));
    if (!in) {
        log_cannot("read the working file", work, errno);
        return false;
    }
    FilePtr out(stream_from_start(out_fd, "wb"));
    if (!out) {
        log_cannot("write", output, errno);
        return false;
    }
    if (std::fseek(in.get(), 0, SEEK_END) != 0) return false;
    const long length = std::ftell(in.get());
    if (length <= static_cast<long>(kLzmaPropsBytes) || std::fseek(in.get(), 0, SEEK_SET) != 0) return false;

    errno = 0;
    const int res = lzma_decode_file(in.get(), out.get());
    if (res == kLzmaReadError) {
        log_cannot("read the working file", work, errno);
        return false;
    }
    if (res == kLzmaWriteError) {
        log_cannot("write", output, errno);
        return false;
    }
    if (res != 0) {
        log_lzma_failed(res);
        // What was decoded before the damage is no restore; leave it empty.
        std::fflush(out.get());
        if (::ftruncate(out_fd, 0) != 0) {
            // Nothing more to do: the restore fails either way.
        }
        return false;
    }
    if (std::fclose(out.release()) != 0) {
        log_cannot("write", output, errno);
        return false;
    }
    return true;
}

// The container's bytes opened: the first 12 are the nonce (a shorter file
// leaves the rest zero), the last 16 of the others the tag. A container too
// short to hold them fails the tag check, with the library's own words.
bool open_container(const std::vector<std::uint8_t>& container, std::span<const std::uint8_t> key,
                    std::vector<std::uint8_t>& plain, std::string& error) {
    const std::span<const std::uint8_t> bytes(container);
    const std::size_t iv_len = std::min(bytes.size(), kGcmNonceBytes);
    GcmNonce iv{};
    std::copy_n(bytes.begin(), iv_len, iv.begin());
    const std::span<const std::uint8_t> sealed = bytes.subspan(iv_len);
    const std::size_t tag_len = std::min(sealed.size(), kGcmTagBytes);
    return aes_gcm_open(key, iv, sealed.first(sealed.size() - tag_len), sealed.last(tag_len), plain, error);
}

// How a go at opening the container with its keys ended.
enum class Opening { Opened, NotOpened, Failed };

// Reads the keys, then the container, and tries every secret key with every
// encapsulation: `plain` is the stream, `opened_with` names the kept file
// that opened it ("" for the folder's own), or `error` says why none did.
// `keys_read` and `container_read` tell which files were read. Failed after
// the lines that say what could not be read.
Opening open_with_keys(const OQS_KEM& kem, const std::string& container, const fs::path& keys,
                       std::vector<std::uint8_t>& plain, std::string& opened_with, std::string& error,
                       std::optional<RestoreKeys>& keys_read, struct stat& container_read) {
    keys_read = read_restore_keys(keys);
    if (!keys_read) return Opening::Failed;
    // A container that can't be read to its end is as good as none, and
    // so is a FIFO or a device, which would keep the restore waiting.
    const std::optional<std::vector<std::uint8_t>> sealed = read_regular_file(container, &container_read);
    if (!sealed) {
        if (errno != ENOENT) log_cannot("read", container, errno);
        zr::log(zr::Error, tr("log_encrypted_not_found"));
        return Opening::Failed;
    }
    // Decapsulating with the wrong secret key still yields *a* secret;
    // the GCM tag check is what tells these keys and this container apart.
    const auto opens = [&](const KeyCandidate& secret_key, const KeyCandidate& ciphertext) {
        CryptoPP::SecByteBlock shared_secret(kem.length_shared_secret);
        std::string why = "key decapsulation failed";
        if (OQS_KEM_decaps(&kem, shared_secret.data(), ciphertext.bytes.data(), secret_key.bytes.data()) ==
                OQS_SUCCESS &&
            open_container(*sealed, bytes_of(shared_secret), plain, why))
            return true;
        if (error.empty()) error = why;
        return false;
    };
    for (const KeyCandidate& secret_key : keys_read->secret_keys)
        for (const KeyCandidate& ciphertext : keys_read->ciphertexts)
            if (opens(secret_key, ciphertext)) {
                opened_with = secret_key.kept.empty() ? ciphertext.kept : secret_key.kept;
                return Opening::Opened;
            }
    return Opening::NotOpened;
}

// Whether a locking into the same container may have put its new keys or
// its new container in place between the reads of the keys and of the
// container, so that the two read belong to different lockings.
bool a_locking_came_between(const std::string& container, const fs::path& keys, const RestoreKeys& keys_read,
                            const struct stat& container_read) {
    return a_locking_runs_in(keys) || keys_replaced_since(keys, keys_read) ||
           !still_leads_to(container, Links::Shared, container_read.st_dev, container_read.st_ino);
}

// Restores into `output_fd` when it is open (a working file of the
// caller's, written only through it), else into the file `output`, created
// or emptied once the stream is decrypted.
bool restore(const std::string& container, const std::string& output, int output_fd, const fs::path& keys) {
    const KemHandle kem = new_kyber_kem();
    if (!kem) return false;

    std::vector<std::uint8_t> plain;
    std::string opened_with;
    std::string error;
    std::optional<RestoreKeys> keys_read;
    struct stat container_read {};
    Opening opening = open_with_keys(*kem, container, keys, plain, opened_with, error, keys_read, container_read);
    if (opening == Opening::NotOpened && a_locking_came_between(container, keys, *keys_read, container_read)) {
        // Read again while no locking can commit: one locking's pair.
        zr::log(zr::Info, "a locking into '" + container +
                              "' ran while it was read; reading the container and its keys again once it is done");
        const Fd held_off = hold_off_lockings(keys);
        error.clear();
        opening = open_with_keys(*kem, container, keys, plain, opened_with, error, keys_read, container_read);
    }
    keys_read.reset();
    if (opening == Opening::Failed) return false;
    if (opening == Opening::NotOpened) {
        zr::log(zr::Error, tr("log_decrypt_error_prefix") + error);
        return false;
    }
    if (!opened_with.empty())
        zr::log(zr::Info, "opened with the old keys that a stopped re-locking kept: " + opened_with);

    // The stream's working file has a name of its own in the temporary
    // folder: one made from the output's would be known, and could be
    // taken, the moment the output's appears.
    WorkFile work_file("brsl_stream");
    if (!work_file.valid()) {
        zr::log(zr::Error, tr("log_decompress_failed"));
        return false;
    }
    const std::string& work = work_file.path();
    const bool written = write_fully(work_file.fd(), plain);
    const int write_error = errno;
    const std::size_t plain_len = plain.size();
    std::vector<std::uint8_t>().swap(plain);
    if (written)
        zr::log(zr::Info, tr("log_temp_file_prefix") + work + tr("log_temp_file_mid") + std::to_string(plain_len) +
                              tr("log_temp_file_bytes_suffix"));
    else
        log_cannot("write the working file", work, write_error);

    Fd own_output;
    if (written && output_fd < 0) {
        // Never through a link at its name, nor a link of another user's on the way.
        const std::optional<Place> place = place_of(output, Links::Shared);
        if (place)
            own_output = Fd(::openat(place->folder.get(), place->name.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!own_output.valid()) log_cannot("create", output, errno);
        output_fd = own_output.get();
    }
    const bool ok = written && output_fd >= 0 && decompress_work_file(work_file.fd(), work, output_fd, output);
    if (ok) zr::log(zr::Ok, tr("log_decompress_file_ok_prefix") + output + tr("log_decompress_file_ok_suffix"));
    work_file.remove();
    if (!ok) {
        zr::log(zr::Error, tr("log_decompress_failed"));
        return false;
    }
    zr::log(zr::Ok, tr("log_restored_file") + output);
    return true;
}

}  // namespace

void write_all_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    write_file_atomically(path, {bytes}, 0666, /*keep_existing_mode=*/true);
}

std::vector<std::uint8_t> read_all_bytes(const std::string& path) {
    // A file that fails part way reads as one that can't be opened.
    return read_until_end(path).value_or(std::vector<std::uint8_t>());
}

bool encrypt_file(const std::string& input, const std::string& container, const fs::path& keys) {
    HeldKeysFolder folder(keys, container);
    return encrypt_file(input, container, folder);
}

bool encrypt_file(const std::string& input, const std::string& container, HeldKeysFolder& keys) {
    return encrypt_open_file(input, -1, container, keys);
}

bool encrypt_open_file(const std::string& input, int input_fd, const std::string& container, HeldKeysFolder& keys) {
    zr::log(zr::Info, tr("log_encrypt") + input);
    bool ok = false;
    try {
        ok = keys.take() && lock(input, input_fd, container, keys);
    } catch (const std::bad_alloc&) {
        zr::log(zr::Error, "[ERR] not enough memory to lock " + input);
        return false;
    }
    if (ok) zr::log(zr::Ok, tr("log_encrypted_written") + container);
    return ok;
}

bool decrypt_file(const std::string& container, const std::string& output, const fs::path& keys) {
    return decrypt_file(container, -1, output, keys);
}

bool decrypt_file(const std::string& container, int output_fd, const std::string& output, const fs::path& keys) {
    zr::log(zr::Info, tr("log_decrypt") + container);
    try {
        return restore(container, output, output_fd, keys);
    } catch (const std::bad_alloc&) {
        zr::log(zr::Error, "[ERR] not enough memory to restore " + container);
        return false;
    }
}
