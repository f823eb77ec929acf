// The PNG chunk walk, embed and extract. The input is a carrier image; it is
// walked here a second way. Embedding a fixed envelope must succeed exactly
// when the carrier has the signature, an IEND in its walk and no zrKy chunk,
// and must then write the carrier with one chunk (length, "zrKy", data, CRC)
// inserted before the first IEND, from which extract gives the envelope back.
// Extract on the input must find the first zrKy chunk of the walk, and the
// CRC of the input, whole or in two pieces, must be the bit-by-bit one.

#include <unistd.h>

#include "png_embed/png_chunks.h"
#include "support.h"

namespace {

std::string g_carrier;
std::string g_output;
std::string g_folder;

const fuzz::Bytes kEnvelope = [] {
    fuzz::Bytes e;
    for (int i = 0; i < 37; ++i) e.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    return e;
}();

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// Bit by bit, with no table: the reference for png_chunk_crc.
std::uint32_t crc32_bitwise(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// The chunks from the signature on: each one's offset and type, until the
// bytes end or a length reaches past them (a last chunk may lack its CRC).
struct Walk {
    bool signature = false;
    bool malformed = false;
    std::vector<std::pair<std::uint64_t, std::string>> chunks;

    std::optional<std::uint64_t> first(const std::string& type) const {
        for (const auto& [at, t] : chunks)
            if (t == type) return at;
        return std::nullopt;
    }
};

Walk walk(std::span<const std::uint8_t> png) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Walk w;
    w.signature = png.size() >= 8 && std::memcmp(png.data(), kSignature, 8) == 0;
    if (!w.signature) return w;
    std::uint64_t at = 8;
    while (png.size() - at >= 8) {
        const std::uint64_t length = be32(&png[at]);
        if (length > png.size() - at - 8) {
            w.malformed = true;
            break;
        }
        w.chunks.emplace_back(at, std::string(reinterpret_cast<const char*>(&png[at + 4]), 4));
        at += 12 + length;
        if (at > png.size()) break;
    }
    return w;
}

// find_chunk stops at the first chunk of a type, so a later broken length is
// never reached.
ChunkWalk expected_find(const Walk& w, const std::string& type, std::uint64_t& at) {
    if (const auto found = w.first(type)) {
        at = *found;
        return ChunkWalk::Found;
    }
    return w.malformed ? ChunkWalk::Malformed : ChunkWalk::NotFound;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_program_output();
    g_folder = fuzz::make_process_folder("fuzz_png_chunks").string();
    g_carrier = g_folder + "/carrier.png";
    g_output = g_folder + "/out.png";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> png(data, size);
    const std::uint32_t crc = crc32_bitwise(png);
    FUZZ_CHECK(png_chunk_crc(png) == crc);
    // Carried over two pieces, cut where the first byte says.
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    FUZZ_CHECK(~crc_update(crc_update(0xFFFFFFFFu, png.first(cut)), png.subspan(cut)) == crc);

    const Walk w = walk(png);
    if (w.signature) {
        for (const char* type : {"IEND", "zrKy", "IHDR"}) {
            std::uint64_t at = 0, expected_at = 0;
            const ChunkWalk found = find_chunk(png, type, at);
            FUZZ_CHECK(found == expected_find(w, type, expected_at));
            if (found == ChunkWalk::Found) FUZZ_CHECK(at == expected_at);
        }
    }

    FUZZ_CHECK(fuzz::write_bytes(g_carrier, png));
    std::vector<std::uint8_t> extracted;
    const std::optional<std::uint64_t> zrky = w.signature ? w.first("zrKy") : std::nullopt;
    FUZZ_CHECK(extract_from_png(g_carrier, extracted) == zrky.has_value());
    if (zrky) {
        const std::size_t at = static_cast<std::size_t>(*zrky);
        FUZZ_CHECK(extracted == fuzz::Bytes(png.begin() + at + 8, png.begin() + at + 8 + be32(&png[at])));
    }

    const std::optional<std::uint64_t> iend = w.signature ? w.first("IEND") : std::nullopt;
    const bool embedded = embed_into_png(g_carrier, g_output, kEnvelope);
    FUZZ_CHECK(embedded == (iend.has_value() && !zrky.has_value()));
    if (embedded) {
        const auto split = png.begin() + static_cast<std::ptrdiff_t>(*iend);
        fuzz::Bytes chunk = {0, 0, 0, static_cast<std::uint8_t>(kEnvelope.size()), 'z', 'r', 'K', 'y'};
        chunk.insert(chunk.end(), kEnvelope.begin(), kEnvelope.end());
        const std::uint32_t chunk_crc = crc32_bitwise(std::span(chunk).subspan(4));
        for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(chunk_crc >> shift));
        fuzz::Bytes expected(png.begin(), split);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        expected.insert(expected.end(), split, png.end());
        FUZZ_CHECK(fuzz::read_bytes(g_output) == expected);

        FUZZ_CHECK(extract_from_png(g_output, extracted));
        FUZZ_CHECK(extracted == kEnvelope);
        FUZZ_CHECK(::unlink(g_output.c_str()) == 0);
    }
    // A refused embed writes nothing, and no working file stays beside the output.
    FUZZ_CHECK(fuzz::names_in(g_folder) == std::set<std::string>{"carrier.png"});
    return 0;
}
