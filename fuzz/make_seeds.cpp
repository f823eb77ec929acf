// Writes the seed corpus of every fuzz target below the folder it is given,
// one folder per target, made with the programs' own functions: packs of a
// small tree, compressed streams, images with and without a zrKy chunk,
// envelopes and containers for the fixed key pair, settings files.
// Beside them, for every target, the hostile shapes its parser must refuse,
// written byte by byte: a fuzzer that only mutates good inputs may go a long
// run without ever putting a ".." in a name or a length past the end, but a
// refusal that stops working fails on these seeds in the first second.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "compress_encrypt/entry_points.h"
#include "compress_encrypt/folder_pack.h"
#include "compress_encrypt/lzma_codec.h"
#include "compress_encrypt/settings.h"
#include "png_embed/envelope.h"
#include "png_embed/operations.h"
#include "png_embed/png_chunks.h"
#include "shared/fd.h"
#include "support.h"


namespace {

using fuzz::Bytes;
namespace fs = std::filesystem;
using namespace std::string_literals;

fs::path g_seeds;
int g_written = 0;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "make_seeds: %s\n", why.c_str());
    std::exit(1);
}

void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path folder = g_seeds / target;
    fs::create_directories(folder);
    if (!fuzz::write_bytes((folder / name).string(), bytes)) die("cannot write " + (folder / name).string());
    ++g_written;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes read_or_die(const fs::path& path) {
    std::optional<Bytes> bytes = fuzz::read_bytes(path.string());
    if (!bytes) die("cannot read " + path.string());
    return *bytes;
}

Bytes with_mode(std::uint8_t mode, const Bytes& rest) {
    Bytes out{mode};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

void append_le32(Bytes& out, std::uint64_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void append_le64(Bytes& out, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes joined(Bytes first, const Bytes& second) {
    append(first, second);
    return first;
}

Bytes first_bytes(const Bytes& bytes, std::size_t n) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
}

// `bytes` with the `width` bytes at `at` replaced by `value`, big-endian or little.
Bytes patched(Bytes bytes, std::size_t at, std::uint64_t value, int width, bool big_endian) {
    for (int i = 0; i < width; ++i) {
        const int shift = 8 * (big_endian ? width - 1 - i : i);
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> shift);
    }
    return bytes;
}

Bytes compressed(const Bytes& data) {
    Bytes stream;
    if (lzma_compress(data, stream) != 0) die("lzma_compress failed");
    return stream;
}

// Text with repeats near and far, so matches of many lengths and distances.
Bytes repetitive(std::size_t n) {
    Bytes data;
    for (std::size_t i = 0; data.size() < n; ++i) {
        const std::string line = "line " + std::to_string(i % 17) + " of the sample, " + std::to_string(i) + "\n";
        data.insert(data.end(), line.begin(), line.end());
    }
    data.resize(n);
    return data;
}

Bytes noise(std::size_t n) {
    Bytes data(n);
    fuzz::restart_fixed_random();
    fuzz::fixed_random(data.data(), n);
    return data;
}

// ---- Images ----

void append_chunk(Bytes& png, const std::string& type, const Bytes& data) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(data.size() >> shift));
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), data.begin(), data.end());
    png.insert(png.end(), typed.begin(), typed.end());
    const std::uint32_t crc = png_chunk_crc(typed);
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<std::uint8_t>(crc >> shift));
}

// A 1x1 grey picture: IHDR, one IDAT holding a stored zlib block, IEND.
Bytes small_png() {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    append_chunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
    const Bytes row = {0, 0x80};  // filter byte, one grey sample
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : row) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    const std::uint32_t adler = b << 16 | a;
    Bytes idat = {0x78, 0x01, 0x01, 0x02, 0x00, 0xFD, 0xFF};
    idat.insert(idat.end(), row.begin(), row.end());
    for (int shift = 24; shift >= 0; shift -= 8) idat.push_back(static_cast<std::uint8_t>(adler >> shift));
    append_chunk(png, "IDAT", idat);
    append_chunk(png, "IEND", {});
    return png;
}

