// The KEM layer against the round-3 Kyber-1024 known answers, driven by the
// reference AES-256 CTR_DRBG the answers were made with.

#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "oqs/oqs.h"
#include "oqs/kyber.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::from_hex;

// Upper-case digits, two per byte, to match the known-answer strings.
std::string to_hex(const std::uint8_t* data, std::size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}
std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// The known answers list digests of the long keys and ciphertext, so outputs are compared through
// this.
std::string sha256_hex(const Bytes& b) {
    std::array<std::uint8_t, CryptoPP::SHA256::DIGESTSIZE> digest{};
    CryptoPP::SHA256().CalculateDigest(digest.data(), b.data(), b.size());
    return to_hex(digest.data(), digest.size());
}

// The NIST reference AES-256 CTR_DRBG (randombytes_init / randombytes of the
// KAT generator): no personalisation, no reseeding, an update after every draw.
class CtrDrbg {
public:
    // Key and V start at zero; the 48-byte seed is XORed into the first update, giving the first
    // key and V.
    explicit CtrDrbg(const Bytes& entropy48) { update(entropy48.data()); }

    // Each 16-byte block is AES(key, ++V), the last one cut to fit: n = 48 takes three whole
    // blocks, n = 20 a whole block and 4 bytes of a second. The update after every call means two
    // draws of 24 bytes differ from one draw of 48.
    void randombytes(std::uint8_t* out, std::size_t n) {
        std::array<std::uint8_t, 16> block{};
        while (n > 0) {
            increment_v();
            encrypt_v(block.data());
            const std::size_t take = n < 16 ? n : 16;
            std::copy_n(block.begin(), take, out);
            out += take;
            n -= take;
        }
        update(nullptr);
    }

private:
    // Big-endian increment of the 16-byte counter: the carry runs from the last byte towards the
    // first, and all-0xFF wraps to zero.
    void increment_v() {
        for (int i = 15; i >= 0; --i) {
            if (++v_[static_cast<std::size_t>(i)] != 0) break;
        }
    }
    // A fresh cipher from the current key each time, since update replaces the key.
    void encrypt_v(std::uint8_t* out) const {
        CryptoPP::AES::Encryption aes(key_.data(), key_.size());
        aes.ProcessBlock(v_.data(), out);
    }
    // Three counter blocks give 48 bytes; the optional input is XORed in; the first 32 become the
    // new key and the last 16 the new V.
    void update(const std::uint8_t* provided48) {
        std::array<std::uint8_t, 48> temp{};
        for (std::size_t i = 0; i < 3; ++i) {
            increment_v();
            encrypt_v(temp.data() + 16 * i);
        }
        if (provided48 != nullptr) {
            for (std::size_t i = 0; i < temp.size(); ++i) temp[i] ^= provided48[i];
        }
        std::copy_n(temp.begin(), 32, key_.begin());
        std::copy_n(temp.begin() + 32, 16, v_.begin());
    }

    std::array<std::uint8_t, 32> key_{};
    std::array<std::uint8_t, 16> v_{};
};

// The layer's hook takes a plain function, so the generator it draws from
// lives here for the length of one test.
CtrDrbg* g_drbg = nullptr;
// run_entry sets g_drbg before installing this hook and clears it after removing the hook.
void drbg_randombytes(std::uint8_t* out, std::size_t n) { g_drbg->randombytes(out, n); }

// All fields are upper-case hex; the shared secret is given whole, the rest as SHA-256 digests.
struct KnownAnswer {
    const char* seed;
    const char* pk_sha256;
    const char* sk_sha256;
    const char* ct_sha256;
    const char* ss;
};

