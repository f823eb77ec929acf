#pragma once
// The CompressedStream: 5 LZMA property bytes, then raw LZMA data closed by
// the end marker, with no size field anywhere.

#include <cstdint>
#include <cstdio>
#include <vector>

inline constexpr std::size_t kLzmaPropsBytes = 5;
// The dictionary every stream of ours announces, and the most a restore takes.
inline constexpr std::uint32_t kLzmaMaxDictionary = 256u << 20;
// The SDK's codes for a file that could not be read or written.
inline constexpr int kLzmaReadError = 8;
inline constexpr int kLzmaWriteError = 9;

// Compresses `input` at level 9 with the end marker and the SDK's defaults
// otherwise. Gives the SDK's result code; on 0, `stream` holds the property
// bytes followed by the LZMA data.
int lzma_compress(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& stream);

// Decodes a CompressedStream from `in` (positioned at its first byte) into
// `out` as it goes, so memory stays bounded by the dictionary and any
// compression ratio restores. The stream must end with its end marker; bytes
// after it are ignored. Gives the SDK's codes as its one-call decoder would
// (0 done, 1 damaged data, 2 no memory, 4 unsupported properties, 6 stream
// ends early) and kLzmaReadError / kLzmaWriteError when a file fails. A
// dictionary beyond kLzmaMaxDictionary counts as unsupported properties (4).
int lzma_decode_file(std::FILE* in, std::FILE* out);