// Images the chunk walk must refuse or stop in, and carriers an embed must
// refuse: lengths past the end (by one, near 2^31 and 2^32, and ones whose
// sums wrap a 32-bit position), cut chunks, no IEND, a zrKy chunk already
// there, a bad signature. `png` is small_png(), `stego` it with a zrKy chunk.
std::vector<std::pair<std::string, Bytes>> hostile_images(const Bytes& png, const Bytes& stego) {
    std::vector<std::pair<std::string, Bytes>> images;
    const auto add = [&images](const std::string& name, Bytes bytes) { images.emplace_back(name, std::move(bytes)); };
    constexpr std::size_t kIdat = 33;            // after the signature and IHDR
    const std::size_t iend = png.size() - 12;    // the last chunk, empty
    const Bytes signature = first_bytes(png, 8);

    add("idat_length_one_over", patched(png, kIdat, png.size() - kIdat - 8 + 1, 4, true));
    add("idat_length_2_31_less_1", patched(png, kIdat, 0x7FFFFFFFu, 4, true));
    add("idat_length_2_31", patched(png, kIdat, 0x80000000u, 4, true));
    add("idat_length_max", patched(png, kIdat, 0xFFFFFFFFu, 4, true));
    // With 32-bit positions, the bound wraps to 20 and the next chunk starts at 24.
    add("idat_length_wraps_bound", patched(png, kIdat, 0x100000000u + 20 - (kIdat + 8), 4, true));
    // With 32-bit positions, the next chunk would be this one again.
    add("idat_length_wraps_to_itself", patched(png, kIdat, 0x100000000u - 12, 4, true));
    add("no_iend", first_bytes(png, iend));
    add("cut_in_iend_length", first_bytes(png, iend + 2));
    add("cut_in_iend_type", first_bytes(png, iend + 6));
    add("cut_before_iend_crc", first_bytes(png, iend + 8));  // still an IEND: the CRC is not walked
    add("cut_in_idat_data", first_bytes(png, kIdat + 8 + 5));
    add("iend_first", joined(signature, Bytes(png.begin() + static_cast<std::ptrdiff_t>(iend), png.end())));
    Bytes iend_with_data = first_bytes(png, iend);
    append_chunk(iend_with_data, "IEND", text("data"));
    add("iend_with_data", iend_with_data);

    // A zrKy chunk where an embed must refuse to add another, or an extract
    // must not reach past the end.
    Bytes second = first_bytes(stego, stego.size() - 12);
    append_chunk(second, "zrKy", text("a second one"));
    append(second, Bytes(stego.end() - 12, stego.end()));
    add("two_zrKy", second);
    Bytes after_iend = png;
    append_chunk(after_iend, "zrKy", text("after the end"));
    add("zrKy_after_iend", after_iend);
    Bytes empty_zrky = first_bytes(png, iend);
    append_chunk(empty_zrky, "zrKy", {});
    append(empty_zrky, Bytes(png.begin() + static_cast<std::ptrdiff_t>(iend), png.end()));
    add("zrKy_empty", empty_zrky);
    add("zrKy_length_one_over", patched(stego, iend, stego.size() - iend - 8 + 1, 4, true));
    add("zrKy_length_max", patched(stego, iend, 0xFFFFFFFFu, 4, true));

    add("signature_wrong", patched(png, 0, 0x88, 1, true));
    add("signature_wrong_last", patched(png, 7, '\r', 1, true));
    add("signature_wrong_zrKy", patched(stego, 1, 'p', 1, true));
    add("signature_cut", first_bytes(png, 7));
    add("signature_only", signature);
    add("nothing", {});
    return images;
}

// ---- Seeds per target ----

// A small tree: files, a hidden one, an empty one, nested and empty folders.
fs::path make_tree(const fs::path& work) {
    const fs::path tree = work / "tree";
    fs::create_directories(tree / "sub" / "deeper");
    fs::create_directories(tree / "empty");
    fuzz::write_bytes((tree / "a.txt").string(), text("alpha\n"));
    fuzz::write_bytes((tree / ".hidden").string(), text("h"));
    fuzz::write_bytes((tree / "sub" / "b.bin").string(), noise(300));
    fuzz::write_bytes((tree / "sub" / "deeper" / "nothing").string(), {});
    return tree;
}

Bytes pack_of(const fs::path& folder, const fs::path& work) {
    const fs::path pack = work / "pack.bin";
    if (!write_folder_pack(folder, pack)) die("write_folder_pack failed for " + folder.string());
    Bytes bytes = read_or_die(pack);
    fs::remove(pack);
    return bytes;
}