// Entries 0-9 of the round-3 submission's PQCkemKAT_3168.rsp.
const KnownAnswer kAnswers[] = {
    {"061550234D158C5EC95595FE04EF7A25767F2E24CC2BC479D09D86DC9ABCFDE7056A8C266F9EF97ED08541DBD2E1FFA1",
     "81872183CD99E46B67A4CC20E82986F62A559085ECF1F322F781DEE99EA4735F",
     "E2B8B42AD3CA6F21021272922B02AE028A5245B989AB62DF54DD847584D0BCC6",
     "2770343F55787115B535C713545D7D736C8502A0AD0F5C1EFFDEA2D9BCD0C7EB",
     "B10F7394926AD3B49C5D62D5AEB531D5757538BCC0DA9E550D438F1B61BD7419"},
    {"D81C4D8D734FCBFBEADE3D3F8A039FAA2A2C9957E835AD55B22E75BF57BB556AC81ADDE6AEEB4A5A875C3BFCADFA958F",
     "44F4A4BAF48231AB606CE067CF1623400FD8F80991E9405E8C2EABE5DE643922",
     "2AD40932936031CF60DCB8F7529ACFE7968B0BEE9677A01287C2048DCFB557DA",
     "BDD63606324814EAE46A6302AB60CB61E1ECE1850450EA714E314314FF6EBF5B",
     "3AEC4FC396E413B401BD85B5A7CF59C11CBE1E582E72DC5A1DDC76F78D395711"},
    {"64335BF29E5DE62842C941766BA129B0643B5E7121CA26CFC190EC7DC3543830557FDD5C03CF123A456D48EFEA43C868",
     "CB942DA975AE3D4BB8C30615DD2546B61E0F82F6EDE0409EFE58ABD8E26A6F7E",
     "6DE40EA0BA73E39FCFB1B03608638B2CE25F85E9DD2E64C08581DD3C3F55125D",
     "278E05E1CAE8F2E6979321E18A8B5E132C036E27D34296322CECF8DA8EFC7DB3",
     "BB28DBED58AA9C42CDC40466CFD4D4043DED1B5F9DEF472EE328624E83553E4F"},
    {"225D5CE2CEAC61930A07503FB59F7C2F936A3E075481DA3CA299A80F8C5DF9223A073E7B90E02EBF98CA2227EBA38C1A",
     "94CADE4AA9B0FBD23F000CBC5134FCC646FA2C13A89B617C035847A6E48E205F",
     "4E4B24A61BD7E1316D026512072E1F418DDE38A93548B434655946A36E9F6E38",
     "55DF7ABCD76829C0DDC804F5BFB129EA114E952AB924EB593E1F758962590D95",
     "D9A0FB7050DAD6FD23BA5CA15ADFF77A1F208C5B1964C244F9BA94B73A6D9C69"},
    {"EDC76E7C1523E3862552133FEA4D2AB05C69FB54A9354F0846456A2A407E071DF4650EC0E0A5666A52CD09462DBC51F9",
     "9AC18D5DC4E04EC7651290812B8F73BC32AA72FC22C2ED49A85B617865BD0EF9",
     "96B97E336CE5220476413CFFF9E76505CA9B052E12597AAB1286DC8500815509",
     "FE7EEC9BB0EF8445C05AA92574ED66761A8E33437C21847642B3CF1E17B15CD9",
     "953B8FB7C2158DF7534B5C466C6D100A3E14D46E647EC3C5BF563A96509A94FF"},
    {"AA93649193C2C5985ACF8F9E6AC50C36AE16A2526D7C684F7A3BB4ABCD7B6FF790E82BADCE89BC7380D66251F97AAAAA",
     "730C014B164C5352B5B35F3D80EF04129D5FAB069FE98DB99B784C030EBBC0D1",
     "9C6EC22C6E685C52C23DD01826F09D0BAC071A1D9EBE4EC9C8EA1E334D4944C7",
     "32354A0019DF8018ED1CB352CE243018CF4AC811CA95742064D9A4CEBA5677DB",
     "207A91BDD7C5E7F1FD578FDE767622C8EEF3DA5FB22E01EFDAC9027702BC0127"},
    {"2E014DC7C2696B9F6D4AF555CBA4B931B34863FF60E2341D4FDFE472FEF2FE2C33E0813FC5CAFDE4E30277FE522A9049",
     "6EA916A2E54139B61C2BD01B30D061BAE26406F8053D4E5F1DF23FD0E72E4086",
     "DFB00EC1AB342BAA5609E324CFCF4D8FC72D96BD05F0EFEFF60BA7FD0A2E6829",
     "67A4E184BAE091E9DBE2705704BED8E4B7A24B16DF4E8E6D4A76014CD12E0FCE",
     "3085C3AD1416CC4CA4776B4F30CEEB60F3D1BB0695123FFFB976A41EA9395D8E"},
    {"AEFB28FDD34E0AB403A703B535296E3A545CA479C1D8148E2D501B3C8DD8B1034BD986F13F1A7B4671BE769359FD2AAB",
     "88AD39CBA26CC3380A9FC269D33FC5B0D1F7676C4DFB9C44DE40750C5F68EFB3",
     "C7521CADF9D9EBD84C69A2DB18A6198E178AF92879D163F13E05C5F939553906",
     "50DA1E1211EAB6893117E752784904D142ED5ED72531E7C156DE0F8709CC8035",
     "DEE2922D92D0F5CA0C3CE2D0E61C5DC9320D300E965AB48C44D467762C2F4E38"},
    {"CBE5161E8DE02DDA7DE204AEB0FBB4CA81344BA8C30FE357A4664E5D2988A03B64184D7DC69F8D367550E5FEA0876D41",
     "6B42B853586CFA80D4BBF55C914B50231FC7CDF0451E24BCCBDE29C9AC10AA1A",
     "1588B069343C446C0D946255C34FF5E7EC7BAE323546358E612EBD8E039A1337",
     "DDC1A0B53153890194D48067A8B93C4BE71187A3BD6E16041F6D3AFBE6A3DEE2",
     "D26EA5A6A80F60C0F08438D9EA0FE654C0FFF45C2018C95731F4F41172DC2D69"},
    {"B4663A7A9883386A2AE4CBD93787E247BF26087E3826D1B8DBEB679E49C0BB286E114F0E9F42F61F63DEC42B4F974846",
     "019D0F8555424F9ADE97A3842C9C6A5373E9B4C3D9E628F8BE352ACEE0ADC091",
     "538AE8D62FB7B06C373FE34F4987F40F7A4277F0EF5E800AC9E5D319051A9F83",
     "4EC531EA58E2127D8C4B37FD8A90F52DDBE5F6CBF6EA8556E60EA796F617EA21",
     "C15D1490DDC18F7CEA71ACBED11B3DD3B8FE7BD348D96CBC1BDC64A26E8583BD"},
};

