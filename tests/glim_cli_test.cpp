// Runs of the installed program from another folder: the texts, streams and
// exit status of every path, and what each run leaves on disk.

#include <gtest/gtest.h>

#include <png.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "png_embed/cli.h"
#include "png_embed/keys.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Runs the installed command-line program as a child process from a working folder apart from its
// own, and compares its standard output, standard error and exit status with exact texts built
// from the constants below. The Cli fixture gives each test a fresh temporary tree: the program
// under prog, its key folder prog/keys beside it, and a work folder that every run uses as its
// current folder and that holds a small carrier image written by libpng. Byte helpers build PNG
// chunks by hand, so a test can lay out or damage a stego image byte by byte. The envelope they
// check is a two-byte kem_ct_len, 1568 bytes of KEM ciphertext, a 12-byte nonce, a 16-byte tag and
// an eight-byte payload_len, which is 1606 bytes ahead of the payload ciphertext. Failing runs are
// mostly checked by comparing snapshots of the key and work folders taken before and after the
// run.
const std::string kBanner =
    "Glimmerhide \xE2\x80\x94 Post-Quantum Stego (SMART CLI)\nhttps://example.org/ostrevane\n\n";
// Printed on standard output after the banner for no arguments, --help and -h. It is also printed
// when embed or extract has too few operands, and then it comes after the key check.
const std::string kUsage =
    "Glimmerhide (PNG-only) \xE2\x80\x94 Post-Quantum Stego\nUsage:\n  Glimmerhide [Lang] genkeys\n"
    "  Glimmerhide [Lang] embed   <infile> <carrier.png> <outfile.png>\n"
    "  Glimmerhide [Lang] extract <stego.png> <outfile>\n  Glimmerhide [Lang] --help\n"
    "  Glimmerhide [Lang] --version\n\nSMART features:\n"
    "  - Fuzzy command detection (embd -> embed, ext -> extract, etc.)\n"
    "  - Fuzzy path correction in current directory\n"
    "  - Optional language code as first argument (en, pt, es, fr, ...)\n";
const std::string kVersion = "Glimmerhide v1.3.0 (Ostrevane Suite) - SMART CLI\n";
// Goes to standard error with exit status 1 for any command word that the table resolves to the
// empty string, such as "version" without dashes.
const std::string kInvalid = "Invalid command. Try: Glimmerhide --help\n";
// Only embed and extract print this line. genkeys goes straight to making or finding the pair, so
// its expected output never contains it.
const std::string kCheck = "[SMART] Checking Kyber-1024 keypair in 'keys/'...\n";
const std::string kKeysOk = "[INFO] keys OK\n";
const std::string kGenerated = "[INFO] Kyber-1024 keypair generated in 'keys/'\n";
// The closing standard-error line whenever embed or extract cannot obtain a pair. It always
// follows the line that gives the specific reason. genkeys prints "genkeys failed" on standard
// output instead.
const std::string kKeyFailure = "[ERR] could not generate/load Kyber keys (keys\\kyber.pub, keys\\kyber.prv)\n";
// Both lines are expected for every authentication failure: a flipped byte in any envelope region,
// and an envelope made for a pair that has since been replaced.
const std::string kTagMismatch =
    "[ERR] Crypto++ aes_gcm_decrypt (tag mismatch?): HashVerificationFilter: message hash or MAC not valid\n"
    "[ERR] AES-GCM decrypt fail (tag mismatch?)\n";
// The eight-byte PNG file signature. The malformed-image rows build their files on top of it.
const Bytes kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Takes the left operand by value, so the copy can be extended and returned. This lets chunks and
// envelopes be written as sums of byte runs.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the low width bytes of v, most significant first. For example, be(1568, 2) gives 0x06
// 0x20, because 1568 is 0x620. Bits above width * 8 are dropped.
Bytes be(std::uint64_t v, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// The inverse of be: it folds width bytes starting at `at` into one big-endian value. The caller
// must make sure that at + width does not run past the end of b.
std::uint64_t be_at(const Bytes& b, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

// Lays out one PNG chunk: a four-byte data length, the type, the data, then a CRC-32 taken over
// type and data but not the length. For example, chunk("IEND", {}) is 12 bytes: four zero bytes,
// "IEND", and its CRC.
Bytes chunk(const std::string& type, const Bytes& data) {
    const Bytes typed = Bytes(type.begin(), type.end()) + data;
    return be(data.size(), 4) + typed + be(::crc32(0, typed.data(), static_cast<uInt>(typed.size())), 4);
}

// A small RGBA image written by libpng, and the pixels libpng decodes from a file.
void write_carrier(const fs::path& file) {
    // A zero-initialised png_image with the version set is what libpng's simplified API requires
    // before any call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // A 9x5 RGBA image, so PNG_IMAGE_SIZE is 9 * 5 * 4 = 180 bytes. The fixed seed 11 makes every
    // call write the same pixels.
    image.width = 9;
    image.height = 5;
    image.format = PNG_FORMAT_RGBA;
    const Bytes pixels = random_bytes(PNG_IMAGE_SIZE(image), 11);
    // Because this function returns void, ASSERT_TRUE can be used here. A failure ends only this
    // helper and the message from libpng is reported.
    ASSERT_TRUE(png_image_write_to_file(&image, file.c_str(), 0, pixels.data(), 0, nullptr)) << image.message;
}

// Decodes a file back to raw pixels, so two images can be compared by content regardless of how
// each was encoded. On any libpng error it records a non-fatal failure and returns an empty
// vector.
Bytes pixels_of(const fs::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) {
        ADD_FAILURE() << file << ": " << image.message;
        return {};
    }
    // Setting format after begin_read asks libpng to convert to RGBA whatever the file stores, so
    // both images compared later decode to the same layout.
    image.format = PNG_FORMAT_RGBA;
    Bytes pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << file << ": " << image.message;
        return {};
    }
    return pixels;
}

// Each case gives a typed word, the command it must resolve to, and a flag; expect_resolutions
// checks the function against every row. Words mapped to "" are the ones the program rejects with
// kInvalid, as the start-up test shows for "version", "abcde" and the empty word.
TEST(Commands, EveryAliasAndNearWordResolvesByTheTable) {
    const CommandCase cases[] = {
        {"embed", "embed", false},     {"emb", "embed", false},          {"imbed", "embed", false},
        {"emebd", "embed", false},     {"--embed", "embed", false},      {"extract", "extract", false},
        {"ext", "extract", false},     {"xtract", "extract", false},     {"extrct", "extract", false},
        {"genkeys", "genkeys", false}, {"gen", "genkeys", false},        {"keys", "genkeys", false},
        {"keygen", "genkeys", false},  {"-gen", "genkeys", false},       {"x", "extract", true},
        {"abc", "embed", true},        {"-", "embed", true},             {"--", "embed", true},
        {"EMBED", "embed", true},      {"GEN", "genkeys", true},         {"help", "embed", true},
        {"embd", "embed", true},       {"extarct", "extract", true},     {"version", "", false},
        {"abcde", "", false},          {"", "", false},
    };
    // The function is called with kCommands, the table the program itself uses, so the test tracks
    // that table rather than a copy of it.
    expect_resolutions(cases, [](const std::string& word) { return smart_normalize_command(word, kCommands); });
}

// Gives every test its own installed program, key folder location and work folder holding a valid
// carrier. Every run goes through run(), so relative operands always resolve inside work.
class Cli : public ::testing::Test {
protected:
    // Must stay the first member. Members are initialised in declaration order, and program, keys
    // and work are all built from root.
    TempDir root;
    // The program is installed under root/prog and the work folder lies beside it, so every run
    // happens from a folder other than the program's.
    fs::path program = install_program(GLIMMERHIDE_BIN, root / "prog");
    // The program keeps its pair beside itself. Tests check that nothing named keys ever appears
    // in work.
    fs::path keys = root / "prog" / "keys";
    fs::path work = root / "work";
    Bytes carrier;
    std::size_t iend = 0;  // offset of the carrier's IEND chunk

    void SetUp() override {
        fs::create_directory(work);
        write_carrier(work / "carrier.png");
        carrier = read_bytes(work / "carrier.png");
        ASSERT_GT(carrier.size(), 20u);
        // IEND carries no data, so its chunk is the last 12 bytes of the file. The next line
        // confirms that exact layout, so every envelope offset computed from iend is valid.
        iend = carrier.size() - 12;
        ASSERT_EQ(Bytes(carrier.begin() + static_cast<long>(iend), carrier.end()), chunk("IEND", {}));
    }