// A member of a pack written by hand: its name as it is stored, and the
// content of a file.
using HandMember = std::pair<std::string, std::optional<std::string>>;  // no content: a folder

void append_member(Bytes& pack, const HandMember& member) {
    const auto& [name, content] = member;
    append_le32(pack, content ? kFileKind : kFolderKind);
    append_le32(pack, name.size());
    pack.insert(pack.end(), name.begin(), name.end());
    if (content) {
        append_le64(pack, content->size());
        pack.insert(pack.end(), content->begin(), content->end());
    }
}

Bytes pack_header(std::uint64_t count) {
    Bytes pack = text("ZRP1");
    append_le32(pack, kPackVersion);
    append_le32(pack, count);
    return pack;
}

Bytes hand_pack(const std::vector<HandMember>& members) {
    Bytes pack = pack_header(members.size());
    for (const HandMember& member : members) append_member(pack, member);
    return pack;
}

// Names a packing never writes but a reader takes: "." and empty parts, and
// a member that replaces an earlier one.
Bytes odd_pack() {
    return hand_pack({{".", std::nullopt}, {"a//b", "first"}, {"./c/", std::nullopt}, {"a/b", "second"}});
}

// A folder and a file in it, and where each field starts: a cut at any of
// them is a pack that ends inside a record.
struct MarkedPack {
    Bytes bytes;
    std::vector<std::pair<std::string, std::size_t>> fields;  // name, first byte
};

MarkedPack marked_pack() {
    MarkedPack m;
    const auto field = [&m](const std::string& name, const Bytes& bytes) {
        m.fields.emplace_back(name, m.bytes.size());
        append(m.bytes, bytes);
    };
    Bytes number;
    const auto le32_of = [&number](std::uint64_t n) {
        number.clear();
        append_le32(number, n);
        return number;
    };
    field("magic", text("ZRP1"));
    field("version", le32_of(kPackVersion));
    field("count", le32_of(2));
    field("folder_kind", le32_of(kFolderKind));
    field("folder_name_length", le32_of(1));
    field("folder_name", text("d"));
    field("file_kind", le32_of(kFileKind));
    field("file_name_length", le32_of(3));
    field("file_name", text("d/f"));
    Bytes size;
    append_le64(size, 4);
    field("file_size", size);
    field("file_data", text("data"));
    return m;
}