// Outputs of one entry's keypair and encapsulation.
struct Entry {
    Bytes pk, sk, ct, ss;
};

class KemTest : public ::testing::Test {
protected:
    // A failing assertion here stops the test before kem_ is used.
    void SetUp() override {
        kem_ = OQS_KEM_new("Kyber1024");
        ASSERT_NE(kem_, nullptr);
    }
    // Restores the default randomness and forgets the generator even when a test stopped midway,
    // so no later test draws from a generator that no longer exists.
    void TearDown() override {
        OQS_randombytes_custom_algorithm(nullptr);
        g_drbg = nullptr;
        OQS_KEM_free(kem_);
    }

    // One known-answer entry: key pair, then encapsulation, both drawing from
    // the DRBG seeded with the entry's seed.
    Entry run_entry(const std::string& seed_hex) {
        CtrDrbg drbg(from_hex(seed_hex));
        g_drbg = &drbg;
        OQS_randombytes_custom_algorithm(drbg_randombytes);
        // Buffers sized from the object's own lengths, so they match whatever the layer reports.
        Entry e{Bytes(kem_->length_public_key), Bytes(kem_->length_secret_key), Bytes(kem_->length_ciphertext),
                Bytes(kem_->length_shared_secret)};
        EXPECT_EQ(OQS_KEM_keypair(kem_, e.pk.data(), e.sk.data()), OQS_SUCCESS);
        EXPECT_EQ(OQS_KEM_encaps(kem_, e.ct.data(), e.ss.data(), e.pk.data()), OQS_SUCCESS);
        // The hook is removed before drbg goes out of scope at return.
        OQS_randombytes_custom_algorithm(nullptr);
        g_drbg = nullptr;
        return e;
    }

    // Checks the status against the expected one and returns the 32-byte buffer whatever happened.
    Bytes decaps(const Bytes& ct, const Bytes& sk, OQS_STATUS expected = OQS_SUCCESS) {
        Bytes ss(kem_->length_shared_secret);
        EXPECT_EQ(OQS_KEM_decaps(kem_, ss.data(), ct.data(), sk.data()), expected);
        return ss;
    }

    OQS_KEM* kem_ = nullptr;
};

