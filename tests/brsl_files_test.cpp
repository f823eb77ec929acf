/*
 * Tests the file helpers sha256sum, compare_sha256, writeFile and readFile on files made inside a
 * TempDir. sha256sum gives a lower-case hex digest. When a file can't be opened it returns "" and
 * writes two lines to std::cerr: the system's reason, then a fixed Latin-1 line. compare_sha256 is
 * true only when both files are read and their digests match. Digests are checked against known
 * values, and against a separate one-shot Crypto++ digest for sizes around 65536 bytes. writeFile
 * must replace old content, and both helpers print a fixed line on failure.
 */
#include <gtest/gtest.h>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compress_encrypt/files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using testing_support::StreamCapture;
using testing_support::TempDir;

namespace {

// This is the digest expected for a file of zero bytes, as in the first case of KnownDigests.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The failure line is Latin-1: 0xE3 (a-tilde) and 0xED (i-acute), 38 bytes before the path.
std::string cannot_open_line(const std::string& path) {
    return std::string("[ERRO] SHA256: n\xE3o foi poss\xEDvel abrir ") + path + "\n";
}

// The system's reason comes first, then the failure line.
std::string cannot_open_lines(const std::string& path, const std::string& reason = "No such file or directory") {
    // For "m1" with the default reason this gives "[ERR] cannot open 'm1': No such file or
    // directory\n", followed by the Latin-1 line.
    return "[ERR] cannot open '" + path + "': " + reason + "\n" + cannot_open_line(path);
}

// An independent one-shot digest, to check the block-wise reading against.
std::string one_shot_digest(const std::vector<std::uint8_t>& bytes) {
    std::string hex;
    CryptoPP::SHA256 hash;
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.CalculateDigest(digest, bytes.data(), bytes.size());
    // The HexEncoder takes ownership of the StringSink passed to it, so the sink is not deleted
    // here. Lower case matches the expected digests.
    CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(hex), /*uppercase=*/false);
    encoder.Put(digest, sizeof digest);
    // MessageEnd flushes the encoder, so hex holds all 64 digits before it is returned.
    encoder.MessageEnd();
    return hex;
}

}  // namespace

TEST(Sha256sum, KnownDigests) {
    TempDir dir;
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string digest;
    };
    const Case cases[] = {
        {{}, kEmptyDigest},
        {{'a', 'b', 'c'}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::vector<std::uint8_t>(65536, 0), "de2f256064a0af797747c2b97505dc0b9f3df0de4f489eac731c23ae9ca9cc31"},
        {std::vector<std::uint8_t>(65537, 0), "3266304f31be278d06c3bd3eb9aa3e00c59bedec0a890de466568b0b90b0e01f"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "data.bin";
        testing_support::write_bytes(file, c.bytes);
        // Only std::cerr is captured here, and a readable file must print nothing to it.
        StreamCapture err(std::cerr);
        EXPECT_EQ(sha256sum(file.string()), c.digest) << c.bytes.size() << " bytes";
        EXPECT_EQ(err.str(), "");
    }
}

TEST(Sha256sum, SizesAroundTheBlockMatchAOneShotDigest) {
    TempDir dir;
    for (const std::size_t n : {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                                std::size_t{131072}, std::size_t{200001}}) {
        const auto bytes = testing_support::random_bytes(n, static_cast<std::uint32_t>(n));
        const fs::path file = dir / "data.bin";
        testing_support::write_bytes(file, bytes);
        EXPECT_EQ(sha256sum(file.string()), one_shot_digest(bytes)) << n << " bytes";
    }
}

TEST(Sha256sum, WhatCannotBeOpenedGivesTheLineAndAnEmptyDigest) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    // The link leads to a missing file, so opening through it fails with the same reason as a
    // missing path.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // The path is echoed exactly as passed, relative or not.
    const std::pair<std::string, std::string> cases[] = {{(dir / "missing.txt").string(), "No such file or directory"},
                                                         {"relative/missing.txt", "No such file or directory"},
                                                         {(dir / "folder").string(), "Is a directory"},
                                                         {(dir / "dangling").string(), "No such file or directory"},
                                                         {"", "No such file or directory"}};
    for (const auto& [path, reason] : cases) {
        StreamCapture out;
        StreamCapture err(std::cerr);
        EXPECT_EQ(sha256sum(path), "") << path;
        EXPECT_EQ(err.str(), cannot_open_lines(path, reason));
        // Everything after the first newline is kept, which is the Latin-1 line alone.
        const std::string line = err.str().substr(err.str().find('\n') + 1);
        // The length is 38 prefix bytes, the path and the newline. For example,
        // "relative/missing.txt" is 20 bytes, which gives 59.
        ASSERT_EQ(line.size(), 38 + path.size() + 1);
        // The bytes at offsets 16 and 27 must be single raw bytes. A UTF-8 form would take two
        // bytes each and shift the length checked above.
        EXPECT_EQ(static_cast<unsigned char>(line[16]), 0xE3);
        EXPECT_EQ(static_cast<unsigned char>(line[27]), 0xED);
        // The other captured stream stays empty, so all failure text goes to std::cerr.
        EXPECT_EQ(out.str(), "");
    }
}