// Every shape the pack reader must refuse, and the well-formed ones a restore
// must still stop at: each is a pack the restore's oracle judges on its own.
std::vector<std::pair<std::string, Bytes>> hostile_packs() {
    std::vector<std::pair<std::string, Bytes>> packs;
    const auto add = [&packs](const std::string& name, Bytes bytes) { packs.emplace_back(name, std::move(bytes)); };
    const HandMember folder_d{"d", std::nullopt};
    const HandMember file_in_d{"d/f", "data"};

    // Names that lead out of the output folder, or nowhere.
    add("dotdot", hand_pack({{"../escaped", "out"}}));
    add("dotdot_inside", hand_pack({folder_d, {"d/../../escaped", "out"}}));
    add("dotdot_folder", hand_pack({{"..", std::nullopt}}));
    add("dotdot_last", hand_pack({folder_d, {"d/..", "out"}}));
    add("absolute", hand_pack({{"/escaped", "out"}}));
    add("absolute_folder", hand_pack({{"/", std::nullopt}}));
    add("nul", hand_pack({{std::string("a\0b", 3), "cut at the NUL"}}));
    add("nul_folder", hand_pack({{std::string("d\0", 2), std::nullopt}, file_in_d}));
    add("empty_name", hand_pack({{"", "nameless"}}));
    add("empty_folder_name", hand_pack({{"", std::nullopt}}));
    add("file_without_part", hand_pack({{"./", "no name"}}));

    // Well-formed, yet no restore can make them.
    add("file_under_file", hand_pack({{"x", "a file"}, {"x/y", "under it"}}));
    add("folder_under_file", hand_pack({{"x", "a file"}, {"x/y", std::nullopt}}));
    add("file_over_folder", hand_pack({{"x", std::nullopt}, {"x", "a file"}}));
    add("long_part", hand_pack({{std::string(fuzz::kNameMax + 1, 'n'), "long"}}));
    add("long_folder_part", hand_pack({{"d/" + std::string(300, 'n') + "/f", "deep"}}));
    // The longest part a file system takes, which must restore.
    add("longest_part", hand_pack({{std::string(fuzz::kNameMax, 'n'), "just fits"}}));

    // Cut inside each field and right before it.
    const MarkedPack marked = marked_pack();
    for (std::size_t i = 0; i < marked.fields.size(); ++i) {
        const auto& [field, at] = marked.fields[i];
        const std::size_t next = i + 1 < marked.fields.size() ? marked.fields[i + 1].second : marked.bytes.size();
        if (at > 0) add("cut_before_" + field, first_bytes(marked.bytes, at));
        if (next - at >= 2) add("cut_in_" + field, first_bytes(marked.bytes, at + (next - at) / 2));
    }
    add("whole", marked.bytes);

    // Lengths far beyond the bytes: a reader that trusts one reserves or reads
    // what it claims.
    Bytes huge_name = pack_header(1);
    append_le32(huge_name, kFolderKind);
    append_le32(huge_name, 0xFFFFFFFFu);
    append(huge_name, text("d"));
    add("name_length_max", huge_name);
    add("name_length_half", patched(huge_name, 16, 0x80000000u, 4, false));
    add("name_length_one_over", patched(hand_pack({folder_d}), 16, 2, 4, false));
    const Bytes one_file = hand_pack({{"f", "data"}});
    const std::size_t size_at = 12 + 8 + 1;
    add("file_size_max", patched(one_file, size_at, ~std::uint64_t{0}, 8, false));
    add("file_size_one_over", patched(one_file, size_at, 5, 8, false));
    // The low word is right: only a reader that drops the high one takes it.
    add("file_size_high_word", patched(one_file, size_at, (std::uint64_t{1} << 32) + 4, 8, false));
    const Bytes two = hand_pack({folder_d, file_in_d});
    add("count_max", patched(two, 8, 0xFFFFFFFFu, 4, false));
    add("count_one_over", patched(two, 8, 3, 4, false));
    add("count_short", patched(two, 8, 1, 4, false));
    add("count_none", patched(two, 8, 0, 4, false));

    // No pack at all, or more than one.
    add("magic_wrong", patched(two, 0, 0x5A525032u, 4, true));  // "ZRP2"
    add("magic_lower", patched(two, 0, 0x7A727031u, 4, true));  // "zrp1"
    add("version_zero", patched(two, 4, 0, 4, false));
    add("version_two", patched(two, 4, 2, 4, false));
    add("version_big_endian", patched(two, 4, 0x01000000u, 4, false));
    add("trailing_byte", joined(two, {0}));
    Bytes extra_record;
    append_member(extra_record, {"g", "one record more than counted"});
    add("trailing_record", joined(two, extra_record));
    // Kinds other than the two: everything but a folder is a file.
    add("kind_two", patched(one_file, 12, 2, 4, false));
    add("kind_max", patched(one_file, 12, 0xFFFFFFFFu, 4, false));
    return packs;
}

void pack_seeds(const Bytes& tree_pack, const Bytes& empty_pack) {
    seed("fuzz_pack_restore", "tree", tree_pack);
    seed("fuzz_pack_restore", "empty", empty_pack);
    seed("fuzz_pack_restore", "odd_names", odd_pack());
    for (const auto& [name, pack] : hostile_packs()) seed("fuzz_pack_restore", name, pack);
}

// Streams the decoder must refuse or stop early on: dictionaries beyond what
// a restore takes, properties no decoder takes, too few bytes, a cut stream,
// a damaged one. Bytes after the end marker are no fault.
std::vector<std::pair<std::string, Bytes>> hostile_streams() {
    std::vector<std::pair<std::string, Bytes>> streams;
    const auto add = [&streams](const std::string& name, Bytes bytes) { streams.emplace_back(name, std::move(bytes)); };
    const Bytes good = compressed(text("a stream short enough to cut anywhere, a stream short enough to cut\n"));
    add("dictionary_limit", patched(good, 1, kLzmaMaxDictionary, 4, false));
    add("dictionary_over", patched(good, 1, std::uint64_t{kLzmaMaxDictionary} + 1, 4, false));
    add("dictionary_max", patched(good, 1, 0xFFFFFFFFu, 4, false));
    add("dictionary_zero", patched(good, 1, 0, 4, false));
    // lc, lp and pb packed as (pb * 5 + lp) * 9 + lc: 224 is the last there is.
    add("properties_last", patched(good, 0, 224, 1, false));
    add("properties_none", patched(good, 0, 225, 1, false));
    add("properties_max", patched(good, 0, 0xFF, 1, false));
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{6},
                                std::size_t{9}, kLzmaPropsBytes + 5, good.size() / 2, good.size() - 1})
        add("cut_" + std::to_string(n), first_bytes(good, n));
    // The range coder's first byte is always 0.
    add("first_code_byte", patched(good, kLzmaPropsBytes, 1, 1, false));
    add("damaged", patched(good, good.size() / 2, good[good.size() / 2] ^ 0x5Au, 1, false));
    add("trailing", joined(good, text("after the end marker")));
    return streams;
}