TEST(KemNew, OnlyTheExactNameKyber1024GivesAnObject) {
    // Other Kyber sizes, the later standard's name, case or trailing space changes, a longer name
    // and an empty string all give null.
    for (const char* name : {"Kyber768", "Kyber512", "ML-KEM-1024", "kyber1024", "Kyber1024 ", "Kyber10240", ""}) {
        EXPECT_EQ(OQS_KEM_new(name), nullptr) << '"' << name << '"';
    }
    EXPECT_EQ(OQS_KEM_new(nullptr), nullptr);
}

TEST_F(KemTest, LengthsAreTheRoundThreeSizesTheFormatsUse) {
    EXPECT_STREQ(kem_->method_name, "Kyber1024");
    // Both the object's name and the exported constant must read Kyber1024.
    EXPECT_STREQ(OQS_KEM_alg_kyber_1024, "Kyber1024") << "the name both programs ask for";
    EXPECT_EQ(kem_->length_public_key, kKyberPublicKeyBytes);
    EXPECT_EQ(kem_->length_secret_key, kKyberSecretKeyBytes);
    EXPECT_EQ(kem_->length_ciphertext, kKyberCiphertextBytes);
    EXPECT_EQ(kem_->length_shared_secret, kKyberSharedSecretBytes);
    // 1568, 3168, 1568 and 32 bytes: the round-3 Kyber-1024 sizes.
    EXPECT_EQ(kKyberPublicKeyBytes, 1568u);
    EXPECT_EQ(kKyberSecretKeyBytes, 3168u);
    EXPECT_EQ(kKyberCiphertextBytes, 1568u);
    EXPECT_EQ(kKyberSharedSecretBytes, 32u);
}

TEST(CtrDrbg, MasterGeneratorYieldsTheEntrySeeds) {
    Bytes master_seed(48);
    // The master seed is the bytes 0 to 47, as the KAT generator sets it.
    for (std::size_t i = 0; i < master_seed.size(); ++i) master_seed[i] = static_cast<std::uint8_t>(i);
    CtrDrbg master(master_seed);
    for (const KnownAnswer& answer : kAnswers) {
        Bytes seed(48);
        // Each 48-byte draw yields the next entry's seed, matching only if the DRBG follows the
        // reference exactly.
        master.randombytes(seed.data(), seed.size());
        EXPECT_EQ(to_hex(seed), answer.seed);
    }
}

TEST_F(KemTest, EntryZeroIsReproducedInFull) {
    const Entry e = run_entry(kAnswers[0].seed);
    // The first 32 bytes are compared directly as well, so a mismatch shows where outputs begin to
    // differ.
    EXPECT_EQ(to_hex(e.pk.data(), 32), "D22302CBD3399FACC630991FC8F28BDB4354762541527678BCF61F65C241146C");
    EXPECT_EQ(sha256_hex(e.pk), kAnswers[0].pk_sha256);
    EXPECT_EQ(to_hex(e.sk.data(), 32), "07638FB69868F3D320E5862BD96933FEB311B362093C9B5D50170BCED43F1B53");
    EXPECT_EQ(sha256_hex(e.sk), kAnswers[0].sk_sha256);
    EXPECT_EQ(to_hex(e.ct.data(), 32), "A6AF29D5F5B80BD130F518BADDD6C8F17545413D860FB3DE451979EBFA5E4E31");
    EXPECT_EQ(sha256_hex(e.ct), kAnswers[0].ct_sha256);
    EXPECT_EQ(to_hex(e.ss), "B10F7394926AD3B49C5D62D5AEB531D5757538BCC0DA9E550D438F1B61BD7419");

    // The secret key carries the public key after the 1536 bytes of s.
    EXPECT_TRUE(std::equal(e.pk.begin(), e.pk.end(), e.sk.begin() + 1536));
    // Decapsulation with the matching key must give back the encapsulated secret.
    EXPECT_EQ(to_hex(decaps(e.ct, e.sk)), kAnswers[0].ss);
}

TEST_F(KemTest, EntriesZeroToNineMatchTheirDigests) {
    for (const KnownAnswer& answer : kAnswers) {
        SCOPED_TRACE(answer.seed);
        // Each entry reseeds a fresh DRBG, so entries do not depend on one another.
        const Entry e = run_entry(answer.seed);
        EXPECT_EQ(sha256_hex(e.pk), answer.pk_sha256);
        EXPECT_EQ(sha256_hex(e.sk), answer.sk_sha256);
        EXPECT_EQ(sha256_hex(e.ct), answer.ct_sha256);
        EXPECT_EQ(to_hex(e.ss), answer.ss);
        EXPECT_EQ(to_hex(decaps(e.ct, e.sk)), answer.ss);
    }
}

