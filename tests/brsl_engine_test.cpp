// Locking one file and restoring it: the wire formats seen from outside, the
// exact lines, every failure that can be provoked, and the working files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <lzma.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/osrng.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "compress_encrypt/engine.h"
#include "shared/idioms.h"
#include "oqs/oqs.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::FileSizeLimit;
using testing_support::mode_of;
using testing_support::names_in;
using testing_support::random_bytes;
using testing_support::read_bytes;
using testing_support::StreamCapture;
using testing_support::TempDir;
using testing_support::write_bytes;
using Bytes = std::vector<std::uint8_t>;

namespace {

using Gcm = CryptoPP::GCM<CryptoPP::AES, CryptoPP::GCM_2K_Tables>;

// Builds one log line as lines_of shows it: the clock already masked to "[..:..:..] ", then colour
// and tag, the message, a colour reset and a newline. For example info("x") gives "[..:..:..]
// \033[36m[INFO] x\033[0m\n".
std::string line(const char* colour_and_tag, const std::string& message) {
    return "[..:..:..] " + std::string(colour_and_tag) + message + "\033[0m\n";
}
// Each tag and its padding take seven characters ("[INFO] ", "[OK]   ", "[ERRO] "), so messages
// start in the same column; only the colour differs between the three kinds.
std::string info(const std::string& m) { return line("\033[36m[INFO] ", m); }
std::string ok(const std::string& m) { return line("\033[32m[OK]   ", m); }
std::string error(const std::string& m) { return line("\033[31m[ERRO] ", m); }

// Holds a liboqs Kyber1024 object and frees it at scope end, including when an ASSERT in seal
// returns early.
struct Kem {
    OQS_KEM* kem = OQS_KEM_new("Kyber1024");
    ~Kem() { OQS_KEM_free(kem); }
};

// The container's plaintext, recovered here without the engine: decapsulate,
// then AES-256-GCM with the nonce in front and the tag behind.
Bytes open_container(const fs::path& container, const fs::path& keys) {
    // Reverses the engine's container by hand: the 1568-byte ciphertext in cipher.key is
    // decapsulated with the secret key into the 32-byte AES key. The container is then read as a
    // 12-byte nonce, the ciphertext and a 16-byte tag, so it is 28 bytes longer than the stream it
    // holds.
    Kem k;
    const Bytes sk = read_bytes(keys / "kyber.prv");
    const Bytes ct = read_bytes(keys / "cipher.key");
    const Bytes sealed = read_bytes(container);
    Bytes secret(32);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(OQS_KEM_decaps(k.kem, secret.data(), ct.data(), sk.data()), OQS_SUCCESS);
    Gcm::Decryption gcm;
    gcm.SetKeyWithIV(secret.data(), secret.size(), sealed.data(), 12);
    Bytes plain;
    // Flags 16 is Crypto++'s THROW_EXCEPTION, so a wrong tag throws from MessageEnd instead of
    // leaving a silently empty result; the second 16 is the tag length.
    CryptoPP::AuthenticatedDecryptionFilter filter(gcm, new CryptoPP::VectorSink(plain), 16, 16);
    // The nonce is skipped. The filter keeps the last 16 bytes back as the tag and passes out only
    // what they authenticate.
    filter.Put(sealed.data() + 12, sealed.size() - 12);
    filter.MessageEnd();
    return plain;
}

// A container of any plaintext, made here without the engine, with fresh keys.
void seal(const Bytes& stream, const fs::path& container, const fs::path& keys) {
    // The buffer sizes are Kyber1024's public key, secret key, ciphertext and shared secret
    // lengths, the same sizes the engine's key files are checked for elsewhere in this file.
    Kem k;
    Bytes pk(1568), sk(3168), ct(1568), secret(32);
    ASSERT_EQ(OQS_KEM_keypair(k.kem, pk.data(), sk.data()), OQS_SUCCESS);
    ASSERT_EQ(OQS_KEM_encaps(k.kem, ct.data(), secret.data(), pk.data()), OQS_SUCCESS);
    // Writes the three files the engine reads from a keys folder, so decrypt_file opens this
    // container like one of its own.
    fs::create_directories(keys);
    write_bytes(keys / "kyber.pub", pk);
    write_bytes(keys / "kyber.prv", sk);
    write_bytes(keys / "cipher.key", ct);
    // The container starts with 12 random nonce bytes. The filter then appends the ciphertext and
    // a 16-byte tag after them; false means no separate channel for additional authenticated data.
    Bytes sealed(12);
    CryptoPP::AutoSeededRandomPool().GenerateBlock(sealed.data(), 12);
    Gcm::Encryption gcm;
    gcm.SetKeyWithIV(secret.data(), secret.size(), sealed.data(), 12);
    CryptoPP::StringSource source(stream.data(), stream.size(), true,
                                  new CryptoPP::AuthenticatedEncryptionFilter(gcm, new CryptoPP::VectorSink(sealed),
                                                                              false, 16));
    write_bytes(container, sealed);
}

// Gives liblzma the whole input at once and calls lzma_code with LZMA_FINISH until it stops
// returning LZMA_OK, draining the output through a 64 KiB chunk each turn. An error code is
// recorded as a nonfatal failure, the bytes produced so far are still returned, and the stream is
// always freed.
Bytes run_lzma(lzma_stream& s, const Bytes& input) {
    Bytes out;
    std::vector<std::uint8_t> chunk(1 << 16);
    s.next_in = input.data();
    s.avail_in = input.size();
    for (lzma_ret ret = LZMA_OK; ret == LZMA_OK;) {
        s.next_out = chunk.data();
        s.avail_out = chunk.size();
        ret = lzma_code(&s, LZMA_FINISH);
        // s.next_out has advanced past what this call produced, so the bytes up to it are the new
        // output, possibly none.
        out.insert(out.end(), chunk.data(), s.next_out);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) ADD_FAILURE() << "liblzma: " << ret;
    }
    lzma_end(&s);
    return out;
}

