#include "compress_encrypt/lzma_codec.h"

#include <Alloc.h>
#include <LzmaDec.h>
#include <LzmaEnc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

static_assert(kLzmaReadError == SZ_ERROR_READ && kLzmaWriteError == SZ_ERROR_WRITE);

namespace {

constexpr std::size_t kInputChunk = 64 * 1024;
constexpr std::size_t kFirstWindow = 1024 * 1024;

// The decoder's window: it grows with the output until it holds the whole
// dictionary, and from then on is reused as a ring. realloc lets a large
// window grow without copying it.
struct Window {
    Byte* data = nullptr;
    std::size_t size = 0;
    ~Window() { std::free(data); }
    bool resize(std::size_t n) {
        void* grown = std::realloc(data, n);
        if (grown == nullptr) return false;
        data = static_cast<Byte*>(grown);
        size = n;
        return true;
    }
};

struct ProbsGuard {
    CLzmaDec* dec;
    ~ProbsGuard() { LzmaDec_FreeProbs(dec, &g_Alloc); }
};

}  // namespace

int lzma_compress(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& stream) {
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = 9;
    props.writeEndMark = 1;

    // Incompressible input grows a little; a fifth more plus 1 KiB always holds it.
    const auto capacity = static_cast<std::size_t>(static_cast<double>(input.size()) * 1.2 + 1024);
    stream.assign(kLzmaPropsBytes + capacity, 0);
    SizeT data_len = capacity;
    SizeT props_len = kLzmaPropsBytes;
    const SRes res = LzmaEncode(stream.data() + kLzmaPropsBytes, &data_len, input.data(), input.size(), &props,
                                stream.data(), &props_len, 1, nullptr, &g_Alloc, &g_Alloc);
    if (res != SZ_OK) {
        stream.clear();
        return res;
    }
    stream.resize(kLzmaPropsBytes + data_len);
    return SZ_OK;
}

int lzma_decode_file(std::FILE* in, std::FILE* out) {
    Byte props[kLzmaPropsBytes];
    if (std::fread(props, 1, sizeof props, in) != sizeof props) return std::ferror(in) ? SZ_ERROR_READ : SZ_ERROR_INPUT_EOF;

    const auto input = std::make_unique<Byte[]>(kInputChunk);
    std::size_t in_len = std::fread(input.get(), 1, kInputChunk, in);
    std::size_t in_pos = 0;
    bool in_end = in_len < kInputChunk;
    if (std::ferror(in)) return SZ_ERROR_READ;
    // The range coder opens with five bytes; fewer cannot be a stream.
    if (in_end && in_len < 5) return SZ_ERROR_INPUT_EOF;

    // Every stream of ours announces the 256 MiB dictionary. A larger one can
    // only come from a forged container, and would make the window grow to
    // whatever it claims (up to 4 GiB): refused like other properties the
    // decoder does not take.
    CLzmaProps announced;
    const SRes props_res = LzmaProps_Decode(&announced, props, kLzmaPropsBytes);
    if (props_res != SZ_OK) return props_res;
    if (announced.dicSize > kLzmaMaxDictionary) return SZ_ERROR_UNSUPPORTED;

    CLzmaDec dec;
    LzmaDec_CONSTRUCT(&dec)
    const SRes alloc_res = LzmaDec_AllocateProbs(&dec, props, kLzmaPropsBytes, &g_Alloc);
    if (alloc_res != SZ_OK) return alloc_res;
    const ProbsGuard probs{&dec};

    // Matches reach back at most one dictionary, and never before the first
    // byte, so the window never needs to be larger than either.
    const std::size_t dict_size = std::max<std::size_t>(dec.prop.dicSize, 1);
    Window window;
    if (!window.resize(std::min(dict_size, kFirstWindow))) return SZ_ERROR_MEM;
    dec.dic = window.data;
    dec.dicBufSize = window.size;
    LzmaDec_Init(&dec);

    std::size_t flushed = 0;
    const auto flush = [&] {
        const std::size_t n = dec.dicPos - flushed;
        if (n > 0 && std::fwrite(window.data + flushed, 1, n, out) != n) return false;
        flushed = dec.dicPos;
        return true;
    };

    for (;;) {
        if (dec.dicPos == dec.dicBufSize) {
            if (!flush()) return SZ_ERROR_WRITE;
            if (window.size < dict_size) {
                if (!window.resize(std::min(dict_size, window.size * 2))) return SZ_ERROR_MEM;
                dec.dic = window.data;
                dec.dicBufSize = window.size;
            } else {
                dec.dicPos = 0;
                flushed = 0;
            }
        }
        if (in_pos == in_len && !in_end) {
            in_len = std::fread(input.get(), 1, kInputChunk, in);
            in_pos = 0;
            if (std::ferror(in)) return SZ_ERROR_READ;
            in_end = in_len < kInputChunk;
        }

        SizeT consumed = in_len - in_pos;
        const SizeT before = dec.dicPos;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        // The end of the window is never the end of the stream: only the end
        // marker is, so every call may stop anywhere.
        const SRes res = LzmaDec_DecodeToDic(&dec, dec.dicBufSize, input.get() + in_pos, &consumed, LZMA_FINISH_ANY,
                                             &status);
        in_pos += consumed;
        if (res != SZ_OK) return res;
        if (status == LZMA_STATUS_FINISHED_WITH_MARK) return flush() ? SZ_OK : SZ_ERROR_WRITE;
        if (status == LZMA_STATUS_NEEDS_MORE_INPUT) {
            if (in_pos == in_len && in_end) return SZ_ERROR_INPUT_EOF;
        } else if (consumed == 0 && dec.dicPos == before && dec.dicPos != dec.dicBufSize) {
            return SZ_ERROR_DATA;
        }
    }
}