    // Overrides any cwd the caller set, so relative names in operands and the program's own
    // relative messages always refer to work.
    RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
        options.cwd = work;
        return run_program(program, args, options);
    }

    // Operands are passed as absolute paths, and the expected messages quote exactly these
    // strings.
    std::string at(const std::string& name) const { return (work / name).string(); }

    // The line that names a file in `work` and the system's reason a run could not use it.
    std::string cannot(const std::string& action, const std::string& name, const std::string& reason) const {
        // For example, cannot("read", "x.png", "Permission denied") gives "[ERR] cannot read
        // '<work>/x.png': Permission denied" followed by a newline.
        return "[ERR] cannot " + action + " '" + at(name) + "': " + reason + "\n";
    }

    void make_keys() {
        // A failed ASSERT here returns only from this helper, so the calling test goes on with
        // whatever keys exist.
        const RunResult r = run({"genkeys"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // The stego image the carrier becomes with `envelope` in its chunk.
    Bytes stego_with(const Bytes& envelope) const {
        // Rebuilds the file a correct embed must produce: the carrier up to IEND, one zrKy chunk
        // with a valid CRC holding the envelope, then IEND. Comparing the whole file against this
        // proves that no other byte changed.
        const auto split = carrier.begin() + static_cast<long>(iend);
        return Bytes(carrier.begin(), split) + chunk("zrKy", envelope) + Bytes(split, carrier.end());
    }

    std::string embed_lines(const std::string& in, const std::string& png, const std::string& out) const {
        // Standard output up to and including the Embedding line, for a run that finds an existing
        // pair and does not correct any word.
        return kBanner + kCheck + kKeysOk + "[INFO] Embedding '" + in + "' into carrier PNG '" + png + "' -> '" +
               out + "'\n";
    }
    std::string extract_lines(const std::string& png, const std::string& out) const {
        return kBanner + kCheck + kKeysOk + "[INFO] Extracting from stego PNG '" + png + "' -> '" + out + "'\n";
    }
};

TEST_F(Cli, StartUpTextsAndWordsThatAreNoCommand) {
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string out, err;
        int status;
    } cases[] = {
        {{}, {}, kBanner + kUsage, "", 0},
        {{"de"}, {{"LANG", "fr_FR.UTF-8"}}, kBanner + kUsage, "", 0},
        {{}, {{"LANG", "de_DE.UTF-8"}},
         "[SMART] auto-detected language from environment: de\n" + kBanner + kUsage, "", 0},
        {{"--help"}, {}, kBanner + kUsage, "", 0},
        {{"-h"}, {}, kBanner + kUsage, "", 0},
        {{"--version"}, {}, kBanner + kVersion, "", 0},
        {{"pt", "-v"}, {}, kBanner + kVersion, "", 0},
        {{"version"}, {}, kBanner, kInvalid, 1},
        {{"abcde"}, {}, kBanner, kInvalid, 1},
        {{""}, {}, kBanner, kInvalid, 1},
    };
    // The first argument, or "(none)", labels each failure so the case that failed can be found.
    for (const auto& c : cases) {
        const std::string name = c.args.empty() ? "(none)" : c.args.front();
        RunOptions options;
        options.env = c.env;
        const RunResult r = run(c.args, options);
        EXPECT_EQ(r.out, c.out) << name;
        EXPECT_EQ(r.err, c.err) << name;
        EXPECT_EQ(r.status, c.status) << name;
    }
    // None of these runs reaches the key check, so none may create the key folder.
    EXPECT_FALSE(fs::exists(keys));
}

TEST_F(Cli, HelpResolvesToEmbedAndTheKeyCheckComesBeforeTheOperands) {
    // "help" resolves to embed through the table. With no pair yet, the key check generates one
    // before the operand count is checked, so kGenerated comes before the usage text and the pair
    // exists afterwards.
    RunResult r = run({"help"});
    EXPECT_EQ(r.out, kBanner + "[SMART] corrected command 'help' -> 'embed'\n" + kCheck + kGenerated + kUsage);
    EXPECT_EQ(r.err, "Missing arguments for embed.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(keys / "kyber.prv"));

    RunOptions merged;
    // Merging the two streams shows the order of output: the missing-arguments line is written
    // after the key check and before the usage text.
    merged.merge_stderr = true;
    r = run({"-help"}, merged);
    EXPECT_EQ(r.out, kBanner + "[SMART] corrected command '-help' -> 'embed'\n" + kCheck + kKeysOk +
                         "Missing arguments for embed.\n" + kUsage);
    EXPECT_EQ(r.status, 1);

    // Only two operands are given where embed needs three. The pair already exists now, so keys OK
    // is printed instead of generated.
    r = run({"embed", "a", "b"});
    EXPECT_EQ(r.out, kBanner + kCheck + kKeysOk + kUsage);
    EXPECT_EQ(r.err, "Missing arguments for embed.\n");
    EXPECT_EQ(r.status, 1);

    r = run({"ext", "a"});
    EXPECT_EQ(r.out, kBanner + kCheck + kKeysOk + kUsage);
    EXPECT_EQ(r.err, "Missing arguments for extract.\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Cli, GenkeysMakesThePairOnceBesideTheProgram) {
    // genkeys never prints kCheck. A first run prints the generated line and then the ready line.
    RunResult r = run({"genkeys"});
    EXPECT_EQ(r.out, kBanner + kGenerated + "[OK] Kyber-1024 keys ready in 'keys/'\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const Bytes pub = read_bytes(keys / "kyber.pub"), prv = read_bytes(keys / "kyber.prv");
    // These are the Kyber-1024 key sizes: a 1568-byte public key and a 3168-byte secret key.
    EXPECT_EQ(pub.size(), 1568u);
    EXPECT_EQ(prv.size(), 3168u);
    // The key folder must be mode 0700 and the secret key 0600.
    EXPECT_EQ(fs::status(keys).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(keys / "kyber.prv").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The pair is placed beside the program even though the run's current folder is work.
    EXPECT_FALSE(fs::exists(work / "keys"));

    // Extra words after genkeys are ignored. An existing pair is reported as OK and kept byte for
    // byte.
    r = run({"gen", "x", "y"});
    EXPECT_EQ(r.out, kBanner + kKeysOk + "[OK] Kyber-1024 keys ready in 'keys/'\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_bytes(keys / "kyber.pub"), pub);
    EXPECT_EQ(read_bytes(keys / "kyber.prv"), prv);
}

const std::string kLonePublicKey =
    "[ERR] 'keys/kyber.pub' is there without 'keys/kyber.prv'; no new pair is made over it: put kyber.prv back, or "
    "move kyber.pub away to have a new pair made\n";

// A kyber.pub alone is a recipient's key or half of a pair whose secret key
// is missing: no command may put a fresh pair in its place.
TEST_F(Cli, LonePublicKeyStopsEveryCommandAndIsKept) {
    // A second install makes a genuine public key. It is well formed but has no matching secret
    // key in this install's folder.
    const fs::path other = install_program(GLIMMERHIDE_BIN, root / "other");
    ASSERT_EQ(run_program(other, {"genkeys"}).status, 0);
    const Bytes recipient = read_bytes(root / "other" / "keys" / "kyber.pub");
    fs::create_directory(keys);
    write_bytes(keys / "kyber.pub", recipient);
    write_text(work / "s.txt", "to hide");
    const struct {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"genkeys"}, kBanner + "[ERR] genkeys failed\n", kLonePublicKey},
        {{"embed", at("s.txt"), at("carrier.png"), at("o.png")}, kBanner + kCheck, kLonePublicKey + kKeyFailure},
        {{"extract", at("carrier.png"), at("o.txt")}, kBanner + kCheck, kLonePublicKey + kKeyFailure},
    };
    // Each command must fail with status 1, keep the public key exactly, add nothing to keys and
    // leave work holding only its two files.
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_TRUE(read_bytes(keys / "kyber.pub") == recipient) << c.args[0];
        EXPECT_EQ(names_in(keys), std::set<std::string>{"kyber.pub"}) << c.args[0];
        EXPECT_EQ(names_in(work), (std::set<std::string>{"carrier.png", "s.txt"})) << c.args[0];
    }
}

TEST_F(Cli, LoneSecretKeyHasItsPublicKeyRebuiltAndTheRunGoesOn) {
    make_keys();
    const Bytes pub = read_bytes(keys / "kyber.pub"), prv = read_bytes(keys / "kyber.prv");
    // Only the public key is removed. The run must rebuild it from the secret key and then carry
    // on with the embed.
    fs::remove(keys / "kyber.pub");
    write_text(work / "s.txt", "to hide");
    RunResult r = run({"embed", at("s.txt"), at("carrier.png"), at("o.png")});
    EXPECT_EQ(r.out, kBanner + kCheck + "[INFO] kyber.pub was missing: rebuilt from the secret key in 'keys/'\n" +
                         "[INFO] Embedding '" + at("s.txt") + "' into carrier PNG '" + at("carrier.png") + "' -> '" +
                         at("o.png") + "'\n[OK] Stego PNG written: " + at("o.png") + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The rebuilt public key must equal the original byte for byte. Otherwise the round trip below
    // could not succeed.
    EXPECT_TRUE(read_bytes(keys / "kyber.pub") == pub);
    EXPECT_TRUE(read_bytes(keys / "kyber.prv") == prv);
    ASSERT_EQ(run({"extract", at("o.png"), at("back.txt")}).status, 0);
    EXPECT_EQ(read_text(work / "back.txt"), "to hide");
}

// A link at a key's name that leads nowhere (to a drive not mounted) is that
// key, only away: no fresh pair is made beside it, which would not match it
// once the drive is back, and the link is kept.
TEST_F(Cli, LinkThatLeadsNowhereCountsAsTheKeyAndNoPairIsMade) {
    const struct {
        std::string name, err;
    } cases[] = {
        {"kyber.pub", kLonePublicKey},
        {"kyber.prv",
         "[ERR] cannot read 'keys/kyber.prv': No such file or directory\n"
         "[ERR] 'keys/kyber.pub' is missing and 'keys/kyber.prv' holds no Kyber-1024 secret key to rebuild it from; "
         "it is kept, no new pair is made\n"},
    };
    for (const auto& c : cases) {
        // Resetting the folder each time means each case starts with only its one link.
        fs::remove_all(keys);
        fs::create_directory(keys);
        // The link's target does not exist, so the name is present but leads to no file.
        fs::create_symlink("/mnt/not-mounted/" + c.name, keys / c.name);
        const RunResult r = run({"genkeys"});
        EXPECT_EQ(r.out, kBanner + "[ERR] genkeys failed\n") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(names_in(keys), std::set<std::string>{c.name}) << c.name;
        // The link itself must be kept, still pointing at the same target.
        EXPECT_EQ(fs::read_symlink(keys / c.name), "/mnt/not-mounted/" + c.name) << c.name;
    }
    // Both away: the pair is not ready, and both links stay as they are.
    fs::create_symlink("/mnt/not-mounted/kyber.pub", keys / "kyber.pub");
    RunResult away = run({"genkeys"});
    EXPECT_EQ(away.err, "[ERR] 'keys/kyber.pub' is a link that leads nowhere; it is kept, and no key is made until "
                        "what it leads to is back\n");
    EXPECT_EQ(away.status, 1);
    EXPECT_EQ(names_in(keys), (std::set<std::string>{"kyber.pub", "kyber.prv"}));
    // Moved away, the links leave free names and a pair is made.
    fs::remove(keys / "kyber.pub");
    fs::remove(keys / "kyber.prv");
    const RunResult r = run({"genkeys"});
    EXPECT_EQ(r.out, kBanner + kGenerated + "[OK] Kyber-1024 keys ready in 'keys/'\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Cli, KeyPairThatCanBeNeitherFoundNorMadeFailsEveryCommand) {
    // A regular file in place of the key folder means the folder can neither be found nor created.
    write_text(root / "prog" / "keys", "in the way");
    const std::string folder_line = "[ERR] cannot create key folder 'keys/': something that is no folder is in the way\n";
    RunResult r = run({"genkeys"});
    EXPECT_EQ(r.out, kBanner + "[ERR] genkeys failed\n");
    EXPECT_EQ(r.err, folder_line);
    EXPECT_EQ(r.status, 1);
    // Here "a" does not exist and the last extract has no operands at all. The key check runs
    // first, so only the key failure is reported.
    for (const auto& args : {std::vector<std::string>{"embed", at("a"), at("carrier.png"), at("o.png")},
                             std::vector<std::string>{"extract", at("carrier.png"), at("o.bin")},
                             std::vector<std::string>{"extract"}}) {
        r = run(args);
        EXPECT_EQ(r.out, kBanner + kCheck) << args[0];
        EXPECT_EQ(r.err, folder_line + kKeyFailure) << args[0];
        EXPECT_EQ(r.status, 1) << args[0];
    }
    // Nothing may be written into work when every command fails at the key check.
    EXPECT_EQ(names_in(work), std::set<std::string>{"carrier.png"});
}

TEST_F(Cli, EmbedAndExtractRestoreFilesOfEverySize) {
    make_keys();
    // Covers an empty file, a small one, and 3 * 1024 * 1024 + 7 = 3145735 bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{3 * 1024 * 1024 + 7}}) {
        // A different seed for each size gives unrelated contents.
        const Bytes secret = random_bytes(size, static_cast<std::uint32_t>(size) + 1);
        write_bytes(work / "secret.bin", secret);
        RunResult r = run({"embed", at("secret.bin"), at("carrier.png"), at("stego.png")});
        EXPECT_EQ(r.out, embed_lines(at("secret.bin"), at("carrier.png"), at("stego.png")) +
                             "[OK] Stego PNG written: " + at("stego.png") + "\n")
            << size;
        EXPECT_EQ(r.err, "") << size;
        ASSERT_EQ(r.status, 0) << size;

        // The carrier plus one chunk before IEND, holding an envelope of the file's size + 1606 bytes.
        const Bytes stego = read_bytes(work / "stego.png");
        // The envelope is 1606 header bytes plus ciphertext the length of the input. For 1000
        // bytes, n is 2606, and the file grows by n + 12 for the chunk's length, type and CRC.
        const std::size_t n = size + 1606;
        ASSERT_EQ(stego.size(), carrier.size() + n + 12) << size;
        // The envelope starts 8 bytes after the old IEND offset, past the new chunk's length and
        // type fields.
        const Bytes envelope(stego.begin() + static_cast<long>(iend) + 8,
                             stego.begin() + static_cast<long>(iend + 8 + n));
        EXPECT_TRUE(stego == stego_with(envelope)) << size;
        // The first field is kem_ct_len, which must be 1568. At offset 1598, payload_len must
        // equal the plaintext size.
        EXPECT_EQ(be_at(envelope, 0, 2), 1568u) << size;
        EXPECT_EQ(be_at(envelope, 1598, 8), size) << size;
        // The added chunk is ancillary, so the decoded pixels must be exactly the carrier's.
        EXPECT_EQ(pixels_of(work / "stego.png"), pixels_of(work / "carrier.png")) << size;

        r = run({"extract", at("stego.png"), at("back.bin")});
        EXPECT_EQ(r.out, extract_lines(at("stego.png"), at("back.bin")) + "[OK] Payload restored to file: " +
                             at("back.bin") + "\n")
            << size;
        EXPECT_EQ(r.err, "") << size;
        EXPECT_EQ(r.status, 0) << size;
        EXPECT_TRUE(read_bytes(work / "back.bin") == secret) << size;
    }
    // Nothing else may be left in work, such as temporary files.
    EXPECT_EQ(names_in(work), (std::set<std::string>{"back.bin", "carrier.png", "secret.bin", "stego.png"}));
}

TEST_F(Cli, EveryEmbeddingIsFreshAndASecondOneIsRefused) {
    make_keys();
    write_text(work / "a.txt", "first");
    write_text(work / "b.txt", "second");
    ASSERT_EQ(run({"embed", at("a.txt"), at("carrier.png"), at("s1.png")}).status, 0);
    // The same input and carrier are embedded twice so that the two envelopes can be compared.
    ASSERT_EQ(run({"embed", at("a.txt"), at("carrier.png"), at("s2.png")}).status, 0);
    const Bytes s1 = read_bytes(work / "s1.png"), s2 = read_bytes(work / "s2.png");
    // Returns bytes [from, to) of the envelope inside stego image s.
    const auto region = [&](const Bytes& s, std::size_t from, std::size_t to) {
        return Bytes(s.begin() + static_cast<long>(iend + 8 + from), s.begin() + static_cast<long>(iend + 8 + to));
    };
    // KEM ciphertext and nonce must both differ between runs. Identical inputs must never yield
    // repeated values.
    EXPECT_NE(region(s1, 2, 1570), region(s2, 2, 1570));        // kem_ct
    EXPECT_NE(region(s1, 1570, 1582), region(s2, 1570, 1582));  // gcm_nonce

    // A new output, another stego image, and the image itself as its own output.
    const std::string refused = "[ERR] carrier PNG '" + at("s1.png") +
                                "' already holds a zrKy chunk: with a second one, only the first could ever be "
                                "extracted\n[ERR] embed_into_png() failed\n";
    // Three outputs are tried in turn: a new file, another stego image, and the input image
    // itself. All must be refused before anything is written.
    for (const std::string out : {"s3.png", "s2.png", "s1.png"}) {
        const RunResult r = run({"embed", at("b.txt"), at("s1.png"), at(out)});
        EXPECT_EQ(r.out, embed_lines(at("b.txt"), at("s1.png"), at(out)) + "[ERR] embed failed\n") << out;
        EXPECT_EQ(r.err, refused) << out;
        EXPECT_EQ(r.status, 1) << out;
    }
    EXPECT_FALSE(fs::exists(work / "s3.png"));
    EXPECT_TRUE(read_bytes(work / "s1.png") == s1);
    EXPECT_TRUE(read_bytes(work / "s2.png") == s2);
    ASSERT_EQ(run({"extract", at("s1.png"), at("out.txt")}).status, 0);
    EXPECT_EQ(read_text(work / "out.txt"), "first");
}

TEST_F(Cli, ChangedEnvelopeOrOtherKeysGiveTheTagLinesAndNoOutput) {
    make_keys();
    write_bytes(work / "secret.bin", random_bytes(500, 2));
    ASSERT_EQ(run({"embed", at("secret.bin"), at("carrier.png"), at("stego.png")}).status, 0);
    const Bytes stego = read_bytes(work / "stego.png");
    // The file offset of the envelope's first byte.
    const std::size_t data = iend + 8;
    write_text(work / "keep.bin", "as it was");
    const std::string verdict = "[ERR] extract failed\n";

    // One byte inside each region of the envelope: 102 in kem_ct, 1575 in the nonce, 1589 in the
    // tag, and 1856 in the 500-byte payload ciphertext (1606 + 250).
    for (const auto& [region, offset] : std::vector<std::pair<std::string, std::size_t>>{
             {"kem_ct", 2 + 100}, {"gcm_nonce", 1570 + 5}, {"gcm_tag", 1582 + 7}, {"payload_ct", 1606 + 250}}) {
        Bytes tampered = stego;
        // Flipping one bit leaves the length fields intact, so the envelope still parses and only
        // the cryptographic check can catch the change.
        tampered[data + offset] ^= 0x40;
        write_bytes(work / "tampered.png", tampered);
        // An existing output must keep its contents, and a new output must never be created.
        for (const std::string out : {"keep.bin", "fresh.bin"}) {
            const RunResult r = run({"extract", at("tampered.png"), at(out)});
            EXPECT_EQ(r.out, extract_lines(at("tampered.png"), at(out)) + verdict) << region;
            EXPECT_EQ(r.err, kTagMismatch) << region;
            EXPECT_EQ(r.status, 1) << region;
        }
    }
    EXPECT_EQ(read_text(work / "keep.bin"), "as it was");
    EXPECT_FALSE(fs::exists(work / "fresh.bin"));

    // A pair made anew after the embedding decapsulates to another secret.
    fs::remove_all(keys);
    make_keys();
    const RunResult r = run({"extract", at("stego.png"), at("keep.bin")});
    EXPECT_EQ(r.err, kTagMismatch);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_text(work / "keep.bin"), "as it was");
    EXPECT_EQ(names_in(work), (std::set<std::string>{"carrier.png", "keep.bin", "secret.bin", "stego.png",
                                                      "tampered.png"}));
}

// One failing run: how to prepare it, its operands, and its lines on standard error.
struct FailureRow {
    std::string name;
    // Runs just before the program, to shape the disk for this row. It captures fixture state by
    // reference.
    std::function<void()> setup;
    std::vector<std::string> operands;
    std::string err;
};

TEST_F(Cli, EveryEmbedFailureHasItsLinesAndLeavesTheOutputAsItWas) {
    make_keys();
    const Bytes pub = read_bytes(keys / "kyber.pub"), prv = read_bytes(keys / "kyber.prv");
    // A second install supplies a valid public key from a different pair.
    const fs::path other = install_program(GLIMMERHIDE_BIN, root / "other");
    ASSERT_EQ(run_program(other, {"genkeys"}).status, 0);
    const Bytes other_pub = read_bytes(root / "other" / "keys" / "kyber.pub");
    ASSERT_NE(other_pub, pub);
    // At 200000 bytes, the stego image is well above the 64 KiB file-size limit set further down.
    write_bytes(work / "secret.bin", random_bytes(200000, 4));
    const std::string png_failed = "[ERR] embed_into_png() failed\n";
    const std::vector<FailureRow> rows = {
        {"input missing", [] {}, {at("nothing-here-at-all.dat"), at("carrier.png"), at("out.png")},
         cannot("read", "nothing-here-at-all.dat", "No such file or directory") + "[ERR] cannot read input file '" +
             at("nothing-here-at-all.dat") + "'\n"},
        {"input is a folder", [&] { fs::create_directory(work / "folder"); },
         {at("folder"), at("carrier.png"), at("out.png")},
         cannot("read", "folder", "Is a directory") + "[ERR] cannot read input file '" + at("folder") + "'\n"},
        {"public key of another size", [&] { write_bytes(keys / "kyber.pub", Bytes(100, 1)); },
         {at("secret.bin"), at("carrier.png"), at("out.png")},
         "[ERR] Kyber public key 'keys/kyber.pub' has 100 bytes, not 1568\n"},
        {"public key unreadable",
         [&] {
             // A directory in place of the key file makes reading it fail with "Is a directory".
             fs::remove(keys / "kyber.pub");
             fs::create_directory(keys / "kyber.pub");
         },
         {at("secret.bin"), at("carrier.png"), at("out.png")},
         "[ERR] cannot read 'keys/kyber.pub': Is a directory\n"
         "[ERR] cannot read Kyber public key from 'keys/kyber.pub'\n"},
        {"public key of another pair", [&] { write_bytes(keys / "kyber.pub", other_pub); },
         {at("secret.bin"), at("carrier.png"), at("new.png")},
         "[ERR] 'keys/kyber.pub' is not the public key of 'keys/kyber.prv': a file embedded for it could never be "
         "extracted\n"},
        {"secret key unreadable, so the pair cannot be checked",
         [&] {
             fs::remove(keys / "kyber.prv");
             fs::create_directory(keys / "kyber.prv");
         },
         {at("secret.bin"), at("carrier.png"), at("new.png")},
         "[ERR] cannot read 'keys/kyber.prv': Is a directory\n"
         "[ERR] cannot read 'keys/kyber.prv' to check that 'keys/kyber.pub' is its public key\n"},
        {"carrier missing", [] {}, {at("secret.bin"), at("nothing-here-at-all.png"), at("out.png")},
         cannot("read", "nothing-here-at-all.png", "No such file or directory") + "[ERR] cannot read carrier PNG '" +
             at("nothing-here-at-all.png") + "'\n" + png_failed},
        {"carrier too small", [&] { write_bytes(work / "c.png", Bytes(kSignature.begin(), kSignature.begin() + 7)); },
         {at("secret.bin"), at("c.png"), at("out.png")}, "[ERR] carrier file too small to be PNG\n" + png_failed},
        {"carrier not a PNG", [&] { write_text(work / "c.png", "GIF89a, certainly no PNG"); },
         {at("secret.bin"), at("c.png"), at("out.png")},
         "[ERR] carrier file '" + at("c.png") + "' is not a valid PNG (bad signature)\n" + png_failed},
        {"carrier without IEND", [&] { write_bytes(work / "c.png", kSignature); },
         {at("secret.bin"), at("c.png"), at("out.png")},
         "[ERR] IEND chunk not found in PNG '" + at("c.png") + "'\n" + png_failed},
        {"carrier malformed", [&] { write_bytes(work / "c.png", kSignature + be(99, 4) + Bytes{'I', 'E', 'N', 'D'}); },
         {at("secret.bin"), at("c.png"), at("out.png")},
         "[ERR] malformed PNG: chunk length beyond file size\n" + png_failed},
        {"output folder missing", [] {}, {at("secret.bin"), at("carrier.png"), at("no/such/out.png")},
         cannot("write", "no/such/out.png", "No such file or directory") + "[ERR] failed to write output PNG '" +
             at("no/such/out.png") + "'\n" + png_failed},
        {"output is a folder", [&] { fs::create_directory(work / "folder"); },
         {at("secret.bin"), at("carrier.png"), at("folder")},
         cannot("write", "folder", "Is a directory") + "[ERR] failed to write output PNG '" + at("folder") + "'\n" +
             png_failed},
    };
    for (const FailureRow& row : rows) {
        // out.png is reset before each row so the row can prove it was left untouched. Rows whose
        // output is new.png instead check that no new file appears.
        write_text(work / "out.png", "as it was");
        // setup runs after the reset, so a row may still replace anything the reset wrote.
        row.setup();
        const RunResult r = run({"embed", row.operands[0], row.operands[1], row.operands[2]});
        EXPECT_EQ(r.out, embed_lines(row.operands[0], row.operands[1], row.operands[2]) + "[ERR] embed failed\n")
            << row.name;
        EXPECT_EQ(r.err, row.err) << row.name;
        EXPECT_EQ(r.status, 1) << row.name;
        EXPECT_EQ(read_text(work / "out.png"), "as it was") << row.name;
        EXPECT_FALSE(fs::exists(work / "new.png")) << row.name;
        // remove_all also clears a directory that setup left at a key's name. The saved pair is
        // then written back for the next row.
        fs::remove_all(keys / "kyber.pub");
        write_bytes(keys / "kyber.pub", pub);
        fs::remove_all(keys / "kyber.prv");
        write_bytes(keys / "kyber.prv", prv);
        // Clears the folder some rows create, so the next row's create_directory starts fresh.
        fs::remove_all(work / "folder");
    }

    // A disk that fills up while the image is written.
    {
        // Write size is limited to 64 KiB only inside this block. The stego image is about 200 KB,
        // so writing it fails with "File too large" partway through.
        const FileSizeLimit limit(64 * 1024);
        const RunResult r = run({"embed", at("secret.bin"), at("carrier.png"), at("out.png")});
        EXPECT_EQ(r.err, cannot("write", "out.png", "File too large") + "[ERR] failed to write output PNG '" +
                             at("out.png") + "'\n" + png_failed);
        EXPECT_EQ(r.status, 1);
    }
    // Even a write that fails midway must leave the existing output exactly as it was.
    EXPECT_EQ(read_text(work / "out.png"), "as it was");
    // c.png is left over from the malformed-carrier rows, each of which overwrote it.
    EXPECT_EQ(names_in(work), (std::set<std::string>{"c.png", "carrier.png", "out.png", "secret.bin"}));
}

TEST_F(Cli, InputBiggerThanTheMemoryAllowedEndsWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves, and aborts instead";
#else
    make_keys();
    // A sparse file: a gigabyte to read, hardly any of it on disk.
    write_text(work / "huge.bin", "");
    // resize_file makes a sparse file: one gigabyte long, with almost nothing stored on disk.
    fs::resize_file(work / "huge.bin", std::uintmax_t{1} << 30);
    write_text(work / "out.png", "as it was");
    const std::vector<std::string> operands = {at("huge.bin"), at("carrier.png"), at("out.png")};
    // The shell lowers the limit for the program alone, then becomes it.
    RunOptions options;
    options.cwd = work;
    // ulimit -v is in KiB, so 262144 KiB gives 256 MiB of address space, well below the 1 GiB
    // input. Here $0 is the program path and "$@" the rest of the arguments. exec makes the status
    // the program's own.
    const RunResult r = run_program("/bin/sh",
                                    {"-c", "ulimit -v 262144 && exec \"$0\" \"$@\"", program.string(), "embed",
                                     operands[0], operands[1], operands[2]},
                                    options);
    // Standard output stops at the Embedding line. No embed-failed line follows it.
    EXPECT_EQ(r.out, embed_lines(operands[0], operands[1], operands[2]));
    EXPECT_EQ(r.err, "[ERR] out of memory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_text(work / "out.png"), "as it was");
#endif
}

TEST_F(Cli, EveryExtractFailureHasItsLinesAndWritesNothing) {
    make_keys();
    const Bytes prv = read_bytes(keys / "kyber.prv");
    write_text(work / "secret.txt", "hidden words");
    ASSERT_EQ(run({"embed", at("secret.txt"), at("carrier.png"), at("good.png")}).status, 0);
    const std::string invalid = "[ERR] invalid envelope in stego PNG\n";
    // Lays out an envelope by hand: a two-byte length, len + 28 filler bytes, an eight-byte
    // payload_len, then `after` bytes. The 28 is the 12-byte nonce plus the 16-byte tag, so with
    // len 1568 the header is 1606 bytes.
    const auto envelope = [](std::size_t kem_ct_len, std::uint64_t payload_len, std::size_t after) {
        return be(kem_ct_len, 2) + Bytes(kem_ct_len + 28, 0x5A) + be(payload_len, 8) + Bytes(after, 0x33);
    };
    // Returns a setup closure that keeps its own copy of e. The argument is a temporary that is
    // gone before the rows run.
    const auto stego = [&](const Bytes& e) { return [&, e] { write_bytes(work / "s.png", stego_with(e)); }; };
    // With 1568 and no payload the envelope is exactly 1606 bytes. Dropping the last byte leaves
    // 1605, one short of a full header.
    Bytes short_envelope = envelope(1568, 0, 0);
    short_envelope.pop_back();
    const std::vector<FailureRow> rows = {
        {"image missing", [] {}, {at("nothing-here-at-all.png")},
         cannot("read", "nothing-here-at-all.png", "No such file or directory") + "[ERR] cannot read PNG '" +
             at("nothing-here-at-all.png") + "'\n"},
        {"image is a pipe", [&] { ::mkfifo((work / "s.png").c_str(), 0600); }, {at("s.png")},
         cannot("read", "s.png", "Operation not supported") + "[ERR] cannot read PNG '" + at("s.png") + "'\n"},
        {"image too small", [&] { write_bytes(work / "s.png", {0x89, 0x50}); }, {at("s.png")}, "[ERR] PNG too small\n"},
        {"image not a PNG", [&] { write_text(work / "s.png", "GIF89a, certainly no PNG"); }, {at("s.png")},
         "[ERR] file '" + at("s.png") + "' is not a valid PNG (bad signature)\n"},
        {"image without zrKy", [] {}, {at("carrier.png")},
         "[ERR] no zrKy chunk found in PNG '" + at("carrier.png") + "'\n"},
        {"image malformed", [&] { write_bytes(work / "s.png", kSignature + be(99, 4) + Bytes{'z', 'r', 'K', 'y'}); },
         {at("s.png")}, "[ERR] malformed PNG while searching zrKy\n"},
        {"empty chunk", stego({}), {at("s.png")}, "[ERR] envelope too small (no encaps length)\n" + invalid},
        {"one-byte chunk", stego({6}), {at("s.png")}, "[ERR] envelope too small (no encaps length)\n" + invalid},
        {"1605 bytes", stego(short_envelope), {at("s.png")}, "[ERR] envelope size inconsistent\n" + invalid},
        {"payload_len one too large", stego(envelope(1568, 9, 8)), {at("s.png")},
         "[ERR] envelope claims ciphertext bigger than buffer\n" + invalid},
        {"payload_len 2^64 - 1", stego(envelope(1568, UINT64_MAX, 8)), {at("s.png")},
         "[ERR] envelope claims ciphertext bigger than buffer\n" + invalid},
        {"kem_ct_len of another size", stego(envelope(1000, 0, 0)), {at("s.png")},
         "[ERR] envelope field kem_ct_len is 1000, not 1568\n" + invalid},
        {"secret key of another size", [&] { write_bytes(keys / "kyber.prv", Bytes(100, 1)); }, {at("good.png")},
         "[ERR] Kyber secret key 'keys/kyber.prv' has 100 bytes, not 3168\n"},
        {"secret key unreadable",
         [&] {
             // A directory at the secret key's name makes the read fail with "Is a directory".
             fs::remove(keys / "kyber.prv");
             fs::create_directory(keys / "kyber.prv");
         },
         {at("good.png")},
         "[ERR] cannot read 'keys/kyber.prv': Is a directory\n[ERR] missing kyber.prv in 'keys/kyber.prv'\n"},
    };
    for (const FailureRow& row : rows) {
        // setup runs once per row, and both output names are tried against the same image.
        row.setup();
        for (const std::string out : {"kept.bin", "fresh.bin"}) {
            // kept.bin is rewritten for each output name, so every run starts with the same
            // existing file.
            write_text(work / "kept.bin", "as it was");
            const RunResult r = run({"extract", row.operands[0], at(out)});
            EXPECT_EQ(r.out, extract_lines(row.operands[0], at(out)) + "[ERR] extract failed\n") << row.name;
            EXPECT_EQ(r.err, row.err) << row.name;
            EXPECT_EQ(r.status, 1) << row.name;
            EXPECT_EQ(read_text(work / "kept.bin"), "as it was") << row.name;
            EXPECT_FALSE(fs::exists(work / "fresh.bin")) << row.name;
        }
        // The secret key is restored and any image or pipe left as s.png is removed. fs::remove
        // does nothing when the name is absent.
        fs::remove_all(keys / "kyber.prv");
        write_bytes(keys / "kyber.prv", prv);
        fs::remove(work / "s.png");
    }

    for (const auto& [out, reason] : std::vector<std::pair<std::string, std::string>>{
             {"no/such/file.bin", "No such file or directory"}, {"folder", "Is a directory"}}) {
        // create_directory just returns false on the second pass, when the folder already exists.
        fs::create_directory(work / "folder");
        const RunResult r = run({"extract", at("good.png"), at(out)});
        EXPECT_EQ(r.out, extract_lines(at("good.png"), at(out)) + "[ERR] extract failed\n") << out;
        EXPECT_EQ(r.err, cannot("write", out, reason) + "[ERR] cannot write outfile '" + at(out) + "'\n") << out;
        EXPECT_EQ(r.status, 1) << out;
        // The folder that took the output's name must still hold nothing.
        EXPECT_TRUE(fs::is_empty(work / "folder")) << out;
    }
    EXPECT_EQ(names_in(work),
              (std::set<std::string>{"carrier.png", "folder", "good.png", "kept.bin", "secret.txt"}));
}

// What an ordinary user meets: a file they may not read, a folder they may
// not write to. The run says which path failed and why, before its own line.
TEST_F(Cli, FilesTheUserMayNotUseAreNamedWithTheSystemsReason) {
    // The run needs an account without special rights, because root would read and write past
    // these modes.
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    make_keys();
    write_text(work / "s.txt", "to hide");
    ASSERT_EQ(run({"embed", at("s.txt"), at("carrier.png"), at("stego.png")}).status, 0);
    write_text(work / "locked.txt", "not to be read");
    fs::copy_file(work / "carrier.png", work / "locked-carrier.png");
    fs::copy_file(work / "stego.png", work / "locked-stego.png");
    fs::create_directory(work / "ro");
    // The tree is handed over first, and the modes are then set on files the user now owns.
    hand_over_to_unprivileged_user(root.path());
    for (const char* locked : {"locked.txt", "locked-carrier.png", "locked-stego.png"})
        fs::permissions(work / locked, fs::perms::none);
    // Mode 0555: the folder can be listed and entered, but nothing can be created in it.
    fs::permissions(work / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // Snapshot of the names in work, so any new output or temporary file shows up.
    const std::set<std::string> names = names_in(work);
    const std::string denied = "Permission denied", png_failed = "[ERR] embed_into_png() failed\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"embed", at("locked.txt"), at("carrier.png"), at("o.png")},
         cannot("read", "locked.txt", denied) + "[ERR] cannot read input file '" + at("locked.txt") + "'\n"},
        {{"embed", at("s.txt"), at("locked-carrier.png"), at("o.png")},
         cannot("read", "locked-carrier.png", denied) + "[ERR] cannot read carrier PNG '" +
             at("locked-carrier.png") + "'\n" + png_failed},
        {{"extract", at("locked-stego.png"), at("x.txt")},
         cannot("read", "locked-stego.png", denied) + "[ERR] cannot read PNG '" + at("locked-stego.png") + "'\n"},
        {{"embed", at("s.txt"), at("carrier.png"), at("ro/o.png")},
         cannot("write", "ro/o.png", denied) + "[ERR] failed to write output PNG '" + at("ro/o.png") + "'\n" +
             png_failed},
        {{"extract", at("stego.png"), at("ro/x.txt")},
         cannot("write", "ro/x.txt", denied) + "[ERR] cannot write outfile '" + at("ro/x.txt") + "'\n"},
    };
    RunOptions as_user;
    as_user.unprivileged = true;
    for (const auto& c : cases) {
        const std::string name = c.args[0] + " " + c.args[1] + " " + c.args.back();
        const RunResult r = run(c.args, as_user);
        // Builds the standard output the run should show before its failure line, according to
        // which command it is.
        const std::string opening = c.args[0] == "embed" ? embed_lines(c.args[1], c.args[2], c.args[3])
                                                         : extract_lines(c.args[1], c.args[2]);
        EXPECT_EQ(r.out, opening + "[ERR] " + c.args[0] + " failed\n") << name;
        EXPECT_EQ(r.err, c.err) << name;
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(names_in(work), names) << name;
        // No output or temporary file may appear in the read-only folder.
        EXPECT_TRUE(fs::is_empty(work / "ro")) << name;
    }
}

// The program's own key files, met by an ordinary user: a key they may not
// read, a key folder they may not write to. The key file and the system's
// reason come before the run's own line, and nothing is written.
TEST_F(Cli, KeyFilesTheUserMayNotUseAreNamedWithTheSystemsReason) {
    SKIP_WITHOUT_UNPRIVILEGED_USER();
    make_keys();
    const Bytes pub = read_bytes(keys / "kyber.pub"), prv = read_bytes(keys / "kyber.prv");
    write_text(work / "s.txt", "to hide");
    ASSERT_EQ(run({"embed", at("s.txt"), at("carrier.png"), at("stego.png")}).status, 0);
    const std::set<std::string> names = names_in(work);
    // For example, denied("read", "kyber.prv") gives "[ERR] cannot read 'keys/kyber.prv':
    // Permission denied" followed by a newline.
    const auto denied = [](const std::string& action, const std::string& key) {
        return "[ERR] cannot " + action + " 'keys/" + key + "': Permission denied\n";
    };
    const std::vector<std::string> embed = {"embed", at("s.txt"), at("carrier.png"), at("o.png")},
                                   extract = {"extract", at("stego.png"), at("x.txt")}, genkeys = {"genkeys"};
    const std::string embed_failed = embed_lines(at("s.txt"), at("carrier.png"), at("o.png")) + "[ERR] embed failed\n",
                      genkeys_failed = kBanner + "[ERR] genkeys failed\n";
    const struct {
        std::string name;
        std::set<std::string> held;  // the key files in the folder
        std::string locked;          // the one the user may not read; none: the folder is read-only
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {"extract, secret key unreadable", {"kyber.pub", "kyber.prv"}, "kyber.prv", extract,
         extract_lines(at("stego.png"), at("x.txt")) + "[ERR] extract failed\n",
         denied("read", "kyber.prv") + "[ERR] missing kyber.prv in 'keys/kyber.prv'\n"},
        {"embed, secret key unreadable", {"kyber.pub", "kyber.prv"}, "kyber.prv", embed, embed_failed,
         denied("read", "kyber.prv") +
             "[ERR] cannot read 'keys/kyber.prv' to check that 'keys/kyber.pub' is its public key\n"},
        {"embed, public key unreadable", {"kyber.pub", "kyber.prv"}, "kyber.pub", embed, embed_failed,
         denied("read", "kyber.pub") + "[ERR] cannot read Kyber public key from 'keys/kyber.pub'\n"},
        {"public key to rebuild from an unreadable secret key", {"kyber.prv"}, "kyber.prv", genkeys, genkeys_failed,
         denied("read", "kyber.prv") +
             "[ERR] 'keys/kyber.pub' is missing and 'keys/kyber.prv' holds no Kyber-1024 secret key to rebuild it "
             "from; it is kept, no new pair is made\n"},
        {"fresh pair in a read-only folder", {}, "", genkeys, genkeys_failed,
         denied("write", "kyber.prv") + "[ERR] failed to generate or save Kyber keypair\n"},
        {"public key to rebuild in a read-only folder", {"kyber.prv"}, "", extract, kBanner + kCheck,
         denied("write", "kyber.pub") + "[ERR] cannot write 'keys/kyber.pub'\n" + kKeyFailure},
    };
    RunOptions as_user;
    as_user.unprivileged = true;
    for (const auto& c : cases) {
        // Each case rebuilds the key folder from scratch, holding only the key files the case
        // lists.
        fs::remove_all(keys);
        fs::create_directory(keys);
        // Each listed name gets the matching byte copy of the pair made above.
        for (const std::string& key : c.held) write_bytes(keys / key, key == "kyber.pub" ? pub : prv);
        hand_over_to_unprivileged_user(root.path());
        // An empty locked name sets the folder itself to 0500, which can be read but not written.
        // Otherwise the named key file gets mode 0000.
        fs::permissions(c.locked.empty() ? keys : keys / c.locked,
                        c.locked.empty() ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::none);
        const RunResult r = run(c.args, as_user);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(names_in(work), names) << c.name;
        // The folder must still hold exactly the files the case put there: nothing rebuilt,
        // nothing new.
        EXPECT_EQ(names_in(keys), c.held) << c.name;
    }
}

// The name the lines give the user that tests play another user with.
std::string other_users_name() {
    // getpwuid returns static storage, so its name is copied into the string at once. A uid with
    // no account entry is shown as "user" followed by the number.
    const passwd* entry = ::getpwuid(unprivileged_user()->uid);
    return entry != nullptr ? entry->pw_name : "user " + std::to_string(unprivileged_user()->uid);
}

// A pair others could change is not the user's to embed for or extract with:
// their pair would take the user's secret to them. A keys folder another
// user made first in the shared program folder, one of the user's that all
// may write, key files of another user's in a sticky folder the user's own
// link leads to, and another user's link at the keys folder's name: each
// stops every command with one line that names it and says why, and nothing
// is made, embedded or extracted; the keys stay as they were. The user's own
// pair, reached through a link of their own, works.
TEST_F(Cli, KeysOthersCouldChangeAreRefused) {
    SKIP_WITHOUT_ANOTHER_USER();
    // The other user's pair, and an image they embedded a secret into for it.
    const fs::path other = install_program(GLIMMERHIDE_BIN, root / "other");
    ASSERT_EQ(run_program(other, {"genkeys"}).status, 0);
    write_text(work / "theirs.txt", "their secret");
    ASSERT_EQ(run_program(other, {"embed", at("theirs.txt"), at("carrier.png"), at("theirs.png")}).status, 0);
    // The other user's plaintext is removed, so no later run can find it in work.
    fs::remove(work / "theirs.txt");
    write_text(work / "secret.txt", "the user's secret");
    // Makes the program's folder writable by the group, so another user could have created keys in
    // it.
    share_through_group(root / "prog");
    const fs::path kept = root / "kept";  // where `keys` leads, when it is a link
    // Copies the other install's key files into folder, which is created first.
    const auto their_pair_in = [&](const fs::path& folder) {
        fs::create_directory(folder);
        fs::copy(root / "other" / "keys", folder);
    };
    const std::string folder_refused = "[ERR] cannot use the keys folder 'keys/': ";
    const struct {
        std::string name;
        std::function<void()> setup;
        fs::path pair;  // the folder the key files lie in
        std::string why;
    } rows[] = {
        {"another user's keys folder",
         [&] {
             their_pair_in(keys);
             hand_over_to_unprivileged_user(keys);
         },
         keys, folder_refused + "it belongs to another user, who could remove or replace the keys in it\n"},
        {"a keys folder all may write",
         [&] {
             their_pair_in(keys);
             fs::permissions(keys, fs::perms::all);
         },
         keys,
         folder_refused +
             "other users may write to it and it has no sticky bit, so they could remove or replace the keys in it\n"},
        {"another user's key files in a sticky folder",
         [&] {
             their_pair_in(kept);
             fs::permissions(kept, fs::perms::all | fs::perms::sticky_bit);
             hand_over_to_unprivileged_user(kept / "kyber.pub");
             hand_over_to_unprivileged_user(kept / "kyber.prv");
             fs::create_directory_symlink(kept, keys);
         },
         kept,
         "[ERR] cannot use the key file 'keys/kyber.pub': it belongs to another user, who could change the key it "
         "holds\n"},
        {"another user's link",
         [&] {
             their_pair_in(kept);
             fs::create_directory_symlink(kept, keys);
             hand_over_to_unprivileged_user(keys);
         },
         kept,
         folder_refused + "the link 'keys' belongs to another user (" + other_users_name() +
             "), who could change where it leads\n"},
    };
    for (const auto& row : rows) {
        // Every expectation in this row is labelled with the row's name.
        SCOPED_TRACE(row.name);
        // Removes the key folder or link, and the link target, left by the previous row.
        fs::remove_all(keys);
        fs::remove_all(kept);
        row.setup();
        // Snapshots the pair's folder and work, so that any write or removal during the runs is
        // detected.
        const std::map<std::string, std::string> pair = tree_of(row.pair), work_before = tree_of(work);
        const struct {
            std::vector<std::string> args;
            std::string out, err;
        } runs[] = {
            {{"genkeys"}, kBanner + "[ERR] genkeys failed\n", row.why},
            {{"embed", at("secret.txt"), at("carrier.png"), at("out.png")}, kBanner + kCheck, row.why + kKeyFailure},
            {{"extract", at("theirs.png"), at("out.txt")}, kBanner + kCheck, row.why + kKeyFailure},
        };
        for (const auto& c : runs) {
            const RunResult r = run(c.args);
            EXPECT_EQ(r.out, c.out) << c.args[0];
            EXPECT_EQ(r.err, c.err) << c.args[0];
            EXPECT_EQ(r.status, 1) << c.args[0];
            EXPECT_TRUE(tree_of(row.pair) == pair) << c.args[0];
            EXPECT_TRUE(tree_of(work) == work_before) << c.args[0];
            // The program folder must still hold just the program file and keys, with no new key
            // folder made beside them.
            EXPECT_EQ(names_in(root / "prog"), (std::set<std::string>{"Glimmerhide", "keys"})) << c.args[0];
        }
    }

    // The user's own folder, reached through the user's own link, is accepted as the key folder.
    fs::remove_all(keys);
    fs::remove_all(kept);
    fs::create_directory(kept);
    fs::create_directory_symlink(kept, keys);
    RunResult r = run({"genkeys"});
    EXPECT_EQ(r.out, kBanner + kGenerated + "[OK] Kyber-1024 keys ready in 'keys/'\n");
    EXPECT_EQ(r.status, 0);
    // genkeys creates the pair inside the link's target, and the link stays a link (checked
    // below).
    EXPECT_EQ(names_in(kept), (std::set<std::string>{"kyber.prv", "kyber.pub"}));
    r = run({"embed", at("secret.txt"), at("carrier.png"), at("out.png")});
    EXPECT_EQ(r.out, embed_lines(at("secret.txt"), at("carrier.png"), at("out.png")) + "[OK] Stego PNG written: " +
                         at("out.png") + "\n");
    EXPECT_EQ(r.status, 0);
    r = run({"extract", at("out.png"), at("out.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(work / "out.txt"), "the user's secret");
    EXPECT_TRUE(fs::is_symlink(keys));
}

// The keys folder is checked once and then held: one that another user who
// may write the shared program folder renames away while the run goes on,
// putting their own in its place, neither gives the run their pair nor gets
// the user's. The run is held still while the folders are swapped, as it
// reads its input, before it reads a key.
TEST_F(Cli, KeysFolderSwappedWhileTheRunGoesOnIsNeverUsed) {
    SKIP_WITHOUT_ANOTHER_USER();
    make_keys();
    const fs::path other = install_program(GLIMMERHIDE_BIN, root / "other");
    ASSERT_EQ(run_program(other, {"genkeys"}).status, 0);
    share_through_group(root / "prog");
    const fs::path theirs = root / "prog" / "theirs", mine = root / "prog" / "mine";
    fs::create_directory(theirs);
    fs::copy(root / "other" / "keys", theirs);
    // The replacement folder belongs to the other user and lies inside the shared program folder.
    hand_over_to_unprivileged_user(theirs);
    const std::map<std::string, std::string> their_pair = tree_of(theirs);
    write_text(work / "secret.bin", "");
    // 32 << 20 is 33554432 bytes. Being sparse, the file is quick to make but takes the run some
    // time to read.
    fs::resize_file(work / "secret.bin", 32 << 20);  // sparse: quick to make, slow enough to read
    // Reports the moment the program opens its input. That open comes after the key folder is
    // checked and before any key is read.
    const FileWatch watch(work / "secret.bin", IN_OPEN);
    ASSERT_TRUE(watch.valid());
    RunOptions options;
    options.cwd = work;
    // Once the input is opened, the program is stopped, the folders are swapped, and it is
    // resumed. If the watch never fires, no swap takes place.
    options.while_running = [&](pid_t pid) {
        if (!watch.await()) return;
        ::kill(pid, SIGSTOP);
        fs::rename(keys, mine);
        fs::rename(theirs, keys);
        ::kill(pid, SIGCONT);
    };
    const RunResult r = run_program(program, {"embed", at("secret.bin"), at("carrier.png"), at("out.png")}, options);
    EXPECT_EQ(r.out, embed_lines(at("secret.bin"), at("carrier.png"), at("out.png")) + "[OK] Stego PNG written: " +
                         at("out.png") + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // After the run, the key name holds the other user's pair, unchanged, and mine holds the
    // user's pair.
    EXPECT_TRUE(tree_of(keys) == their_pair);
    EXPECT_EQ(names_in(mine), (std::set<std::string>{"kyber.prv", "kyber.pub"}));
    // Embedded for the user's pair: their program cannot extract it, the user's can.
    EXPECT_EQ(run_program(other, {"extract", at("out.png"), at("theirs.bin")}).status, 1);
    // Restores the original layout, so the user's own program extracts with its own pair.
    fs::rename(keys, theirs);
    fs::rename(mine, keys);
    ASSERT_EQ(run({"extract", at("out.png"), at("back.bin")}).status, 0);
    // The whole 32 MiB input comes back out.
    EXPECT_EQ(fs::file_size(work / "back.bin"), 32u << 20);
    EXPECT_FALSE(fs::exists(work / "theirs.bin"));
}

// A link another user made in a folder the user shares with them could lead
// a run's input or output anywhere the user may go: neither is taken
// through it, and nothing is read or written.
TEST_F(Cli, InputsAndOutputsThroughAnotherUsersLinkInASharedFolderAreRefused) {
    SKIP_WITHOUT_ANOTHER_USER();
    make_keys();
    fs::create_directory(work / "mine");
    write_text(work / "mine" / "secret.txt", "to hide");
    ASSERT_EQ(run({"embed", at("mine/secret.txt"), at("carrier.png"), at("stego.png")}).status, 0);
    // work/team is a folder shared with another user through a group.
    share_through_group(work / "team");
    // The link leads into the user's own folder. What matters is who owns it, not where it points.
    fs::create_directory_symlink(work / "mine", work / "team" / "proj");
    hand_over_to_unprivileged_user(work / "team" / "proj");
    const std::string refused =
        "the link '" + at("team/proj") + "' belongs to another user (" + other_users_name() + "), who could change "
        "where it leads";
    // work as a whole, including files reached through the link, must be unchanged by both runs.
    const std::map<std::string, std::string> before = tree_of(work);
    const struct {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"extract", at("stego.png"), at("team/proj/out.bin")},
         extract_lines(at("stego.png"), at("team/proj/out.bin")) + "[ERR] extract failed\n",
         cannot("write", "team/proj/out.bin", refused) + "[ERR] cannot write outfile '" + at("team/proj/out.bin") +
             "'\n"},
        {{"embed", at("team/proj/secret.txt"), at("carrier.png"), at("out.png")},
         embed_lines(at("team/proj/secret.txt"), at("carrier.png"), at("out.png")) + "[ERR] embed failed\n",
         cannot("read", "team/proj/secret.txt", refused) + "[ERR] cannot read input file '" +
             at("team/proj/secret.txt") + "'\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_TRUE(tree_of(work) == before) << c.args[0];
    }
}

TEST_F(Cli, OutputMayNameAFileThatWasReadBefore) {
    make_keys();
    write_text(work / "secret.txt", "replaced by its own stego image");
    // The output names the carrier itself. The carrier must already be fully read when the output
    // is written.
    ASSERT_EQ(run({"embed", at("secret.txt"), at("carrier.png"), at("carrier.png")}).status, 0);
    EXPECT_EQ(pixels_of(work / "carrier.png").size(), 9u * 5u * 4u);
    // The file grows by 1606 + 31 bytes of envelope, the text being 31 bytes long, plus 12 bytes
    // of chunk framing.
    EXPECT_EQ(fs::file_size(work / "carrier.png"), carrier.size() + 1606 + 31 + 12);

    // Extract writes over its own input, which turns the image back into the text.
    ASSERT_EQ(run({"extract", at("carrier.png"), at("carrier.png")}).status, 0);
    EXPECT_EQ(read_text(work / "carrier.png"), "replaced by its own stego image");

    // The fixed seed recreates the same image, so carrier.size() still describes it.
    write_carrier(work / "carrier.png");
    // This time the output replaces the input text file.
    ASSERT_EQ(run({"embed", at("secret.txt"), at("carrier.png"), at("secret.txt")}).status, 0);
    EXPECT_EQ(read_bytes(work / "secret.txt").size(), carrier.size() + 1606 + 31 + 12);
}

// A file another user left where the user extracts (a shared folder) lends
// the extracted secret no mode: it gets the mode a new file of the user's
// gets, never one that opens it to that user. A file of the user's own
// keeps its mode.
TEST_F(Cli, AnotherUsersFileLendsTheExtractedFileNoMode) {
    SKIP_WITHOUT_ANOTHER_USER();
    make_keys();
    write_text(work / "secret.txt", "the user's secret");
    ASSERT_EQ(run({"embed", at("secret.txt"), at("carrier.png"), at("stego.png")}).status, 0);
    // With umask 077, a newly created file gets 0666 & ~077, which is 0600.
    const Umask umask(077);
    for (const bool theirs : {true, false}) {
        SCOPED_TRACE(theirs ? "theirs" : "own");
        write_text(work / "out.txt", "left there");
        // The other user's file is 0666. The user's own file is 0640, a mode the umask alone would
        // never give.
        fs::permissions(work / "out.txt", theirs ? fs::perms(0666) : fs::perms(0640));
        if (theirs) hand_over_to_unprivileged_user(work / "out.txt");
        ASSERT_EQ(run({"extract", at("stego.png"), at("out.txt")}).status, 0);
        EXPECT_EQ(read_text(work / "out.txt"), "the user's secret");
        // The other user's file is not written in place: the output gets the mode a new file gets.
        // The user's own file keeps 0640.
        EXPECT_EQ(mode_of(work / "out.txt"), theirs ? 0600u : 0640u);
    }
}

// Everything ever embedded for the lasting pair is extracted with it: no
// output goes over either key, whatever name reaches it.
TEST_F(Cli, NoOutputIsWrittenOverAKeyFile) {
    const auto refusal = [](const std::string& output) {
        return "[ERR] '" + output + "' is a key file of 'keys/' and is never written over; nothing was done\n";
    };
    write_text(work / "secret.txt", "to hide");
    // A pair made by this very run is one already.
    RunResult r = run({"embed", at("secret.txt"), at("carrier.png"), "keys/kyber.pub"});
    EXPECT_EQ(r.out, kBanner + kCheck + kGenerated);
    EXPECT_EQ(r.err, refusal("keys/kyber.pub"));
    EXPECT_EQ(r.status, 1);
    const Bytes pub = read_bytes(keys / "kyber.pub"), prv = read_bytes(keys / "kyber.prv");
    EXPECT_EQ(pub.size(), 1568u);
    // The public key written must match the one held inside the secret key, so the refused run
    // left a consistent pair.
    EXPECT_TRUE(public_key_inside_secret_key(prv) == pub);
    // Nothing appears in work, not even a keys folder for the relative name.
    EXPECT_EQ(names_in(work), (std::set<std::string>{"carrier.png", "secret.txt"}));

    ASSERT_EQ(run({"embed", at("secret.txt"), at("carrier.png"), at("s.png")}).status, 0);
    // Three other ways to reach the key files: a symbolic link, a hard link, and a link to the
    // whole folder.
    fs::create_symlink(keys / "kyber.prv", work / "prv-link");
    fs::create_hard_link(keys / "kyber.pub", work / "pub-hard-link");
    fs::create_directory_symlink(keys, work / "keys-link");
    const std::map<std::string, std::string> before = tree_of(work);
    const std::vector<std::string> extract = {"extract", at("s.png")};
    const std::vector<std::string> embed = {"embed", at("secret.txt"), at("carrier.png")};
    const struct {
        // A reference to one of the two command vectors above, which outlive the loop.
        const std::vector<std::string>& command;
        std::string output;
    } cases[] = {
        {extract, "keys/kyber.prv"},
        {extract, "keys/kyber.pub"},
        {extract, "./keys/../keys/kyber.prv"},
        {extract, at("prv-link")},
        {extract, at("pub-hard-link")},
        {extract, at("keys-link") + "/kyber.prv"},
        {embed, "keys/kyber.pub"},
        {embed, (keys / "kyber.prv").string()},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.command;
        args.push_back(c.output);
        r = run(args);
        // The refusal comes straight after the key check, before any Embedding or Extracting line.
        EXPECT_EQ(r.out, kBanner + kCheck + kKeysOk) << args[0] << " " << c.output;
        EXPECT_EQ(r.err, refusal(c.output)) << args[0] << " " << c.output;
        EXPECT_EQ(r.status, 1) << args[0] << " " << c.output;
        EXPECT_TRUE(read_bytes(keys / "kyber.pub") == pub) << args[0] << " " << c.output;
        EXPECT_TRUE(read_bytes(keys / "kyber.prv") == prv) << args[0] << " " << c.output;
        EXPECT_EQ(names_in(keys), (std::set<std::string>{"kyber.prv", "kyber.pub"})) << args[0] << " " << c.output;
        EXPECT_TRUE(tree_of(work) == before) << args[0] << " " << c.output;
    }

    // The names count only in the key folder.
    r = run({"extract", at("s.png"), at("kyber.prv")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_text(work / "kyber.prv"), "to hide");
}

// The key folder is no output either, under any spelling: when it is a link
// to where the pair is kept, that link is the only record of the place, and
// an output written over it would lose the pair for every later run.
TEST_F(Cli, NoOutputIsWrittenOverTheKeyFolder) {
    const fs::path kept = root / "kept-keys";
    make_keys();
    write_text(work / "secret.txt", "to hide");
    ASSERT_EQ(run({"embed", at("secret.txt"), at("carrier.png"), at("s.png")}).status, 0);
    const std::map<std::string, std::string> pair = tree_of(keys);
    fs::create_directory_symlink(keys, work / "keys-link");
    const std::map<std::string, std::string> work_before = tree_of(work);
    const std::vector<std::string> extract = {"extract", at("s.png")};
    const std::vector<std::string> embed = {"embed", at("secret.txt"), at("carrier.png")};
    // Relative spellings, the absolute path, a route that climbs out of work, and a link in work.
    // Each must be recognised as the key folder.
    const std::vector<std::string> spellings = {
        "keys", "./keys", "keys/", keys.string(), at("../prog/keys"), at("keys-link"),
    };
    // The folder itself, then the folder moved elsewhere with a link to it left in its place.
    for (const bool linked : {false, true}) {
        if (linked) {
            // In the second pass the folder is moved away and a link to it is left at its name.
            fs::rename(keys, kept);
            fs::create_directory_symlink(kept, keys);
        }
        for (const auto* command : {&extract, &embed}) {
            for (const std::string& output : spellings) {
                std::vector<std::string> args = *command;
                args.push_back(output);
                const std::string name = args[0] + " " + output + (linked ? " (link)" : "");
                const RunResult r = run(args);
                EXPECT_EQ(r.out, kBanner + kCheck + kKeysOk) << name;
                EXPECT_EQ(r.err, "[ERR] '" + output +
                                     "' is the key folder 'keys/' and is never written over; nothing was done\n")
                    << name;
                EXPECT_EQ(r.status, 1) << name;
                EXPECT_TRUE(tree_of(linked ? kept : keys) == pair) << name;
                // The link must still point to the moved folder. Where keys is a plain folder,
                // both sides compare as empty paths.
                EXPECT_EQ(fs::is_symlink(keys) ? fs::read_symlink(keys) : fs::path(), linked ? kept : fs::path())
                    << name;
                EXPECT_TRUE(tree_of(work) == work_before) << name;
                // The program folder must hold only the program file and keys, so no output has
                // taken the place of the key folder.
                EXPECT_EQ(names_in(root / "prog"), (std::set<std::string>{"Glimmerhide", "keys"})) << name;
            }
        }
    }
}

TEST_F(Cli, MistypedInputPathsAreCorrectedButNeverTheOutput) {
    make_keys();
    write_text(work / "secret.txt", "typed badly");
    // The command word and the two input paths are misspelled. The output, stgeo.png, is new and
    // is used as typed.
    RunResult r = run({"embd", at("secrte.txt"), at("carier.png"), at("stgeo.png")});
    EXPECT_EQ(r.out, kBanner + "[SMART] corrected command 'embd' -> 'embed'\n" + kCheck + kKeysOk +
                         "[SMART] corrected path '" + at("secrte.txt") + "' -> '" + at("secret.txt") + "'\n" +
                         "[SMART] corrected path '" + at("carier.png") + "' -> '" + at("carrier.png") + "'\n" +
                         "[INFO] Embedding '" + at("secret.txt") + "' into carrier PNG '" + at("carrier.png") +
                         "' -> '" + at("stgeo.png") + "'\n[OK] Stego PNG written: " + at("stgeo.png") + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(work / "stgeo.png"));

    // stego.png does not exist, so the input is corrected to stgeo.png. The output secret.tx is
    // close to secret.txt but is still created as typed.
    r = run({"extract", at("stego.png"), at("secret.tx")});
    EXPECT_EQ(r.out, kBanner + kCheck + kKeysOk + "[SMART] corrected path '" + at("stego.png") + "' -> '" +
                         at("stgeo.png") + "'\n[INFO] Extracting from stego PNG '" + at("stgeo.png") + "' -> '" +
                         at("secret.tx") + "'\n[OK] Payload restored to file: " + at("secret.tx") + "\n");
    EXPECT_EQ(read_text(work / "secret.tx"), "typed badly");
}

// Names holding bytes a terminal acts on are shown with \xhh escapes in every
// line, and still name the files they name.
TEST_F(Cli, NamesWithControlBytesShowEscaped) {
    make_keys();
    // 9B 8m hides what follows in an 8-bit terminal, as ESC [8m does in any; FF is no UTF-8 at all.
    const std::string input = "sec\033[8m\x9B" "8m\xFFret", input_shown = "sec\\x1b[8m\\x9b8m\\xffret";
    write_text(work / input, "hidden name");
    // A newline in the output name is shown as \x0a.
    const std::string stego = "st\nego.png", stego_shown = "st\\x0aego.png";
    RunResult r = run({"embed", at(input), at("carrier.png"), at(stego)});
    EXPECT_EQ(r.out, embed_lines(at(input_shown), at("carrier.png"), at(stego_shown)) +
                         "[OK] Stego PNG written: " + at(stego_shown) + "\n");
    EXPECT_EQ(r.status, 0);

    // The bidirectional override at the end would turn round whatever is printed after the name.
    const std::string output = "back\n\xC2\x9B" "2J\r\xE2\x80\xAE",
                      output_shown = "back\\x0a\\xc2\\x9b2J\\x0d\\xe2\\x80\\xae";
    r = run({"extract", at(stego), at(output)});
    EXPECT_EQ(r.out, extract_lines(at(stego_shown), at(output_shown)) + "[OK] Payload restored to file: " +
                         at(output_shown) + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_text(work / output), "hidden name");

    // The name holds ESC ] 0;x BEL, and the error line must show both control bytes escaped.
    fs::copy_file(work / "carrier.png", work / "plain\033]0;x\a.png");
    r = run({"extract", at("plain\033]0;x\a.png"), at("out.bin")});
    EXPECT_EQ(r.err, "[ERR] no zrKy chunk found in PNG '" + at("plain\\x1b]0;x\\x07.png") + "'\n");
    EXPECT_EQ(r.status, 1);
}

// A corrected command word, a corrected input and dropped words are each a
// guess at what was meant; alone or together, they never cost an existing output.
TEST_F(Cli, RunThatRestsOnAGuessNeverReplacesAnExistingOutput) {
    make_keys();
    write_text(work / "secret.txt", "old secret");
    // photo1.png is an existing stego image that a corrected path can land on.
    ASSERT_EQ(run({"embed", at("secret.txt"), at("carrier.png"), at("photo1.png")}).status, 0);
    write_text(work / "notes.txt", "my own notes");
    // What a shell makes of "*.png": a stego image, then two more images.
    ASSERT_EQ(run({"embed", at("secret.txt"), at("carrier.png"), at("a.png")}).status, 0);
    fs::copy_file(work / "carrier.png", work / "b.png");
    fs::copy_file(work / "carrier.png", work / "c.png");
    const std::map<std::string, std::string> before = tree_of(work);
    const auto command = [](const std::string& typed, const std::string& used) {
        return "[SMART] corrected command '" + typed + "' -> '" + used + "'\n";
    };
    const auto notice = [&](const std::string& typed, const std::string& used) {
        return "[SMART] corrected path '" + at(typed) + "' -> '" + at(used) + "'\n";
    };
    // For example, guess("secret.tx", "secret.txt") gives the quoted absolute typed path, "was
    // corrected to", and the quoted absolute path that was used.
    const auto guess = [&](const std::string& typed, const std::string& used) {
        return "'" + at(typed) + "' was corrected to '" + at(used) + "'";
    };
    // For example, dropped("notes.txt") names the last word that was kept.
    const auto dropped = [&](const std::string& last) { return "the words after '" + at(last) + "' were dropped"; };
    const struct {
        std::vector<std::string> args;
        std::string command, notices, output, guess;
    } cases[] = {
        {{"extract", at("photo2.png"), at("notes.txt")}, "", notice("photo2.png", "photo1.png"), "notes.txt",
         guess("photo2.png", "photo1.png")},
        {{"embed", at("secret.tx"), at("carrier.png"), at("notes.txt")}, "", notice("secret.tx", "secret.txt"),
         "notes.txt", guess("secret.tx", "secret.txt")},
        {{"embed", at("secret.txt"), at("carier.png"), at("notes.txt")}, "", notice("carier.png", "carrier.png"),
         "notes.txt", guess("carier.png", "carrier.png")},
        {{"embed", at("secret.tx"), at("carier.png"), at("notes.txt")}, "",
         notice("secret.tx", "secret.txt") + notice("carier.png", "carrier.png"), "notes.txt",
         guess("secret.tx", "secret.txt") + " and " + guess("carier.png", "carrier.png")},
        {{"x", at("a.png"), at("notes.txt")}, command("x", "extract"), "", "notes.txt",
         "the command word 'x' was corrected to 'extract'"},
        {{"imbd", at("secret.txt"), at("carrier.png"), at("notes.txt")}, command("imbd", "embed"), "", "notes.txt",
         "the command word 'imbd' was corrected to 'embed'"},
        {{"extract", at("a.png"), at("b.png"), at("c.png")}, "", "", "b.png", dropped("b.png")},
        {{"embed", at("secret.txt"), at("carrier.png"), at("notes.txt"), "now"}, "", "", "notes.txt",
         dropped("notes.txt")},
        {{"embd", at("secret.tx"), at("carrier.png"), at("notes.txt"), "x", "y"}, command("embd", "embed"),
         notice("secret.tx", "secret.txt"), "notes.txt",
         "the command word 'embd' was corrected to 'embed' and " + guess("secret.tx", "secret.txt") + " and " +
             dropped("notes.txt")},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const std::string& word : c.args) name += word + " ";
        const RunResult r = run(c.args);
        // Standard output shows the corrections but no Embedding or Extracting line, because the
        // refusal comes first.
        EXPECT_EQ(r.out, kBanner + c.command + kCheck + kKeysOk + c.notices) << name;
        // Several guesses are joined with " and ", in this order: command word, corrected paths,
        // dropped words.
        EXPECT_EQ(r.err, "[ERR] '" + at(c.output) + "' already exists and would be replaced only because " +
                             c.guess + "; nothing was done\n")
            << name;
        EXPECT_EQ(r.status, 1) << name;
        // No file in work may change, including the existing output each case names.
        EXPECT_TRUE(tree_of(work) == before) << name;
    }
}

// A command word in other letter case is no guess, and a guess whose output
// is new costs nothing: these run as they always did.
TEST_F(Cli, RunsWithoutAGuessOrWithANewOutputGoAhead) {
    make_keys();
    write_text(work / "secret.txt", "old secret");
    ASSERT_EQ(run({"embed", at("secret.txt"), at("carrier.png"), at("a.png")}).status, 0);
    const auto command = [](const std::string& typed, const std::string& used) {
        return "[SMART] corrected command '" + typed + "' -> '" + used + "'\n";
    };
    const auto embedding = [&](const std::string& out) {
        return "[INFO] Embedding '" + at("secret.txt") + "' into carrier PNG '" + at("carrier.png") + "' -> '" +
               at(out) + "'\n[OK] Stego PNG written: " + at(out) + "\n";
    };
    const auto extracting = [&](const std::string& out) {
        return "[INFO] Extracting from stego PNG '" + at("a.png") + "' -> '" + at(out) +
               "'\n[OK] Payload restored to file: " + at(out) + "\n";
    };
    // A correct extract writes back the 10-byte "old secret".
    const auto extracted = [&](const std::string& out) { return read_text(work / out) == "old secret"; };
    // A correct embed of those 10 bytes makes the file carrier + 12 + 1606 + 10 bytes, with the
    // carrier's pixels unchanged.
    const auto embedded = [&](const std::string& out) {
        return read_bytes(work / out).size() == carrier.size() + 12 + 1606 + 10 &&
               pixels_of(work / out) == pixels_of(work / "carrier.png");
    };
    const struct {
        std::vector<std::string> args;
        std::string command, lines, output;
        std::function<bool(const std::string&)> written;
    } cases[] = {
        {{"EMBED", at("secret.txt"), at("carrier.png"), at("notes.txt")}, command("EMBED", "embed"),
         embedding("notes.txt"), "notes.txt", embedded},
        {{"Extract", at("a.png"), at("notes.txt")}, command("Extract", "extract"), extracting("notes.txt"),
         "notes.txt", extracted},
        {{"x", at("a.png"), at("new1.txt")}, command("x", "extract"), extracting("new1.txt"), "new1.txt", extracted},
        {{"extract", at("a.png"), at("new2.txt"), at("notes.txt")}, "", extracting("new2.txt"), "new2.txt",
         extracted},
        {{"imbd", at("secret.txt"), at("carrier.png"), at("new3.png"), "more"}, command("imbd", "embed"),
         embedding("new3.png"), "new3.png", embedded},
    };
    for (const auto& c : cases) {
        // Several cases write over notes.txt, so it is reset before each case.
        write_text(work / "notes.txt", "my own notes");
        const std::string name = c.args[0] + " -> " + c.output;
        const RunResult r = run(c.args);
        EXPECT_EQ(r.out, kBanner + c.command + kCheck + kKeysOk + c.lines) << name;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_TRUE(c.written(c.output)) << name;
        // When the output is a new file, notes.txt stays untouched, even where it was named as a
        // dropped extra word.
        if (c.output != "notes.txt") {
            EXPECT_EQ(read_text(work / "notes.txt"), "my own notes") << name;
        }
    }
}

}  // namespace
