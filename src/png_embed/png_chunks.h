#pragma once
// The PNG chunk walk and the private "zrKy" chunk that carries the envelope.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// CRC-32 of the PNG standard. The byte table is filled on first use; the
// sums fold 16 bytes at a time, by carry-less multiplication where the
// processor has it, else by tables derived from this one.
extern std::array<std::uint32_t, 256> crc_table;
void init_crc_table();
std::uint32_t png_chunk_crc(std::span<const std::uint8_t> bytes);
// The CRC register carried over further bytes: png_chunk_crc of a whole is
// ~crc_update(crc_update(0xFFFFFFFF, first), second), so a chunk in pieces
// needs no joining.
std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// crc_update by the tables alone: what it comes down to on a processor
// without carry-less multiplication, callable so that it is checked on every
// machine, not only on those that take it.
std::uint32_t crc_update_by_tables(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The most data one chunk may hold by the PNG standard. Longer chunks make
// common decoders reject the whole image.
inline constexpr std::uint64_t kMaxChunkData = 0x7FFFFFFF;

// Where the walk for a chunk type ended. `pos` is the found chunk's offset.
enum class ChunkWalk { Found, NotFound, Malformed };
ChunkWalk find_chunk(std::span<const std::uint8_t> png, std::string_view type, std::uint64_t& pos);

// Writes the carrier with one "zrKy" chunk holding `chunk_data` inserted
// before its first IEND; a carrier that already holds one is refused. False
// after one line on standard error; the output is then as it was.
// The chunk data may come in pieces, which are written as they stand, in order.
bool embed_into_png(const std::string& carrier, const std::string& output,
                    std::initializer_list<std::span<const std::uint8_t>> chunk_data);
inline bool embed_into_png(const std::string& carrier, const std::string& output,
                           std::span<const std::uint8_t> chunk_data) {
    return embed_into_png(carrier, output, {chunk_data});
}

// The data of the first "zrKy" chunk. False after one line on standard error.
bool extract_from_png(const std::string& stego, std::vector<std::uint8_t>& chunk_data);
// The same, without copying the data out: `image` receives the whole file
// and `chunk_data` views the data inside it, valid while `image` is kept.
bool extract_from_png(const std::string& stego, std::vector<std::uint8_t>& image,
                      std::span<const std::uint8_t>& chunk_data);
