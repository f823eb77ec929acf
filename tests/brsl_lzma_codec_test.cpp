// The streaming decoder answers every stream, whole, cut or damaged, exactly
// as the SDK's one-call decoder does, while writing its output as it goes.

#include <gtest/gtest.h>
#include <lzma.h>
#include <stdio.h>

#include <Alloc.h>
#include <LzmaDec.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "compress_encrypt/lzma_codec.h"
#include "test_support.h"

using testing_support::random_bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

// What one decoder returned for a stream: its result code and every byte it wrote.
struct Decoded {
    int code;
    Bytes out;
};

// Through the streaming decoder, from a file into memory.
Decoded stream_decode(const Bytes& stream) {
    FILE* in = std::tmpfile();
    // An empty stream is never written, so the decoder meets a file that ends at once.
    if (!stream.empty()) std::fwrite(stream.data(), 1, stream.size(), in);
    std::rewind(in);
    char* buffer = nullptr;
    std::size_t size = 0;
    FILE* out = ::open_memstream(&buffer, &size);
    const int code = lzma_decode_file(in, out);
    std::fclose(in);
    // Closing the memory stream is what fixes buffer and size, so it must come before they are
    // copied; after that the buffer is this function's to free.
    std::fclose(out);
    Decoded result{code, Bytes(buffer, buffer + size)};
    std::free(buffer);
    return result;
}

constexpr std::size_t kCapacity = 1 << 20;

// Through the SDK's one-call decoder with the finish mode that demands the end.
Decoded one_call_decode(const Bytes& stream) {
    // One 1 MiB buffer, made once and reused by every call; it is left unset because only the
    // first out_len bytes are ever read back.
    static const auto room = std::make_unique_for_overwrite<Byte[]>(kCapacity);
    SizeT out_len = kCapacity;
    // Callers pass at least the five header bytes: the properties come first and the compressed
    // data follows them.
    SizeT in_len = stream.size() - 5;
    ELzmaStatus status;
    // With LZMA_FINISH_END, a stream that stops before its end is reported as a failure rather
    // than taken as done.
    const int code = LzmaDecode(room.get(), &out_len, stream.data() + 5, &in_len, stream.data(), 5, LZMA_FINISH_END,
                                &status, &g_Alloc);
    return {code, Bytes(room.get(), room.get() + out_len)};
}

Bytes liblzma_stream(const Bytes& input, std::uint32_t dict_size) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = dict_size;
    lzma_stream s = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_alone_encoder(&s, &options), LZMA_OK);
    Bytes framed(input.size() + input.size() / 2 + 4096);
    s.next_in = input.data();
    s.avail_in = input.size();
    s.next_out = framed.data();
    s.avail_out = framed.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    // avail_out is what the encoder left unused, so this trims framed to the bytes it wrote.
    framed.resize(framed.size() - s.avail_out);
    lzma_end(&s);
    framed.erase(framed.begin() + 5, framed.begin() + 13);  // the .lzma size field
    return framed;
}

// Text-like data: a phrase repeated with small changes, so matches reach back
// across a small dictionary many times.
Bytes repetitive(std::size_t n) {
    const Bytes phrase = random_bytes(700, 21);
    Bytes data;
    // i is a byte, so the marker after each 700-byte phrase cycles through 0 to 255; for n =
    // 300000, 428 blocks of 701 bytes make 300028 bytes, and the resize cuts the last 28.
    for (std::uint8_t i = 0; data.size() < n; ++i) {
        data.insert(data.end(), phrase.begin(), phrase.end());
        data.push_back(i);
    }
    data.resize(n);
    return data;
}

std::uint32_t announced_dictionary(const Bytes& stream) {
    // Byte 0 holds the literal and position settings; bytes 1 to 4 hold the dictionary size,
    // lowest first. The cast keeps the top byte's shift unsigned, so 00 00 00 10 reads as
    // 0x10000000.
    return stream[1] | stream[2] << 8 | stream[3] << 16 | static_cast<std::uint32_t>(stream[4]) << 24;
}

void expect_same_answer(const Bytes& stream, const std::string& what) {
    const Decoded mine = stream_decode(stream);
    // The one-call decoder works inside its output buffer and never needs
    // the window that a forged dictionary size would make ours grow to.
    if (announced_dictionary(stream) > kLzmaMaxDictionary) {
        // Ours must refuse such a stream with code 4 by itself; the reference is not run.
        ASSERT_EQ(mine.code, 4) << what;
        return;
    }
    const Decoded reference = one_call_decode(stream);
    if (reference.out.size() == kCapacity) return;  // the reference ran out of room, not of stream
    // Codes must match for every stream, but the bytes are compared only on success, when both
    // must have written the whole output.
    ASSERT_EQ(mine.code, reference.code) << what;
    if (reference.code == 0) {
        ASSERT_TRUE(mine.out == reference.out) << what;
    }
}