void lzma_seeds(const Bytes& tree_pack) {
    seed("fuzz_lzma_decode", "one_byte", compressed({0x42}));
    seed("fuzz_lzma_decode", "text", compressed(repetitive(6000)));
    seed("fuzz_lzma_decode", "noise", compressed(noise(1500)));
    seed("fuzz_lzma_decode", "pack", compressed(tree_pack));
    for (const auto& [name, stream] : hostile_streams()) seed("fuzz_lzma_decode", name, stream);
}

void png_seeds(const fs::path& work) {
    const Bytes png = small_png();
    seed("fuzz_png_chunks", "plain", png);
    // A long chunk before the image data, for the CRC's runs over many bytes.
    Bytes texted(png.begin(), png.begin() + 33);  // signature and IHDR
    append_chunk(texted, "tEXt", noise(900));
    texted.insert(texted.end(), png.begin() + 33, png.end());
    seed("fuzz_png_chunks", "long_chunk", texted);
    const fs::path carrier = work / "carrier.png";
    const fs::path stego = work / "stego.png";
    fuzz::write_bytes(carrier.string(), png);
    if (!embed_into_png(carrier.string(), stego.string(), text("an envelope stands here")))
        die("embed_into_png failed");
    const Bytes with_zrky = read_or_die(stego);
    seed("fuzz_png_chunks", "with_zrKy", with_zrky);
    fs::remove(stego);
    for (const auto& [name, image] : hostile_images(png, with_zrky)) seed("fuzz_png_chunks", name, image);
}

// Envelopes the parser must refuse, or that must not open: cut in each
// field, lengths past the end or huge, a kem_ct length other than the KEM's
// (the shortest with a whole frame, so a decapsulation that trusts it reads
// past the bytes). `real` is a whole envelope for the fixed pair.
std::vector<std::pair<std::string, Bytes>> hostile_envelopes(const Bytes& real) {
    std::vector<std::pair<std::string, Bytes>> envelopes;
    const auto add = [&envelopes](const std::string& name, Bytes bytes) {
        envelopes.emplace_back(name, std::move(bytes));
    };
    const std::size_t nonce_at = 2 + kKyberCiphertextBytes;
    const std::size_t tag_at = nonce_at + kGcmNonceBytes;
    const std::size_t length_at = tag_at + kGcmTagBytes;
    const std::size_t payload_at = length_at + 8;
    const struct {
        const char* field;
        std::size_t at, size;
    } fields[] = {{"kem_ct_length", 0, 2},
                  {"kem_ct", 2, kKyberCiphertextBytes},
                  {"nonce", nonce_at, kGcmNonceBytes},
                  {"tag", tag_at, kGcmTagBytes},
                  {"payload_length", length_at, 8},
                  {"payload", payload_at, real.size() - payload_at}};
    for (const auto& f : fields) {
        if (f.at > 0) add(std::string("cut_before_") + f.field, first_bytes(real, f.at));
        add(std::string("cut_in_") + f.field, first_bytes(real, f.at + f.size / 2));
    }
    const std::uint64_t payload = real.size() - payload_at;
    add("payload_length_one_over", patched(real, length_at, payload + 1, 8, true));
    add("payload_length_max", patched(real, length_at, ~std::uint64_t{0}, 8, true));
    add("payload_length_2_63", patched(real, length_at, std::uint64_t{1} << 63, 8, true));
    // The low word is right: only a reader that drops the high one takes it.
    add("payload_length_high_word", patched(real, length_at, (std::uint64_t{1} << 32) + payload, 8, true));
    add("payload_length_short", patched(real, length_at, payload - 1, 8, true));
    add("trailing", joined(real, text("after the payload")));
    add("tag_flipped", patched(real, tag_at, real[tag_at] ^ 1u, 1, true));
    add("kem_ct_length_one_less", patched(real, 0, kKyberCiphertextBytes - 1, 2, true));
    add("kem_ct_length_one_more", patched(real, 0, kKyberCiphertextBytes + 1, 2, true));
    add("kem_ct_length_max", patched(real, 0, 0xFFFF, 2, true));
    for (const std::size_t kem_ct : {std::size_t{0}, std::size_t{1}, std::size_t{32}}) {
        Bytes shortest(2 + kem_ct + kEnvelopeFrameBytes - 2, 0x11);
        shortest = patched(shortest, 0, kem_ct, 2, true);
        shortest = patched(shortest, 2 + kem_ct + kGcmNonceBytes + kGcmTagBytes, 0, 8, true);
        add("kem_ct_length_" + std::to_string(kem_ct), shortest);
    }
    return envelopes;
}