// The .lzma framing is the CompressedStream with an 8-byte size field after
// the properties; all ones means "unknown, ended by the marker".
Bytes decode_with_liblzma(const Bytes& stream) {
    // Requires at least 5 bytes, which the caller asserts first. Inserting eight 0xFF bytes after
    // the 5 property bytes makes an N-byte stream an N+8-byte .lzma file.
    Bytes framed(stream.begin(), stream.begin() + 5);
    framed.insert(framed.end(), 8, 0xFF);
    framed.insert(framed.end(), stream.begin() + 5, stream.end());
    lzma_stream s = LZMA_STREAM_INIT;
    // UINT64_MAX lifts liblzma's memory limit, so a large dictionary in the header is never
    // refused here. A decoder that cannot start gives an empty result, which fails the caller's
    // comparison.
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) return {};
    return run_lzma(s, framed);
}

// A CompressedStream from another encoder: liblzma's .lzma output without its size field.
Bytes encode_with_liblzma(const Bytes& input, std::uint32_t dict_size) {
    // Preset 6 supplies the remaining settings; only the dictionary size is overridden, so the two
    // test dictionaries differ in nothing else.
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = dict_size;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&s, &options) != LZMA_OK) return {};
    Bytes framed = run_lzma(s, input);
    // The .lzma header is 5 property bytes plus an 8-byte size, so erasing bytes 5 to 12 leaves
    // the engine's own layout.
    framed.erase(framed.begin() + 5, framed.begin() + 13);
    return framed;
}

// The fixed parts of one language's lock and restore lines. The first test joins them with file
// names and byte counts, so each must match the engine's text byte for byte.
struct LangTexts {
    const char* code;
    const char* encrypt;
    const char* written;
    const char* decrypt;
    const char* temp_prefix;
    const char* temp_mid;
    const char* temp_suffix;
    const char* ok_prefix;
    const char* ok_suffix;
    const char* restored;
};

constexpr LangTexts kEnglish = {"en", "Compressing + encrypting: ", "Encrypted file written: ",
                                "Decrypting + decompressing: ", "[DEBUG] temporary file ", " written (", " bytes)",
                                "decompress_file: ", " written successfully.", "Restored file: "};
constexpr LangTexts kGerman = {"de", "Komprimieren + Verschluesselung: ", "Verschluesselte Datei geschrieben: ",
                               "Entschluesselung + Dekomprimierung: ", "[DEBUG] temporaere Datei ", " geschrieben (",
                               " Bytes)", "decompress_file: ", " erfolgreich geschrieben.",
                               "Wiederhergestellte Datei: "};

// Each test works in a fresh folder with a temporary folder of its own, so
// that a working file left anywhere is seen.
class Engine : public testing_support::InTempDirWithOwnTmp {
protected:
    // Saved so TearDown can restore the process umask; the mode checks below depend on 022 being
    // set while each test runs.
    mode_t old_umask = 0;

    // The base class comes first. The umask of 022 makes new plain files 0644, as the mode tests
    // expect. English is set because the expected lines in most tests are English literals.
    void SetUp() override {
        InTempDirWithOwnTmp::SetUp();
        old_umask = ::umask(022);
        set_lang_from_code("en");
    }
    // Undoes SetUp in reverse order. Resetting the language keeps a German iteration that failed
    // part way from changing the lines seen by later tests.
    void TearDown() override {
        set_lang_from_code("en");
        ::umask(old_umask);
        InTempDirWithOwnTmp::TearDown();
    }

    // Runs `step` and gives its log lines with the clock masked, and the
    // unforeseeable part of the restore's working file's name too.
    template <class Step>
    static std::string lines_of(bool& result, Step step) {
        // The capture must exist before the step runs so that every line the step prints lands in
        // it.
        StreamCapture out;
        result = step();
        // The restore's working file has 32 random hex digits in its name, and no fixed
        // expectation can hold them. Replacing them turns, for example, ".../brsl_stream_<32
        // hex>.bin" into ".../brsl_stream_*.bin", the text stream_file() builds.
        static const std::regex name("brsl_stream_[0-9a-f]{32}\\.bin");
        return std::regex_replace(testing_support::mask_clock(out.str()), name, "brsl_stream_*.bin");
    }
    // The restore's working file for the compressed stream, as lines_of shows it.
    std::string stream_file() const { return (tmp.path() / "brsl_stream_*.bin").string(); }

