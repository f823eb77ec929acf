// AES-256-GCM as both programs seal and open with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/aes_gcm.h"
#include "test_support.h"

using testing_support::from_hex;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Published GCM test case 15: AES-256, 96-bit IV, no associated data.
TEST(AesGcm, DecryptionMatchesAPublishedVector) {
    const Bytes key = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes iv = from_hex("cafebabefacedbaddecaf888");
    const Bytes plaintext = from_hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba"
        "637b391aafd255");
    const Bytes ciphertext = from_hex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abc"
        "c9f662898015ad");
    const Bytes tag = from_hex("b094dac5d93471bdec1a502270e3cc6c");
    Bytes opened;
    std::string error;
    ASSERT_TRUE(aes_gcm_open(key, iv, ciphertext, tag, opened, error)) << error;
    EXPECT_EQ(opened, plaintext);
}

}  // namespace
