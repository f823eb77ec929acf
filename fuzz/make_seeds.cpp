// Writes the seed corpus of every fuzz target below the folder it is given,
// one folder per target, made with the programs' own functions: packs of a
// small tree, compressed streams, images with and without a zrKy chunk,
// envelopes and containers for the fixed key pair, settings files.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "compress_encrypt/entry_points.h"
#include "compress_encrypt/folder_pack.h"
#include "compress_encrypt/lzma_codec.h"
#include "compress_encrypt/settings.h"
#include "png_embed/envelope.h"
#include "png_embed/operations.h"
#include "png_embed/png_chunks.h"
#include "support.h"


namespace {

using fuzz::Bytes;
namespace fs = std::filesystem;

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

void append_le32(Bytes& out, std::size_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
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

// Packs no packing writes, but a reader meets: names with "." and empty
// parts, a member that replaces an earlier one, and one that needs a folder
// where a file already stands.
Bytes hand_pack(const std::vector<std::pair<std::string, std::optional<std::string>>>& members) {
    Bytes pack = text("ZRP1");
    append_le32(pack, 1);
    append_le32(pack, members.size());
    for (const auto& [name, content] : members) {
        append_le32(pack, content ? 0 : 1);
        append_le32(pack, name.size());
        pack.insert(pack.end(), name.begin(), name.end());
        if (content) {
            append_le32(pack, content->size());
            append_le32(pack, 0);
            pack.insert(pack.end(), content->begin(), content->end());
        }
    }
    return pack;
}

Bytes odd_pack() {
    return hand_pack({{".", std::nullopt}, {"a//b", "first"}, {"./c/", std::nullopt}, {"a/b", "second"}});
}

Bytes conflicting_pack() { return hand_pack({{"x", "a file"}, {"x/y", std::nullopt}}); }

void pack_seeds(const Bytes& tree_pack, const Bytes& empty_pack) {
    seed("fuzz_pack_restore", "tree", tree_pack);
    seed("fuzz_pack_restore", "empty", empty_pack);
    seed("fuzz_pack_restore", "odd_names", odd_pack());
    seed("fuzz_pack_restore", "conflict", conflicting_pack());
}

void lzma_seeds(const Bytes& tree_pack) {
    seed("fuzz_lzma_decode", "one_byte", compressed({0x42}));
    seed("fuzz_lzma_decode", "text", compressed(repetitive(6000)));
    seed("fuzz_lzma_decode", "noise", compressed(noise(1500)));
    seed("fuzz_lzma_decode", "pack", compressed(tree_pack));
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
    seed("fuzz_png_chunks", "with_zrKy", read_or_die(stego));
    fs::remove(stego);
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
    for (const auto& p : plains) {
        if (!encrypt_and_embed(p.plain, "carrier.png", "stego.png")) die("encrypt_and_embed failed");
        Bytes envelope;
        if (!extract_from_png("stego.png", envelope)) die("extract_from_png failed");
        fs::remove("stego.png");
        seed("fuzz_envelope", std::string("envelope_") + p.name, with_mode(0, envelope));
        seed("fuzz_envelope", std::string("sealed_") + p.name, with_mode(1, p.plain));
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