TEST(Sha256sum, LinkToAFileIsTheFile) {
    TempDir dir;
    testing_support::write_text(dir / "real.txt", "abc");
    fs::create_symlink(dir / "real.txt", dir / "link.txt");
    // sha256sum follows the link, so the digest is that of "abc", the same value as in
    // KnownDigests.
    EXPECT_EQ(sha256sum((dir / "link.txt").string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CompareSha256, EqualOnlyWhenBothReadAndIdentical) {
    TempDir dir;
    testing_support::write_text(dir / "a", "same");
    testing_support::write_text(dir / "b", "same");
    testing_support::write_text(dir / "c", "other");
    testing_support::write_text(dir / "empty1", "");
    testing_support::write_text(dir / "empty2", "");
    fs::create_directory(dir / "d1");
    fs::create_directory(dir / "d2");
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
    const std::string m1 = (dir / "m1").string(), m2 = (dir / "m2").string();
    const std::string d1 = (dir / "d1").string(), d2 = (dir / "d2").string();
    struct Case {
        std::string x, y;
        bool equal;
        std::string err;
    };
    const Case cases[] = {
        {a, b, true, ""},
        {a, a, true, ""},
        {a, c, false, ""},
        {(dir / "empty1").string(), (dir / "empty2").string(), true, ""},
        {m1, m2, false, cannot_open_lines(m1) + cannot_open_lines(m2)},
        {a, m2, false, cannot_open_lines(m2)},
        {d1, d2, false, cannot_open_lines(d1, "Is a directory") + cannot_open_lines(d2, "Is a directory")},  // two folders are never "identical"
    };
    for (const auto& c2 : cases) {
        StreamCapture err(std::cerr);
        // c2 is used as the name so it doesn't shadow the path string c declared above.
        EXPECT_EQ(compare_sha256(c2.x, c2.y), c2.equal) << c2.x << " vs " << c2.y;
        EXPECT_EQ(err.str(), c2.err);
    }
}

TEST(WriteAndReadFile, RoundTripReplacesOldContent) {
    TempDir dir;
    const std::string file = (dir / "data.bin").string();
    // The sizes alternate between larger and smaller. A 0-byte write after 100000 bytes proves the
    // old file is truncated, not overwritten in place.
    for (const std::size_t n : {std::size_t{100000}, std::size_t{0}, std::size_t{65536}, std::size_t{7}}) {
        const auto bytes = testing_support::random_bytes(n, 7);
        StreamCapture err(std::cerr);
        ASSERT_TRUE(writeFile(file, bytes));
        EXPECT_EQ(testing_support::read_bytes(file), bytes) << n;
        // readFile must return the same bytes, including an empty vector in the 0-byte round.
        EXPECT_EQ(readFile(file), bytes) << n;
        EXPECT_EQ(err.str(), "");
    }
}

TEST(WriteAndReadFile, FailuresPrintTheirFixedLines) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    const std::string in_missing_folder = (dir / "no" / "such.bin").string();
    {
        StreamCapture err(std::cerr);
        // A missing parent folder isn't created. writeFile fails, and its only output is the fixed
        // write-failure line with the path.
        EXPECT_FALSE(writeFile(in_missing_folder, {1, 2, 3}));
        EXPECT_EQ(err.str(), "[ERRO] Falha ao abrir arquivo para escrita: " + in_missing_folder + "\n");
    }
    {
        StreamCapture err(std::cerr);
        EXPECT_FALSE(writeFile((dir / "folder").string(), {1}));
        EXPECT_EQ(err.str(), "[ERRO] Falha ao abrir arquivo para escrita: " + (dir / "folder").string() + "\n");
    }
    // Both paths fail to read with the fixed read-failure line and return empty. That is the same
    // value readFile gives for an empty file, so only the error line tells the two apart.
    for (const std::string& path : {in_missing_folder, (dir / "folder").string()}) {
        StreamCapture err(std::cerr);
        EXPECT_TRUE(readFile(path).empty());
        EXPECT_EQ(err.str(), "[ERRO] Falha ao abrir arquivo para leitura: " + path + "\n");
    }
}