// Real envelopes, embedded and extracted again by Glimmerhide's functions
// for the fixed pair, which it finds in keys/ of the current folder.
void envelope_seeds(const fs::path& work) {
    const fs::path folder = work / "glimmerhide";
    fs::create_directories(folder / "keys");
    const fs::path back = fs::current_path();
    fs::current_path(folder);
    const fuzz::FixedKeys& keys = fuzz::fixed_keys();
    fuzz::write_bytes("keys/kyber.pub", keys.public_key);
    fuzz::write_bytes("keys/kyber.prv", keys.secret_key);
    fuzz::write_bytes("carrier.png", small_png());
    const struct {
        const char* name;
        Bytes plain;
    } plains[] = {{"empty", {}}, {"text", text("a secret worth hiding\n")}, {"noise", noise(700)}};
    const Fd keys_folder(::open("keys", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!keys_folder.valid()) die("cannot open keys/");
    for (const auto& p : plains) {
        if (!encrypt_and_embed(keys_folder.get(), p.plain, "carrier.png", "stego.png")) die("encrypt_and_embed failed");
        Bytes envelope;
        if (!extract_from_png("stego.png", envelope)) die("extract_from_png failed");
        fs::remove("stego.png");
        seed("fuzz_envelope", std::string("envelope_") + p.name, with_mode(0, envelope));
        seed("fuzz_envelope", std::string("sealed_") + p.name, with_mode(1, p.plain));
        if (p.plain == text("a secret worth hiding\n"))
            for (const auto& [name, bytes] : hostile_envelopes(envelope))
                seed("fuzz_envelope", name, with_mode(0, bytes));
    }
    fs::current_path(back);
}

void settings_seeds(const fs::path& work) {
    const fs::path conf = work / "conf.dat";
    conf_save(conf, {{"lang", "fr"}, {"mode", "2"}, {"input", "photos"}, {"output", "photos.lock\r"}});
    seed("fuzz_settings", "conf", read_or_die(conf));
    seed("fuzz_settings", "answer", text("  \t3 and the rest"));
    seed("fuzz_settings", "lowest", text("-2147483648"));
    seed("fuzz_settings", "too_big", text("+2147483648\n"));
    // Lines a load must skip or keep byte for byte, and answers that are no
    // number, or none that fits.
    const struct {
        const char* name;
        std::string bytes;
    } hostile[] = {
        {"no_equals", "last_lang fr\nlast_mode=decrypt\n"},
        {"equals_first", "=x\nlast_mode=verify\n"},
        {"equals_only", "=\n"},
        {"equals_twice", "last_in=a=b\n"},
        {"empty_value", "last_in=\n"},
        {"crlf", "last_lang=fr\r\nlast_mode=encrypt\r\n"},
        {"cr_alone", "last_in=a\rlast_out_any=b\n"},
        {"comment", "# Brambleseal=no\n#=\nlast_in=#kept\n"},
        {"nul", "last_in=a\0b\n\0=c\n"s},
        {"last_wins", "last_mode=encrypt\nlast_mode=decrypt"},
        {"blank_lines", "\n\n \nlast_in=x\n\n"},
        {"highest", "2147483647"},
        {"one_over_lowest", "-2147483649"},
        {"huge", "99999999999999999999999999999"},
        {"leading_zeros", "0000000000000000002147483647"},
        {"sign_only", "-"},
        {"signs", "+-1"},
        {"sign_then_blank", "- 1"},
        {"negative", "-7"},
        {"minus_zero", "-0"},
        {"blanks_then_sign", " \t\v\f\r\n+12x"},
        {"nul_first", "\0 5"s},
        {"hex", "0x10"},
    };
    for (const auto& h : hostile) seed("fuzz_settings", h.name, text(h.bytes));
}

// Containers locked by Brambleseal's own entry point. Every locking draws a
// fresh pair; with the fixed generator installed it draws the fixed one, so
// mode 0 of the target can open these with the pair it makes itself.
void container_seeds(const fs::path& work, const fs::path& tree, const Bytes& tree_pack) {
    const fuzz::FixedKeys& keys = fuzz::fixed_keys();
    const fs::path plain = work / "plain.txt";
    fuzz::write_bytes(plain.string(), repetitive(3000));
    const struct {
        const char* name;
        fs::path input;
    } inputs[] = {{"file", plain}, {"folder", tree}};
    for (const auto& in : inputs) {
        const fs::path container = work / (std::string(in.name) + ".lock");
        const fs::path key_folder = keys_dir_for_output_lock(container);
        fuzz::restart_fixed_random();
        OQS_randombytes_custom_algorithm(fuzz::fixed_random);
        const bool locked = encrypt_path_any(in.input.string(), container.string(), key_folder);
        OQS_randombytes_custom_algorithm(nullptr);
        if (!locked) die(std::string("encrypt_path_any failed for the ") + in.name);
        const Bytes sealed = read_or_die(container);
        const Bytes cipher_key = read_or_die(key_folder / "cipher.key");
        const Bytes secret_key = read_or_die(key_folder / "kyber.prv");
        if (cipher_key != keys.ciphertext || secret_key != keys.secret_key)
            die("the locking no longer draws its key pair and encapsulation first from the random source; "
                "fixed_keys() in support.h must draw them the way it does");
        seed("fuzz_container_restore", std::string("fixed_") + in.name, with_mode(0, sealed));
        Bytes triple{2};
        append_le32(triple, sealed.size());
        triple.insert(triple.end(), sealed.begin(), sealed.end());
        append_le32(triple, cipher_key.size());
        triple.insert(triple.end(), cipher_key.begin(), cipher_key.end());
        triple.insert(triple.end(), secret_key.begin(), secret_key.end());
        seed("fuzz_container_restore", std::string("keys_") + in.name, triple);
    }
    seed("fuzz_container_restore", "stream_pack", with_mode(1, compressed(tree_pack)));
    seed("fuzz_container_restore", "stream_text", with_mode(1, compressed(text("restored as a file\n"))));
    seed("fuzz_container_restore", "plain_pack", with_mode(3, tree_pack));
    seed("fuzz_container_restore", "plain_odd_pack", with_mode(3, odd_pack()));
    seed("fuzz_container_restore", "plain_text", with_mode(3, text("restored as a file\n")));
    // Each shape the pack reader refuses, reaching it whole: a refused pack is
    // restored as one file, never as a folder.
    for (const auto& [name, pack] : hostile_packs()) seed("fuzz_container_restore", "plain_" + name, with_mode(3, pack));
    // Streams the restore refuses before anything is written.
    for (const auto& [name, stream] : hostile_streams())
        if (name.starts_with("dictionary_") || name.starts_with("properties_") || name.starts_with("cut_"))
            seed("fuzz_container_restore", "stream_" + name, with_mode(1, stream));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) die("usage: make_seeds <folder>");
    fuzz::silence_program_output();
    g_seeds = fs::absolute(argv[1]);
    const fs::path work = fuzz::make_process_folder("make_seeds");

    const fs::path tree = make_tree(work);
    fs::create_directories(work / "empty_tree");
    const Bytes tree_pack = pack_of(tree, work);
    pack_seeds(tree_pack, pack_of(work / "empty_tree", work));
    lzma_seeds(tree_pack);
    png_seeds(work);
    envelope_seeds(work);
    settings_seeds(work);
    container_seeds(work, tree, tree_pack);
    std::printf("make_seeds: %d seeds in %s\n", g_written, g_seeds.string().c_str());
    return 0;
}
