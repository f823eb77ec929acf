// The streaming LZMA decoder against the SDK's one-call decoder on the same
// bytes: the same result code, and on success the same output. The input is
// a whole CompressedStream: 5 property bytes, then LZMA data.

#include <stdio.h>

#include <algorithm>

#include "compress_encrypt/lzma_codec.h"
#include "support.h"

namespace {

// A few bytes can announce gigabytes: both decoders stop at this much.
constexpr std::size_t kRoom = 1 << 20;

// An output file that takes at most kRoom bytes and refuses the rest, so the
// streaming decoder ends with a write error instead of filling the memory.
struct BoundedOutput {
    fuzz::Bytes bytes;
    bool refused = false;
};

ssize_t bounded_write(void* cookie, const char* data, std::size_t n) {
    auto* out = static_cast<BoundedOutput*>(cookie);
    if (out->bytes.size() + n > kRoom) {
        out->refused = true;
        return -1;
    }
    out->bytes.insert(out->bytes.end(), data, data + n);
    return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_program_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes input(data, data + size);
    FILE* in = size > 0 ? ::fmemopen(input.data(), size, "rb") : std::tmpfile();
    FUZZ_CHECK(in != nullptr);
    static BoundedOutput written;
    written.bytes.clear();  // its capacity stays for the next run
    written.refused = false;
    FILE* out = ::fopencookie(&written, "wb", {nullptr, bounded_write, nullptr, nullptr});
    FUZZ_CHECK(out != nullptr);
    // Unbuffered: every write the decoder makes reaches the bound at once.
    ::setvbuf(out, nullptr, _IONBF, 0);
    const int code = lzma_decode_file(in, out);
    std::fclose(in);
    std::fclose(out);

    // The SDK's codes and no other.
    FUZZ_CHECK(code == 0 || code == 1 || code == 2 || code == 4 || code == 6 || code == kLzmaWriteError);
    if (size < kLzmaPropsBytes + 5) {
        // No room for the properties and the range coder's first five bytes.
        FUZZ_CHECK(code == 6);
        FUZZ_CHECK(written.bytes.empty());
        return 0;
    }
    if (fuzz::announced_dictionary(input) > kLzmaMaxDictionary) {
        // Refused before anything is decoded; the one-call decoder never
        // needs the window such a dictionary would make ours grow to.
        FUZZ_CHECK(code == 4);
        FUZZ_CHECK(written.bytes.empty());
        return 0;
    }
    const fuzz::OneCall reference = fuzz::one_call_decode(input, kRoom);
    if (reference.filled) return 0;
    // The reference ended inside the bound, so the same answer never needs
    // more room than that.
    FUZZ_CHECK(!written.refused);
    FUZZ_CHECK(code == reference.code);
    if (code == 0) FUZZ_CHECK(written.bytes == reference.out);
    // Damaged or cut: what went out before the stop is the reference's start.
    FUZZ_CHECK(written.bytes.size() <= reference.out.size() &&
               std::equal(written.bytes.begin(), written.bytes.end(), reference.out.begin()));
    return 0;
}