// Implicit rejection: a wrong secret key still reports success but gives a different secret.
TEST_F(KemTest, AnotherPairsSecretKeyGivesAnotherSecretAndSuccess) {
    const Entry mine = run_entry(kAnswers[0].seed);
    const Entry other = run_entry(kAnswers[1].seed);

    // Decapsulate into a larger buffer to see that exactly 32 bytes are written.
    Bytes ss(kem_->length_shared_secret + 8, 0xA5);
    // 8 extra bytes of 0xA5 after the 32-byte secret must stay untouched.
    ASSERT_EQ(OQS_KEM_decaps(kem_, ss.data(), mine.ct.data(), other.sk.data()), OQS_SUCCESS);
    EXPECT_EQ(Bytes(ss.begin() + 32, ss.end()), Bytes(8, 0xA5));
    ss.resize(kem_->length_shared_secret);
    EXPECT_NE(ss, mine.ss);
    // Neither zeros nor the fill pattern, so the 32 bytes were truly written.
    EXPECT_NE(ss, Bytes(32, 0));
    EXPECT_NE(ss, Bytes(32, 0xA5));
    // The rejection secret depends only on key and ciphertext, as in the reference code.
    EXPECT_EQ(decaps(mine.ct, other.sk), ss);
}

TEST_F(KemTest, OperatingSystemRandomnessIsTheDefault) {
    // Sized from the constants, not from kem_, to show the buffers the formats use suffice.
    Entry a{Bytes(kKyberPublicKeyBytes), Bytes(kKyberSecretKeyBytes), Bytes(kKyberCiphertextBytes), Bytes(32)};
    Entry b = a;
    for (Entry* e : {&a, &b}) {
        ASSERT_EQ(OQS_KEM_keypair(kem_, e->pk.data(), e->sk.data()), OQS_SUCCESS);
        ASSERT_EQ(OQS_KEM_encaps(kem_, e->ct.data(), e->ss.data(), e->pk.data()), OQS_SUCCESS);
        EXPECT_EQ(decaps(e->ct, e->sk), e->ss);
    }
    // With no hook installed, two key pairs come out different.
    EXPECT_NE(a.pk, b.pk);
    EXPECT_NE(a.sk, b.sk);
    EXPECT_NE(a.ss, b.ss);

    // A fixed generator installed and removed again leaves the system source in place.
    const Entry fixed = run_entry(kAnswers[0].seed);
    // After run_entry removed its hook, a new key pair differs from the DRBG's.
    ASSERT_EQ(OQS_KEM_keypair(kem_, a.pk.data(), a.sk.data()), OQS_SUCCESS);
    EXPECT_NE(a.pk, fixed.pk);
}

TEST_F(KemTest, MalformedKeysFailWithoutThrowing) {
    const Entry e = run_entry(kAnswers[0].seed);
    Bytes ct(kKyberCiphertextBytes), ss(32);

    // Coefficients of 0xFFF are above the modulus: no valid key encodes them.
    const Bytes bad_pk(kKyberPublicKeyBytes, 0xFF);
    // Every 12-bit field 0xFFF exceeds the modulus, so encapsulation refuses the key.
    EXPECT_EQ(OQS_KEM_encaps(kem_, ct.data(), ss.data(), bad_pk.data()), OQS_ERROR);

    // A secret key whose stored public-key hash no longer matches.
    Bytes bad_sk = e.sk;
    // The secret key holds 1536 bytes of s, the 1568-byte public key, a 32-byte hash and 32 bytes
    // of z (3168 in all); offset 3104 is the hash's first byte.
    bad_sk[1536 + 1568] ^= 0x01;
    decaps(e.ct, bad_sk, OQS_ERROR);

    // A null object fails with an error status rather than crashing.
    EXPECT_EQ(OQS_KEM_keypair(nullptr, ct.data(), ss.data()), OQS_ERROR);
    // A null shared-secret buffer is refused the same way.
    EXPECT_EQ(OQS_KEM_decaps(kem_, nullptr, e.ct.data(), e.sk.data()), OQS_ERROR);
}

}  // namespace