TEST(LzmaCodec, CompressesWithTheFixedPropertiesAndDecodesBack) {
    // One byte, 300000 bytes that compress well and 100000 random bytes.
    for (const Bytes& data : {Bytes{0x42}, repetitive(300000), random_bytes(100000, 3)}) {
        Bytes stream;
        ASSERT_EQ(lzma_compress(data, stream), 0);
        // Every stream lzma_compress makes starts with the same five property bytes.
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 5), (Bytes{0x5D, 0x00, 0x00, 0x00, 0x10}));
        const Decoded back = stream_decode(stream);
        EXPECT_EQ(back.code, 0);
        EXPECT_TRUE(back.out == data);
    }
}

TEST(LzmaCodec, WholeStreamsOfAnyDictionaryDecode) {
    const Bytes data = repetitive(1 << 20);
    // Dictionaries both smaller and larger than the 1 MiB input.
    for (std::uint32_t dict : {4096u, 65536u, 1u << 20, 1u << 24}) {
        const Decoded back = stream_decode(liblzma_stream(data, dict));
        EXPECT_EQ(back.code, 0) << dict;
        EXPECT_TRUE(back.out == data) << dict;
    }
    Bytes with_tail = liblzma_stream(data, 4096);
    // Three bytes after the end mark.
    with_tail.insert(with_tail.end(), {1, 2, 3});
    EXPECT_EQ(stream_decode(with_tail).code, 0) << "bytes after the end marker are ignored";
}

TEST(LzmaCodec, CutStreamsGiveTheOneCallDecodersCodes) {
    // A 4 KiB dictionary makes the window wrap while the cut stream decodes.
    const Bytes stream = liblzma_stream(repetitive(40000), 4096);
    // Every cut from the bare header up to one byte short of the whole stream.
    for (std::size_t n = 5; n < stream.size(); ++n)
        expect_same_answer(Bytes(stream.begin(), stream.begin() + n), "cut at " + std::to_string(n));
    // With fewer than five bytes there is no header, so only our code 6 is checked.
    EXPECT_EQ(stream_decode(Bytes(stream.begin(), stream.begin() + 3)).code, 6);
    EXPECT_EQ(stream_decode({}).code, 6);
}

TEST(LzmaCodec, DamagedStreamsGiveTheOneCallDecodersCodes) {
    const Bytes stream = liblzma_stream(repetitive(40000), 4096);
    // Each byte gets its lowest and its highest bit flipped in turn; a flip in bytes 1 to 4 can
    // announce a dictionary beyond ours, which expect_same_answer checks apart.
    for (std::size_t at = 0; at < stream.size(); ++at)
        for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            Bytes damaged = stream;
            damaged[at] ^= flip;
            expect_same_answer(damaged, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
        }
}

TEST(LzmaCodec, ADictionaryBeyondOursIsRefusedAsUnsupported) {
    const Bytes data = repetitive(100000);
    Bytes stream = liblzma_stream(data, 1 << 16);
    for (const std::uint32_t dict : {kLzmaMaxDictionary, kLzmaMaxDictionary + 1, 0xFFFFFFFFu}) {
        // Rewrites the size in bytes 1 to 4 of the same stream each round; it was encoded with a
        // 64 KiB dictionary, so any larger announced size still decodes it.
        for (int i = 0; i < 4; ++i) stream[1 + i] = static_cast<std::uint8_t>(dict >> (8 * i));
        const Decoded back = stream_decode(stream);
        EXPECT_EQ(back.code, dict == kLzmaMaxDictionary ? 0 : 4) << dict;
        if (dict == kLzmaMaxDictionary) EXPECT_TRUE(back.out == data);
        else EXPECT_TRUE(back.out.empty()) << "refused before anything is decoded";
    }
}

TEST(LzmaCodec, AnOutputThatFailsIsReportedAsAWriteError) {
    // 3 MiB of zeros gives a short stream that decodes to far more than a stdio buffer holds, so
    // writes to /dev/full must fail while decoding.
    const Bytes stream = liblzma_stream(Bytes(3 << 20, 0), 1 << 20);
    Bytes copy = stream;
    FILE* in = ::fmemopen(copy.data(), copy.size(), "rb");
    FILE* out = std::fopen("/dev/full", "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(lzma_decode_file(in, out), kLzmaWriteError);
    std::fclose(in);
    std::fclose(out);
}

}  // namespace