    // These two helpers swallow the lines of a step whose output the test does not check, so only
    // its result counts.
    static bool lock(const std::string& input, const std::string& container, const std::string& keys) {
        StreamCapture quiet;
        return encrypt_file(input, container, keys);
    }
    static bool restore(const std::string& container, const std::string& output, const std::string& keys) {
        StreamCapture quiet;
        return decrypt_file(container, output, keys);
    }
};

// One lock and one restore per language, with the whole of their output compared, so any line that
// is missing, extra or untranslated shows up.
TEST_F(Engine, LockAndRestorePrintTheirLinesInTheCurrentLanguage) {
    for (const LangTexts& t : {kEnglish, kGerman}) {
        SCOPED_TRACE(t.code);
        ASSERT_TRUE(set_lang_from_code(t.code));
        const Bytes text = random_bytes(5000, 7);
        write_bytes("note.txt", text);
        bool result = false;
        std::string out = lines_of(result, [] { return encrypt_file("note.txt", "note.lock", "note.lock.keys"); });
        EXPECT_TRUE(result);
        EXPECT_EQ(out, info(t.encrypt + std::string("note.txt")) + ok(t.written + std::string("note.lock")));

        // The restore reports the decrypted stream's length, which is the container's length less
        // its 12-byte nonce and 16-byte tag; a 5028-byte container would report 5000 bytes.
        const std::string stream_len = std::to_string(fs::file_size("note.lock") - 28);
        out = lines_of(result, [] { return decrypt_file("note.lock", "back.txt", "note.lock.keys"); });
        EXPECT_TRUE(result);
        EXPECT_EQ(out, info(t.decrypt + std::string("note.lock")) +
                           info(t.temp_prefix + stream_file() + t.temp_mid + stream_len + t.temp_suffix) +
                           ok(t.ok_prefix + std::string("back.txt") + t.ok_suffix) +
                           ok(t.restored + std::string("back.txt")));
        EXPECT_EQ(read_bytes("back.txt"), text);
        // Only the input, container, keys folder and output remain, so neither step left a working
        // file in the folder.
        EXPECT_EQ(names_in("."), (std::set<std::string>{"note.txt", "note.lock", "note.lock.keys", "back.txt"}));
        EXPECT_EQ(names_in("note.lock.keys"), (std::set<std::string>{"kyber.pub", "kyber.prv", "cipher.key"}));
        // Removed so that each language starts, as the first one did, without a keys folder.
        fs::remove_all("note.lock.keys");
    }
}

// The stream is checked from outside: decrypted here, framed for liblzma and
// decoded by it; ratios far beyond 8:1 restore too.
TEST_F(Engine, RoundTripsAreExactAndTheStreamIsStandardLzma) {
    struct Case {
        const char* name;
        Bytes data;
    };
    // A single byte, zero runs that compress far beyond 8:1, and random data that barely
    // compresses cover the edges of the stream format.
    const Case cases[] = {{"one byte", {0x42}},
                          {"1 MiB of zeros", Bytes(1 << 20, 0)},
                          {"8 MiB of zeros", Bytes(8 << 20, 0)},
                          {"3 MiB random", random_bytes(3 << 20, 11)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes("in.bin", c.data);
        ASSERT_TRUE(lock("in.bin", "in.lock", "keys"));
        const Bytes stream = open_container("in.lock", "keys");
        // 28 is the 12-byte nonce plus the 16-byte tag, so the container holds nothing but the
        // encrypted stream.
        EXPECT_EQ(fs::file_size("in.lock"), stream.size() + 28);
        ASSERT_GE(stream.size(), 5u);
        // By the LZMA header rules, 0x5D = 93 = (2*5+0)*9+3 gives lc 3, lp 0 and pb 2, and the
        // next four bytes read little-endian give a dictionary of 0x10000000 bytes, 256 MiB.
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 5), (Bytes{0x5D, 0x00, 0x00, 0x00, 0x10}));
        // EXPECT_TRUE on == keeps gtest from printing megabytes of bytes when the comparison
        // fails.
        EXPECT_TRUE(decode_with_liblzma(stream) == c.data);

        ASSERT_TRUE(restore("in.lock", "out.bin", "keys"));
        EXPECT_TRUE(read_bytes("out.bin") == c.data);
        EXPECT_EQ(names_in("."), (std::set<std::string>{"in.bin", "in.lock", "keys", "out.bin"}));
    }
}

TEST_F(Engine, TwoLockingsOfOneInputMakeDifferentContainersAndKeys) {
    // Two lockings with one input must differ only by chance: fresh nonce, fresh keys. The extra
    // file checks that the keys folder is written into, not replaced.
    write_bytes("in.bin", random_bytes(2000, 3));
    fs::create_directory("keys");
    write_bytes("keys/other.txt", {1, 2, 3});
    ASSERT_TRUE(lock("in.bin", "in.lock", "keys"));
    const Bytes first = read_bytes("in.lock");
    const Bytes first_prv = read_bytes("keys/kyber.prv");
    ASSERT_TRUE(lock("in.bin", "in.lock", "keys"));
    const Bytes second = read_bytes("in.lock");
    // The first 12 bytes are the nonce, so this shows that a fresh nonce is drawn for each
    // locking.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 12), Bytes(second.begin(), second.begin() + 12));
    EXPECT_NE(first, second);
    EXPECT_NE(first_prv, read_bytes("keys/kyber.prv"));
    EXPECT_EQ(read_bytes("keys/other.txt"), (Bytes{1, 2, 3}));
    EXPECT_EQ(fs::file_size("keys/kyber.pub"), 1568u);
    EXPECT_EQ(fs::file_size("keys/kyber.prv"), 3168u);
    EXPECT_EQ(fs::file_size("keys/cipher.key"), 1568u);
    ASSERT_TRUE(restore("in.lock", "out.bin", "keys"));
    EXPECT_EQ(read_bytes("out.bin"), read_bytes("in.bin"));
}

