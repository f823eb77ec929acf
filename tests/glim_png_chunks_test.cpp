/*
 * Tests the PNG side of embedding: a CRC-32 that must agree with zlib's, embed_into_png putting a
 * zrKy chunk just before the first IEND, and extract_from_png finding the first zrKy chunk, either
 * copied out or as a view into the whole image. Test files are built from chunks whose CRCs zlib
 * computes, written into a temporary folder that is also the working directory, so every name such
 * as "c.png" is relative. Each failure is checked by the exact lines it writes to std::cerr, and
 * by output files left as they were.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "png_embed/png_chunks.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed 8-byte PNG signature that every carrier must start with.
const Bytes kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Big-endian, as PNG stores chunk lengths and CRCs: be32(1606) gives 00 00 06 46.
Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Takes the left side by value so the sum is a fresh vector and neither operand changes.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A chunk with a correct CRC (by zlib), or with `cut` trailing bytes missing.
Bytes chunk(const std::string& type, const Bytes& data, std::size_t cut = 0) {
    Bytes typed(type.begin(), type.end());
    typed = typed + data;
    // The CRC covers the type and the data but not the length field, as PNG defines it.
    const auto crc = static_cast<std::uint32_t>(::crc32(0, typed.data(), static_cast<uInt>(typed.size())));
    Bytes out = be32(static_cast<std::uint32_t>(data.size())) + typed + be32(crc);
    // With cut = 4 the whole CRC is dropped, leaving a 4-byte IEND chunk head alone.
    out.resize(out.size() - cut);
    return out;
}

// 4 length + 4 type + 13 data + 4 CRC = 25 bytes, so signature plus header is 33 bytes, the offset
// later tests insert at.
const Bytes kHeader = chunk("IHDR", Bytes(13, 1));
// An IEND chunk with no data is 12 bytes.
const Bytes kIend = chunk("IEND", {});

class PngChunks : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir so it changes into the folder once it exists, and is destroyed (changing
    // back) before the folder is removed.
    CurrentDir cwd{dir.path()};
};

TEST(Crc, TableAndChecksumAgreeWithZlib) {
    // crc_table is only filled by this call, so it must come before the table is compared.
    init_crc_table();
    const z_crc_t* reference = ::get_crc_table();
    for (int n = 0; n < 256; ++n) EXPECT_EQ(crc_table[n], reference[n]) << n;
    for (std::size_t n : {0, 1, 4, 255, 4096, 100001}) {
        const Bytes data = random_bytes(n, static_cast<std::uint32_t>(n));
        EXPECT_EQ(png_chunk_crc(data), ::crc32(0, data.data(), static_cast<uInt>(n))) << n;
    }
    const Bytes iend = {'I', 'E', 'N', 'D'};
    // The CRC of the four type bytes of IEND, which an IEND chunk without data always carries.
    EXPECT_EQ(png_chunk_crc(iend), 0xAE426082u);
}

// zlib starts from 0 and applies the inversion itself, so this is the finished CRC.
std::uint32_t zlib_crc(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// crc_update folds 16 bytes at a time, by carry-less multiplication from 64
// bytes on where the processor has it, and leaves the rest to the tables; the
// tables alone take what it falls back to elsewhere. Both are checked.
using CrcUpdate = std::uint32_t (*)(std::uint32_t, std::span<const std::uint8_t>);
// Both ways are run through the same cases, each named in its failure messages.
const std::vector<std::pair<std::string, CrcUpdate>> kCrcWays = {{"crc_update", crc_update},
                                                                 {"crc_update_by_tables", crc_update_by_tables}};

// Every length on both sides of the 16- and 64-byte strides, up to several
// strides of each, from every alignment of the first byte, and a few long ones.
TEST(Crc, EveryLengthAndAlignmentAgreesWithZlib) {
    const Bytes data = random_bytes(70000, 11);
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length
    // 16 offsets by 301 lengths give 4816 spans, covering every stride boundary from each
    // misalignment.
    for (std::size_t offset = 0; offset < 16; ++offset)
        for (std::size_t n = 0; n <= 300; ++n) spans.emplace_back(offset, n);
    for (std::size_t n : {4095, 4096, 4097, 65535, 65536, 65537, 69999}) spans.emplace_back(1, n);
    for (const auto& [name, update] : kCrcWays) {
        std::size_t wrong = 0;
        std::string first_wrong;
        for (const auto& [offset, n] : spans) {
            const auto bytes = std::span(data).subspan(offset, n);
            // crc_update works on the raw register: the caller starts it at 0xFFFFFFFF and
            // complements the result, so ~update equals zlib's value; wrong++ == 0 keeps only the
            // first failure's position.
            if (~update(0xFFFFFFFFu, bytes) != zlib_crc(bytes) && wrong++ == 0)
                first_wrong = "offset " + std::to_string(offset) + ", length " + std::to_string(n);
        }
        EXPECT_EQ(wrong, 0u) << name << ", first at " << first_wrong;
    }
}

// The register carried from one piece to the next gives the sum of the
// whole, wherever the split falls; in between it is the first piece's own.
TEST(Crc, SumCarriedAcrossASplitAtEveryOffsetIsTheWhole) {
    const Bytes data = random_bytes(300, 12);
    const std::uint32_t whole = zlib_crc(data);
    for (const auto& [name, update] : kCrcWays) {
        std::size_t wrong = 0;
        std::string first_wrong;
        // Splits run from 0 to 300 inclusive, so an empty first piece and an empty second piece
        // are both covered.
        for (std::size_t split = 0; split <= data.size(); ++split) {
            const auto first = std::span(data).first(split);
            const std::uint32_t carried = update(0xFFFFFFFFu, first);
            // The second call takes the uncomplemented register from the first, so only the final
            // result is complemented.
            if ((~carried != zlib_crc(first) || ~update(carried, std::span(data).subspan(split)) != whole) &&
                wrong++ == 0)
                first_wrong = std::to_string(split);
        }
        EXPECT_EQ(wrong, 0u) << name << ", first at split " << first_wrong;
    }
}

// One crafted file, what embedding a 5-byte envelope into it gives (the offset
// of the first IEND, or the error line) and what extraction finds in it.
struct WalkCase {
    const char* name;
    // The carrier's bytes, written as c.png before each case.
    Bytes file;
    long iend;                 // where the chunk goes; -1 when embedding fails
    // Exact std::cerr text from embedding; empty when it succeeds.
    std::string embed_error;
    std::string extract_error; // empty: found, with `found` as its data
    // The zrKy data extraction should return when extract_error is empty.
    Bytes found;
};

TEST_F(PngChunks, WalkOverCraftedFiles) {
    const Bytes sig_header = kSignature + kHeader;
    // 33, where a chunk following the header begins.
    const auto after_header = static_cast<long>(sig_header.size());
    const std::string not_png = "[ERR] carrier file 'c.png' is not a valid PNG (bad signature)\n";
    const std::string no_iend = "[ERR] IEND chunk not found in PNG 'c.png'\n";
    const std::string no_zrky = "[ERR] no zrKy chunk found in PNG 'c.png'\n";
    const std::string malformed_embed = "[ERR] malformed PNG: chunk length beyond file size\n";
    const std::string malformed_extract = "[ERR] malformed PNG while searching zrKy\n";
    const std::string holds_zrky =
        "[ERR] carrier PNG 'c.png' already holds a zrKy chunk: with a second one, only the first could ever be "
        "extracted\n";
    Bytes bad_crcs = sig_header + chunk("IDAT", {1, 2}) + kIend;
    // IDAT with 2 data bytes spans offsets 0 to 13 from after_header; byte 12 lies in its CRC, yet
    // the walk still steps the 14 bytes to IEND.
    bad_crcs[after_header + 12] ^= 0xFF;  // IDAT's CRC
    Bytes bad_crc_zrky = chunk("zrKy", {6});
    bad_crc_zrky.back() ^= 0xFF;
    // The IDAT declares 1000 data bytes but only one byte and a 12-byte IEND follow, so its end
    // lies past the file.
    const Bytes past_end = sig_header + be32(1000) + Bytes{'I', 'D', 'A', 'T', 0} + kIend;

    // A chunk head cut to 7 bytes ends the walk as if no chunk followed, giving "not found" rather
    // than "malformed"; in the last case the two 13-byte chunks put IEND at after_header + 26,
    // since types are matched case-sensitively.
    const std::vector<WalkCase> cases = {
        {"empty", {}, -1, "[ERR] carrier file too small to be PNG\n", "[ERR] PNG too small\n", {}},
        {"seven bytes", Bytes(kSignature.begin(), kSignature.end() - 1), -1,
         "[ERR] carrier file too small to be PNG\n", "[ERR] PNG too small\n", {}},
        {"bad signature", Bytes(8, 0x89) + kIend, -1, not_png,
         "[ERR] file 'c.png' is not a valid PNG (bad signature)\n", {}},
        {"signature only", kSignature, -1, no_iend, no_zrky, {}},
        {"chunk head cut short", kSignature + Bytes{0, 0, 0, 0, 'I', 'E', 'N'}, -1, no_iend, no_zrky, {}},
        {"length past the end", past_end, -1, malformed_embed, malformed_extract, {}},
        {"IEND without its CRC", sig_header + chunk("IEND", {}, 4), after_header, "", no_zrky, {}},
        {"wrong CRCs are no concern", bad_crcs, after_header + 14, "", no_zrky, {}},
        {"data after IEND", sig_header + kIend + Bytes{1, 2, 3}, after_header, "", no_zrky, {}},
        {"two IEND chunks", sig_header + kIend + kIend, after_header, "", no_zrky, {}},
        {"zrKy before IEND", sig_header + chunk("zrKy", {7}) + kIend, -1, holds_zrky, "", {7}},
        {"zrKy after IEND", sig_header + kIend + chunk("zrKy", {4, 5}), -1, holds_zrky, "", {4, 5}},
        {"zrKy with a wrong CRC", sig_header + kIend + bad_crc_zrky, -1, holds_zrky, "", {6}},
        {"type differs in case only", sig_header + chunk("zRKy", {4}) + chunk("ZRKY", {5}) + kIend,
         after_header + 26, "", no_zrky, {}},
    };
    const Bytes envelope = {10, 20, 30, 40, 50};
    // The exact bytes embedding must insert: 12 bytes of framing around the 5-byte envelope.
    const Bytes inserted = chunk("zrKy", envelope);
    for (const WalkCase& c : cases) {
        write_bytes(dir / "c.png", c.file);
        // Pre-filled so a failed embedding can be seen to leave the output untouched.
        write_text(dir / "out.png", "as it was");
        {
            StreamCapture err(std::cerr);
            const bool embedded = embed_into_png("c.png", "out.png", envelope);
            EXPECT_EQ(embedded, c.iend >= 0) << c.name;
            EXPECT_EQ(err.str(), c.embed_error) << c.name;
            if (c.iend < 0) {
                EXPECT_EQ(read_text(dir / "out.png"), "as it was") << c.name;
            } else {
                const auto at = c.file.begin() + c.iend;
                // The whole file must be copied unchanged around the inserted chunk, including
                // bytes after IEND.
                EXPECT_EQ(read_bytes(dir / "out.png"), Bytes(c.file.begin(), at) + inserted + Bytes(at, c.file.end()))
                    << c.name;
            }
        }
        StreamCapture err(std::cerr);
        // Starts non-empty so a successful extraction must replace, not append to, its contents.
        Bytes data{99};
        EXPECT_EQ(extract_from_png("c.png", data), c.extract_error.empty()) << c.name;
        EXPECT_EQ(err.str(), c.extract_error) << c.name;
        if (c.extract_error.empty()) {
            EXPECT_EQ(data, c.found) << c.name;
        }
        {  // without the copy: a view into the image read whole
            StreamCapture view_err(std::cerr);
            // A non-empty start shows the image buffer is replaced by the file's bytes.
            Bytes image{99};
            std::span<const std::uint8_t> view;
            EXPECT_EQ(extract_from_png("c.png", image, view), c.extract_error.empty()) << c.name;
            EXPECT_EQ(view_err.str(), c.extract_error) << c.name;
            if (c.extract_error.empty()) {
                EXPECT_EQ(image, c.file) << c.name;
                EXPECT_EQ(Bytes(view.begin(), view.end()), c.found) << c.name;
                // The view starts strictly after the image's first byte, since chunk data always
                // follows at least the signature, and ends inside it.
                EXPECT_TRUE(view.data() > image.data() && view.data() + view.size() <= image.data() + image.size())
                    << c.name;
            }
        }
        if (c.iend >= 0) {  // the embedded chunk comes first in every stego file
            EXPECT_TRUE(extract_from_png("out.png", data)) << c.name;
            EXPECT_EQ(data, envelope) << c.name;
        }
    }
}

TEST_F(PngChunks, MissingFilesAreNamedInTheirLines) {
    StreamCapture err(std::cerr);
    Bytes data;
    EXPECT_FALSE(embed_into_png("gone.png", "out.png", Bytes{1}));
    EXPECT_FALSE(extract_from_png("gone.png", data));
    // Each failure writes two lines: the reader's line with the system error text, then the
    // caller's line naming what it was reading.
    EXPECT_EQ(err.str(),
              "[ERR] cannot read 'gone.png': No such file or directory\n[ERR] cannot read carrier PNG 'gone.png'\n"
              "[ERR] cannot read 'gone.png': No such file or directory\n[ERR] cannot read PNG 'gone.png'\n");
    // Embedding fails before any output is created.
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

TEST_F(PngChunks, OutputThatCannotBeWrittenIsReported) {
    write_bytes(dir / "c.png", kSignature + kHeader + kIend);
    fs::create_directory(dir / "taken");
    StreamCapture err(std::cerr);
    // A missing parent folder and a path that is a folder fail at the write, after the carrier was
    // read and checked.
    EXPECT_FALSE(embed_into_png("c.png", "no/such/out.png", Bytes{1}));
    EXPECT_FALSE(embed_into_png("c.png", "taken", Bytes{1}));
    EXPECT_EQ(err.str(),
              "[ERR] cannot write 'no/such/out.png': No such file or directory\n"
              "[ERR] failed to write output PNG 'no/such/out.png'\n"
              "[ERR] cannot write 'taken': Is a directory\n[ERR] failed to write output PNG 'taken'\n");
    // The failed write into a folder's path leaves nothing inside the folder.
    EXPECT_TRUE(fs::is_empty(dir / "taken"));
}

TEST_F(PngChunks, EnvelopeOfAnEmptyFileAndEmptyChunkData) {
    const Bytes carrier = kSignature + kHeader + kIend;
    write_bytes(dir / "c.png", carrier);
    // A 1606-byte envelope gives a chunk whose 4 length bytes read 00 00 06 46 (6 × 256 + 70 =
    // 1606), followed by the type bytes of zrKy.
    ASSERT_TRUE(embed_into_png("c.png", "out.png", Bytes(1606, 0)));
    const Bytes out = read_bytes(dir / "out.png");
    // 12 bytes of length, type and CRC framing on top of the envelope.
    EXPECT_EQ(out.size(), carrier.size() + 1606 + 12);
    // Offset 33 is right after signature and header, where the first IEND was.
    EXPECT_EQ(Bytes(out.begin() + 33, out.begin() + 41), (Bytes{0x00, 0x00, 0x06, 0x46, 0x7A, 0x72, 0x4B, 0x79}));

    // A zrKy chunk with no data is still found, and extraction clears the buffer set to {1}.
    ASSERT_TRUE(embed_into_png("c.png", "empty.png", Bytes{}));
    Bytes data{1};
    ASSERT_TRUE(extract_from_png("empty.png", data));
    EXPECT_TRUE(data.empty());
}

TEST_F(PngChunks, OutputMayReplaceTheCarrierButASecondEmbeddingIsRefused) {
    const Bytes carrier = kSignature + kHeader + kIend;
    write_bytes(dir / "c.png", carrier);
    // Output and carrier may be the same path; the carrier is read whole first.
    ASSERT_TRUE(embed_into_png("c.png", "c.png", Bytes{1}));
    const Bytes stego = kSignature + kHeader + chunk("zrKy", {1}) + kIend;
    EXPECT_EQ(read_bytes(dir / "c.png"), stego);
    {
        StreamCapture err(std::cerr);
        // The refusal comes before any write, so the stego file keeps its single chunk.
        EXPECT_FALSE(embed_into_png("c.png", "c.png", Bytes{2, 2}));
        EXPECT_EQ(err.str(),
                  "[ERR] carrier PNG 'c.png' already holds a zrKy chunk: with a second one, only the first could "
                  "ever be extracted\n");
    }
    EXPECT_EQ(read_bytes(dir / "c.png"), stego);
    Bytes data;
    ASSERT_TRUE(extract_from_png("c.png", data));
    EXPECT_EQ(data, Bytes{1});
}

// An envelope too long for a chunk is refused before the carrier is even read.
// The mapping is never touched, so its gigabytes cost no memory.
TEST_F(PngChunks, EnvelopeLongerThanAChunkMayHoldIsRefused) {
    write_bytes(dir / "c.png", kSignature + kHeader + kIend);
    write_text(dir / "out.png", "as it was");
    // 4 GiB plus one page, enough for every length tested below.
    const std::size_t mapped = (std::size_t{1} << 32) + 4096;
    // Read-only anonymous pages with no reservation: nothing is committed unless a page is read.
    void* area = ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    const auto* bytes = static_cast<const std::uint8_t*>(area);
    // 0x80000000 is one past the limit; 2^32 would wrap to 0 in a 32-bit length field; the third
    // is past that.
    for (std::size_t size : {std::size_t{0x80000000}, std::size_t{1} << 32, mapped}) {
        StreamCapture err(std::cerr);
        EXPECT_FALSE(embed_into_png("c.png", "out.png", std::span(bytes, size))) << size;
        EXPECT_EQ(err.str(), "[ERR] envelope of " + std::to_string(size) +
                                 " bytes does not fit in a PNG chunk (at most 2147483647 bytes)\n");
    }
    ::munmap(area, mapped);
    EXPECT_EQ(read_text(dir / "out.png"), "as it was");
    // PNG chunk lengths are limited to 2^31 - 1 bytes.
    EXPECT_EQ(kMaxChunkData, 0x7FFFFFFFu);
}

}  // namespace