// A container made by another encoder restores here, whatever its
// dictionary: a 4 KiB one makes the decoder's window wrap hundreds of times.
TEST_F(Engine, RestoresStreamsOfAnotherEncoder) {
    // Each 3000-byte phrase is followed by a counter byte that wraps at 256, so copies lie 3001
    // bytes apart, inside even a 4096-byte dictionary. About 699 copies pass 2 MiB, and a 4 KiB
    // window wraps some 512 times.
    Bytes data;
    const Bytes phrase = random_bytes(3000, 5);
    for (int i = 0; data.size() < (2u << 20); ++i) {
        data.insert(data.end(), phrase.begin(), phrase.end());
        data.push_back(static_cast<std::uint8_t>(i));
    }
    // 4096 bytes makes the decoder's window far smaller than the data; 1 << 23 is 8 MiB, larger
    // than the whole 2 MiB input.
    for (std::uint32_t dict : {4096u, 1u << 23}) {
        SCOPED_TRACE(dict);
        seal(encode_with_liblzma(data, dict), "foreign.lock", "keys");
        ASSERT_TRUE(restore("foreign.lock", "out.bin", "keys"));
        EXPECT_TRUE(read_bytes("out.bin") == data);
    }
}

TEST_F(Engine, DamagedStreamsFailWithTheDecodersCode) {
    // Random data in a 64 KiB dictionary gives a stream long enough to cut at several places. Each
    // case changes one aspect of a copy of it.
    const Bytes good = encode_with_liblzma(random_bytes(20000, 9), 1 << 16);
    struct Case {
        const char* name;
        Bytes stream;
        int code;  // -1: refused before decoding, without the LZMA line
    };
    Bytes first_byte_set = good;
    // Byte 5 is the first after the 5 property bytes, where the range-coded data begins.
    first_byte_set[5] = 1;  // the range coder's first byte is always 0
    Bytes bad_props = good;
    // Valid property bytes are below 9 * 5 * 5 = 225, so 225 is the smallest invalid one.
    bad_props[0] = 225;  // lc/lp/pb beyond 9 * 5 * 5
    Bytes huge_dictionary = good;
    // Bytes 1 to 4 are the little-endian dictionary size; all 0xFF gives 0xFFFFFFFF bytes.
    std::fill(huge_dictionary.begin() + 1, huge_dictionary.begin() + 5, 0xFF);  // 4 GiB, more than any of ours
    const Case cases[] = {
        {"cut before its end marker", Bytes(good.begin(), good.end() - 8), 6},
        {"cut to a stub", Bytes(good.begin(), good.begin() + 7), 6},
        {"damaged", first_byte_set, 1},
        {"unsupported properties", bad_props, 4},
        {"a 4 GiB dictionary", huge_dictionary, 4},
        {"properties alone", Bytes(good.begin(), good.begin() + 5), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each damaged stream is sealed properly with fresh keys, so decryption succeeds and only
        // decompression can fail.
        seal(c.stream, "bad.lock", "keys");
        bool result = true;
        const std::string out = lines_of(result, [] { return decrypt_file("bad.lock", "out.bin", "keys"); });
        EXPECT_FALSE(result);
        // Decryption succeeds, so the working file's line always reports the damaged stream's
        // length before the decoder runs.
        std::string want = info("Decrypting + decompressing: bad.lock") +
                           info("[DEBUG] temporary file " + stream_file() + " written (" +
                                std::to_string(c.stream.size()) + " bytes)");
        if (c.code >= 0) want += error("LZMA decompression failed (res=" + std::to_string(c.code) + ")");
        want += error("Failed to decompress restored data.");
        EXPECT_EQ(out, want);
        // file_size throws if the file is missing, so this also requires the output to exist,
        // empty, after a failed decode.
        EXPECT_EQ(fs::file_size("out.bin"), 0u);
        // The working file in the temporary folder is removed on this failure path too.
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}

TEST_F(Engine, ForeignCutOrChangedContainersAreNotAuthentic) {
    write_bytes("a.bin", random_bytes(3000, 1));
    write_bytes("b.bin", random_bytes(3000, 2));
    ASSERT_TRUE(lock("a.bin", "a.lock", "a.keys"));
    ASSERT_TRUE(lock("b.bin", "b.lock", "b.keys"));
    const Bytes container = read_bytes("a.lock");
    const Bytes prv = read_bytes("a.keys/kyber.prv");

    // Copies the good container with the lowest bit of one byte flipped. Byte 0 lies in the nonce,
    // byte 12 is the first ciphertext byte and the last byte is in the tag.
    auto flipped = [&](std::size_t at) {
        Bytes changed = container;
        changed[at] ^= 0x01;
        return changed;
    };
    struct Case {
        const char* name;
        Bytes container;
        const char* keys;
    };
    const Case cases[] = {
        {"other keys", container, "b.keys"},
        {"nonce changed", flipped(0), "a.keys"},
        {"ciphertext changed", flipped(12), "a.keys"},
        {"tag changed", flipped(container.size() - 1), "a.keys"},
        {"cut by one byte", Bytes(container.begin(), container.end() - 1), "a.keys"},
        {"27 bytes", Bytes(container.begin(), container.begin() + 27), "a.keys"},
        {"empty", {}, "a.keys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes("try.lock", c.container);
        bool result = true;
        const std::string keys = c.keys;
        const std::string out = lines_of(result, [&] { return decrypt_file("try.lock", "out.bin", keys); });
        EXPECT_FALSE(result);
        // The library's own text follows the prefix on the same line.
        const std::string head = info("Decrypting + decompressing: try.lock") + "[..:..:..] \033[31m[ERRO] Decryption error: ";
        EXPECT_TRUE(out.starts_with(head)) << out;
        EXPECT_TRUE(out.ends_with("\033[0m\n")) << out;
        EXPECT_GT(out.size(), head.size() + 10) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
        EXPECT_FALSE(fs::exists("out.bin"));
        // Neither the output nor a working file beside it may exist after a failed authentication.
        EXPECT_FALSE(fs::exists("out.bin.lzma"));
        EXPECT_EQ(read_bytes("try.lock"), c.container);
    }
    EXPECT_EQ(read_bytes("a.keys/kyber.prv"), prv);
}

TEST_F(Engine, KeysAreLookedAtBeforeTheContainer) {
    write_bytes("in.bin", random_bytes(500, 4));
    ASSERT_TRUE(lock("in.bin", "in.lock", "keys"));
    const Bytes prv = read_bytes("keys/kyber.prv");
    const Bytes cipher = read_bytes("keys/cipher.key");
    // The keys line is the only failure when the keys are bad, even with the container also gone,
    // which shows the keys are checked first.
    const std::string missing = error("[ERR] Missing keys/kyber.prv or keys/cipher.key");

    struct Case {
        const char* name;
        Bytes prv;
        Bytes cipher;
        const char* container;
        std::string tail;  // lines after the opening one
        bool restores;
    };
    // One extra byte appended; the last case shows files longer than the expected size still
    // restore, their leading bytes being used.
    auto longer = [](Bytes b) {
        b.push_back(0x77);
        return b;
    };
    const Case cases[] = {
        {"both keys and container missing", {}, {}, "gone.lock", missing, false},
        {"empty ciphertext", prv, {}, "in.lock", missing, false},
        {"secret key one byte short", Bytes(prv.begin(), prv.end() - 1), cipher, "in.lock", missing, false},
        {"ciphertext one byte short", prv, Bytes(cipher.begin(), cipher.end() - 1), "in.lock", missing, false},
        {"container missing", prv, cipher, "gone.lock", error("Encrypted file not found."), false},
        {"longer key files count their first bytes", longer(prv), longer(cipher), "in.lock", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt per case so that a key file written by one case never survives into the next.
        fs::remove_all("keys");
        fs::create_directory("keys");
        // No secret key means no key files at all; otherwise both are written, even empty.
        if (!c.prv.empty()) {
            write_bytes("keys/kyber.prv", c.prv);
            write_bytes("keys/cipher.key", c.cipher);
        }
        bool result = false;
        const std::string container = c.container;
        const std::string out = lines_of(result, [&] { return decrypt_file(container, "out.bin", "keys"); });
        EXPECT_EQ(result, c.restores);
        if (c.restores) {
            EXPECT_EQ(read_bytes("out.bin"), read_bytes("in.bin"));
        } else {
            // On failure the opening line is followed by exactly this case's tail and nothing
            // else, and no output is made.
            EXPECT_EQ(out, info("Decrypting + decompressing: " + container) + c.tail);
            EXPECT_FALSE(fs::exists("out.bin"));
        }
    }
}

// A folder opens for reading and fails at its first read (EISDIR): a read
// error takes the failure path, never the one of a shorter file.
TEST_F(Engine, NothingIsMadeForAnEmptyMissingOrUnreadableInput) {
    // An empty input must fail like an unreadable one, only without a reason line.
    write_bytes("empty.bin", {});
    fs::create_directory("folder");
    struct Case {
        std::string input;
        std::string why;  // the line naming the input, if any
    };
    const Case cases[] = {{"empty.bin", ""},
                          {"missing.bin", error("[ERR] cannot read 'missing.bin': No such file or directory")},
                          {"folder", error("[ERR] cannot read 'folder': Is a directory")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        bool result = true;
        const std::string out = lines_of(result, [&] { return encrypt_file(c.input, "out.lock", "out.lock.keys"); });
        EXPECT_FALSE(result);
        EXPECT_EQ(out, info("Compressing + encrypting: " + c.input) + c.why + error("Compression failed."));
        // Neither a container nor a keys folder is made in any of the three cases.
        EXPECT_EQ(names_in("."), (std::set<std::string>{"empty.bin", "folder"}));
    }
}

TEST_F(Engine, KeysOrAContainerThatFailToReadAreMissing) {
    write_bytes("in.bin", random_bytes(500, 4));
    ASSERT_TRUE(lock("in.bin", "in.lock", "keys"));
    fs::create_directory("folder.lock");
    // Each of these keys folders holds one real key file and a folder in place of the other.
    for (const std::string bad : {"kyber.prv", "cipher.key"}) {
        const std::string other = bad == "kyber.prv" ? "cipher.key" : "kyber.prv";
        fs::create_directories(bad + ".bad/" + bad);
        fs::copy_file("keys/" + other, bad + ".bad/" + other);
    }
    struct Case {
        const char* container;
        const char* keys;
        std::string lines;
    };
    // A FIFO would keep the restore waiting for a writer forever.
    fs::create_directory("fifo.keys");
    // The expected lines show the reader refusing a FIFO with "Operation not supported" instead of
    // opening it and blocking.
    ASSERT_EQ(::mkfifo("fifo.keys/kyber.prv", 0600), 0);
    fs::copy_file("keys/cipher.key", "fifo.keys/cipher.key");
    ASSERT_EQ(::mkfifo("fifo.lock", 0600), 0);
    const Case cases[] = {
        {"in.lock", "kyber.prv.bad",
         error("[ERR] cannot read 'kyber.prv.bad/kyber.prv': Is a directory") +
             error("[ERR] Missing kyber.prv.bad/kyber.prv or kyber.prv.bad/cipher.key")},
        {"in.lock", "cipher.key.bad",
         error("[ERR] cannot read 'cipher.key.bad/cipher.key': Is a directory") +
             error("[ERR] Missing cipher.key.bad/kyber.prv or cipher.key.bad/cipher.key")},
        {"in.lock", "fifo.keys",
         error("[ERR] cannot read 'fifo.keys/kyber.prv': Operation not supported") +
             error("[ERR] Missing fifo.keys/kyber.prv or fifo.keys/cipher.key")},
        {"folder.lock", "keys",
         error("[ERR] cannot read 'folder.lock': Is a directory") + error("Encrypted file not found.")},
        {"fifo.lock", "keys",
         error("[ERR] cannot read 'fifo.lock': Operation not supported") + error("Encrypted file not found.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.container) + " with " + c.keys);
        bool result = true;
        const std::string out = lines_of(result, [&] { return decrypt_file(c.container, "out.bin", c.keys); });
        EXPECT_FALSE(result);
        // Every case fails with the file's own read error followed by the general missing-keys or
        // missing-container line.
        EXPECT_EQ(out, info(std::string("Decrypting + decompressing: ") + c.container) + c.lines);
        EXPECT_FALSE(fs::exists("out.bin"));
    }
}

TEST_F(Engine, KeysFolderOrKeyFileThatCannotBeMadeStopsBeforeTheContainer) {
    write_bytes("in.bin", random_bytes(100, 1));
    // A plain file named "taken" makes creating a keys folder by that name fail with "Not a
    // directory".
    write_bytes("taken", {1});
    fs::create_directories("keys/kyber.prv");  // a folder where the secret key goes
    struct Case {
        const char* keys;
        std::string lines;
    };
    const Case cases[] = {{"taken", error("[ERR] cannot create the keys folder 'taken': Not a directory") +
                                        error("[ERR] failed to create keys directory: taken")},
                          {"keys", error("[ERR] cannot write 'keys/kyber.prv': Is a directory") +
                                       error("[ERR] failed to write key file: keys/kyber.prv")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        bool result = true;
        const std::string keys = c.keys;
        const std::string out = lines_of(result, [&] { return encrypt_file("in.bin", "in.lock", keys); });
        EXPECT_FALSE(result);
        EXPECT_EQ(out, info("Compressing + encrypting: in.bin") + c.lines);
        // Neither case leaves a container behind, since the keys fail before it is written.
        EXPECT_EQ(names_in("."), (std::set<std::string>{"in.bin", "taken", "keys"}));
    }
    // Nothing moved in before the failure, and nothing staged stayed.
    EXPECT_EQ(names_in("keys"), std::set<std::string>{"kyber.prv"});
}

TEST_F(Engine, KeysFolderAndSecretKeyAreOwnerOnly) {
    write_bytes("in.bin", random_bytes(100, 1));
    // The nested "sub/new.keys" also checks that missing parent folders are made. With umask 022
    // from SetUp, the plain files come out 0644, while the folder and the secret key are tightened
    // further.
    ASSERT_TRUE(lock("in.bin", "in.lock", "sub/new.keys"));
    EXPECT_EQ(mode_of("sub/new.keys"), 0700u);
    EXPECT_EQ(mode_of("sub/new.keys/kyber.prv"), 0600u);
    EXPECT_EQ(mode_of("sub/new.keys/kyber.pub"), 0644u);
    EXPECT_EQ(mode_of("sub/new.keys/cipher.key"), 0644u);
    EXPECT_EQ(mode_of("in.lock"), 0644u);

    // An existing folder keeps its mode; an old readable secret key does not.
    fs::create_directory("old.keys");
    // An existing 0755 folder with a world-readable secret key of the right length checks that the
    // folder is left alone but the new secret key is 0600 anyway.
    fs::permissions("old.keys", fs::perms(0755));
    write_bytes("old.keys/kyber.prv", Bytes(3168, 1));
    fs::permissions("old.keys/kyber.prv", fs::perms(0644));
    ASSERT_TRUE(lock("in.bin", "in.lock", "old.keys"));
    EXPECT_EQ(mode_of("old.keys"), 0755u);
    EXPECT_EQ(mode_of("old.keys/kyber.prv"), 0600u);
    ASSERT_TRUE(restore("in.lock", "out.bin", "old.keys"));
}

TEST_F(Engine, WorkingFilesNeverReplaceAUsersFile) {
    // A user's file already named like the working file "<input>.lzma" must come through a locking
    // byte for byte.
    write_bytes("report.pdf", random_bytes(4000, 8));
    write_bytes("report.pdf.lzma", {'m', 'i', 'n', 'e'});
    ASSERT_TRUE(lock("report.pdf", "report.lock", "keys"));
    EXPECT_EQ(read_bytes("report.pdf.lzma"), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(names_in("."), (std::set<std::string>{"report.pdf", "report.pdf.lzma", "report.lock", "keys"}));

    // The working file's usual name is the container's own.
    ASSERT_TRUE(lock("report.pdf", "report.pdf.lzma", "keys"));
    EXPECT_EQ(names_in("."), (std::set<std::string>{"report.pdf", "report.pdf.lzma", "report.lock", "keys"}));
    ASSERT_TRUE(restore("report.pdf.lzma", "back.pdf", "keys"));
    EXPECT_EQ(read_bytes("back.pdf"), read_bytes("report.pdf"));

    // The restore's working file goes to the temporary folder under a name
    // of its own: nothing beside the output is made or touched.
    write_bytes("out.pdf.lzma", {'m', 'i', 'n', 'e'});
    ASSERT_TRUE(restore("report.pdf.lzma", "out.pdf", "keys"));
    EXPECT_EQ(read_bytes("out.pdf"), read_bytes("report.pdf"));
    EXPECT_EQ(read_bytes("out.pdf.lzma"), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(names_in("."),
              (std::set<std::string>{"report.pdf", "report.pdf.lzma", "report.lock", "keys", "out.pdf", "out.pdf.lzma",
                                     "back.pdf"}));
}

// A file that can be neither replaced nor removed while this lives, where
// the file system has such files.
struct Immutable {
    // The constructor tries to set the immutable flag and records in set whether that worked; the
    // destructor clears it only then. Where the flag cannot be set, set is false and the test
    // skips.
    std::string path;
    bool set = false;
    explicit Immutable(std::string file) : path(std::move(file)) { set = flags(FS_IMMUTABLE_FL, 0); }
    ~Immutable() {
        if (set) flags(0, FS_IMMUTABLE_FL);
    }
    bool flags(int add, int drop) const {
        // O_NONBLOCK together with O_RDONLY lets the open return at once. The descriptor is closed
        // on every path, and any failed step makes the result false.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        int value = 0;
        bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &value) == 0;
        // For example, add FS_IMMUTABLE_FL and drop 0 set the bit, while add 0 and drop
        // FS_IMMUTABLE_FL clear it; other flags are kept.
        value = (value | add) & ~drop;
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &value) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    }
};

TEST_F(Engine, TheOutputMayNameTheInput) {
    const Bytes data = random_bytes(64 * 1024, 12);
    // The container is written over the file that was read, so the restore can only match if the
    // whole input was read first.
    write_bytes("data", data);
    // The input was read whole before the container takes its place.
    ASSERT_TRUE(lock("data", "data", "keys"));
    ASSERT_TRUE(restore("data", "back", "keys"));
    EXPECT_EQ(read_bytes("back"), data);
}

// Locking again into the same place replaces the container and its keys
// together: a locking that fails part way leaves the earlier container and
// the keys that open it exactly as they were.
TEST_F(Engine, AFailedRelockingKeepsTheOldContainerAndItsKeys) {
    struct Case {
        const char* name;
        std::size_t input_size;
        // Sizes are chosen so one write fails at a known step. With 2000 bytes, the two 1568-byte
        // public files fit but the 3168-byte secret key does not; one byte short of the old
        // container still leaves room for the keys.
        rlim_t limit;      // 0: one byte short of the container; RLIM_INFINITY: no limit
        bool immutable;    // the old container can't be replaced, only after the keys were
        std::string tail;  // lines after the opening one
    };
    const Case cases[] = {
        // Room for the working file and the two public files (1568 bytes each), not for the secret key.
        {"secret key cannot be written", 1000, 2000, false,
         error("[ERR] cannot write 'out.lock.keys/kyber.prv': File too large") +
             error("[ERR] failed to write key file: out.lock.keys/kyber.prv")},
        // Room for the working file and the keys, not for the container.
        {"container cannot be written", 64 * 1024, 0, false,
         error("[ERR] failed to write container: out.lock (File too large)")},
        {"container cannot be replaced", 1000, RLIM_INFINITY, true,
         error("[ERR] failed to write container: out.lock (Operation not permitted)")},
    };
    const char* const key_names[] = {"kyber.pub", "kyber.prv", "cipher.key"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = random_bytes(c.input_size, 12);
        write_bytes("in.bin", data);
        ASSERT_TRUE(lock("in.bin", "out.lock", "out.lock.keys"));
        const Bytes container = read_bytes("out.lock");
        std::vector<Bytes> keys;
        for (const char* name : key_names) keys.push_back(read_bytes(fs::path("out.lock.keys") / name));

        // Only the third case freezes the container. Being the last case, a GTEST_SKIP, which
        // returns from the whole test, loses no other case.
        std::optional<Immutable> frozen;
        if (c.immutable) {
            frozen.emplace("out.lock");
            if (!frozen->set) GTEST_SKIP() << "this file system has no immutable files";
        }
        bool result = true;
        std::string out;
        {
            // The limit lives only for this block, so the checks and the restore below can write
            // normally again.
            FileSizeLimit limit(c.limit != 0 ? c.limit : container.size() - 1);
            out = lines_of(result, [] { return encrypt_file("in.bin", "out.lock", "out.lock.keys"); });
        }
        // Unfrozen before the checks so that the cleanup at the end of the loop can remove the
        // container.
        frozen.reset();
        EXPECT_FALSE(result);
        EXPECT_EQ(out, info("Compressing + encrypting: in.bin") + c.tail);
        EXPECT_EQ(read_bytes("out.lock"), container);
        for (std::size_t i = 0; i < keys.size(); ++i)
            EXPECT_TRUE(read_bytes(fs::path("out.lock.keys") / key_names[i]) == keys[i]) << key_names[i];
        // After the failed relocking the secret key is still owner-only, not only its bytes
        // unchanged.
        EXPECT_EQ(mode_of("out.lock.keys/kyber.prv"), 0600u);
        EXPECT_EQ(names_in("."), (std::set<std::string>{"in.bin", "out.lock", "out.lock.keys"}));
        EXPECT_EQ(names_in("out.lock.keys"), (std::set<std::string>{"kyber.pub", "kyber.prv", "cipher.key"}));

        // Proves the kept container and kept keys still belong together, not merely that both
        // files are unchanged.
        ASSERT_TRUE(restore("out.lock", "back.bin", "out.lock.keys"));
        EXPECT_EQ(read_bytes("back.bin"), data);
        // Clears everything so the next case's first lock starts with no container or keys.
        fs::remove_all("out.lock.keys");
        fs::remove("out.lock");
        fs::remove("back.bin");
    }
}

// A full disk or temporary folder: the failed write is named with its
// reason, and never passed off as written.
TEST_F(Engine, AWriteThatFailsIsReportedAsOne) {
    write_bytes("zeros", Bytes(1 << 20, 0));
    ASSERT_TRUE(lock("zeros", "z.lock", "keys"));
    // The stream length the working file line reports: container size less 28 bytes of nonce and
    // tag.
    const std::string n = std::to_string(fs::file_size("z.lock") - 28);
    struct Case {
        rlim_t limit;
        std::string lines;
    };
    const Case cases[] = {
        // Room for the compressed stream, not for the restored bytes.
        {64 * 1024, info("[DEBUG] temporary file " + stream_file() + " written (" + n + " bytes)") +
                        error("[ERR] cannot write 'out.bin': File too large")},
        // No room for the compressed stream either.
        {100, error("[ERR] cannot write the working file '" + stream_file() + "': File too large")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        bool result = true;
        std::string out;
        {
            FileSizeLimit limit(c.limit);
            out = lines_of(result, [] { return decrypt_file("z.lock", "out.bin", "keys"); });
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(out, info("Decrypting + decompressing: z.lock") + c.lines +
                           error("Failed to decompress restored data."));
        // The temporary folder is empty whichever write failed.
        EXPECT_TRUE(fs::is_empty(tmp.path()));
        // Removes a partly written output so the next case starts without one.
        fs::remove("out.bin");
    }
}

TEST(WholeFiles, WriteAndReadAllBytes) {
    TempDir dir;
    const std::string path = (dir / "f.bin").string();
    const Bytes data = random_bytes(200000, 2);
    // 200000 bytes round-trip. The second write of one byte shows that a rewrite truncates rather
    // than overlays.
    write_all_bytes(path, data);
    EXPECT_EQ(read_all_bytes(path), data);
    write_all_bytes(path, {7});
    EXPECT_EQ(read_all_bytes(path), Bytes{7});
    // A missing file and a folder both read as empty; the folder opens but fails at its first
    // read.
    EXPECT_TRUE(read_all_bytes((dir / "missing").string()).empty());
    EXPECT_TRUE(read_all_bytes(dir.path().string()).empty()) << "a folder fails at its first read";
    // Writing into folders that do not exist fails quietly and creates none of them.
    write_all_bytes((dir / "no/such/folder/f").string(), data);  // nothing happens, nothing is thrown
    EXPECT_FALSE(fs::exists(dir / "no"));
}

}  // namespace
