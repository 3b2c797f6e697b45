/*
 * Tests the RSA wrapper and the PEM helpers. The tests cover how much plaintext encryption
 * accepts, how decryption rejects data that does not unpad, how signing and verification work with
 * SHA-1 and SHA-256 digests, and how keys lacking a private or public part are refused. One
 * 1024-bit key is generated in SetUpTestSuite and shared by every CoRSATest case, so key
 * generation happens once per suite. InspectPublicKey reads written PEM through OpenSSL's generic
 * key interface, which checks the writer without going through the loaders. The PemUtil cases
 * compare output against fixed PEM texts and check the thrown message and the captured log level.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "CoRSA.h"
#include "CoSHA1.h"
#include "CoSHA256.h"
#include "LogCapture.h"
#include "PemUtil.h"
#include "TestSupport.h"
#include "opensslerror.h"

namespace {

// Same value as OpenSSL's RSA_PKCS1_PADDING (PKCS#1 v1.5), passed where the wrappers take the
// padding mode as an int.
constexpr int PKCS1_PADDING = 1;

// One 1024-bit public key in both PEM forms, written by the openssl tool.
const std::string PKCS1_PEM =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIGJAoGBAOde3jauMPomilZtSG6gF8ir8vGehyPMVM/h7uS3enZaxP7qAApayviR\n"
    "nho6ZJnEWOufOFWax4k9s2EczCSxJumsEZ8S8C7RVtKPOlBIeGnrAzHTEmhpwiTK\n"
    "xnWutn9kcWVJdrDMLV+2D/+DCt7lRs3XLGpHX73Dsg63s44HpicnAgMBAAE=\n"
    "-----END RSA PUBLIC KEY-----\n";
// The writer emits this SubjectPublicKeyInfo form, so the loader tests compare every written key
// with this text.
const std::string SPKI_PEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDnXt42rjD6JopWbUhuoBfIq/Lx\n"
    "nocjzFTP4e7kt3p2WsT+6gAKWsr4kZ4aOmSZxFjrnzhVmseJPbNhHMwksSbprBGf\n"
    "EvAu0VbSjzpQSHhp6wMx0xJoacIkysZ1rrZ/ZHFlSXawzC1ftg//gwre5UbN1yxq\n"
    "R1+9w7IOt7OOB6YnJwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

// Reads a SubjectPublicKeyInfo text through OpenSSL's generic key interface, independently of
// the wrappers, and gives its bit length and public exponent.
void InspectPublicKey(const std::string &pem, int &bits, unsigned long &exponent) {
    // The memory BIO only needs to live through the read, so it is freed before the key is
    // examined.
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // ASSERT in a void helper returns only from the helper, so on failure bits and exponent keep
    // the caller's initial values.
    ASSERT_NE(key, nullptr);
    BIGNUM *e = nullptr;
    // The call allocates e, which must be released with BN_free below.
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    bits = EVP_PKEY_get_bits(key);
    exponent = BN_get_word(e);
    BN_free(e);
    EVP_PKEY_free(key);
}

class CoRSATest : public ::testing::Test {
protected:
    // Every fixture test reuses this key, so no test may change it.
    static void SetUpTestSuite() { key_ = std::make_shared<CoRSA>(1024); }
    static void TearDownTestSuite() { key_.reset(); }
    static CoRSAPtr key_;
};
CoRSAPtr CoRSATest::key_;

// PKCS#1 v1.5 padding needs 11 bytes, so a 128-byte modulus takes at most 117 bytes of data.
TEST_F(CoRSATest, EncryptsUpToElevenBytesBelowTheModulus) {
    struct Case {
        std::size_t length;
        bool accepted;
    };
    // 117 + 11 = 128 fits; 118 + 11 = 129 and 128 + 11 = 139 exceed the modulus and must throw.
    const Case cases[] = {{0, true}, {1, true}, {117, true}, {118, false}, {128, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        const Buffer plain(c.length, 0xA5);
        if (!c.accepted) {
            EXPECT_THROW(key_->Encrypt(plain, PKCS1_PADDING), openssl_error);
            continue;
        }
        const Buffer encrypted = key_->Encrypt(plain, PKCS1_PADDING);
        // The ciphertext is always one modulus-sized block, whatever the input length, including
        // zero.
        EXPECT_EQ(encrypted.size(), 128u);
        EXPECT_EQ(key_->Decrypt(encrypted, PKCS1_PADDING), plain);
    }
}

TEST_F(CoRSATest, DecryptRefusesWhatDoesNotUnpad) {
    // 128 bytes of 0x01 do not decrypt to a valid PKCS#1 block under this key.
    EXPECT_THROW(key_->Decrypt(Buffer(128, 0x01), PKCS1_PADDING), openssl_error);
    CoRSA other(1024);
    // A second key cannot unpad what key_ encrypted, so the failure surfaces as openssl_error, not
    // as wrong plaintext.
    EXPECT_THROW(other.Decrypt(key_->Encrypt(Bytes("secret"), PKCS1_PADDING), PKCS1_PADDING), openssl_error);
}

TEST_F(CoRSATest, SignsAndVerifiesDigests) {
    CoSHA1 sha1;
    CoSHA256 sha256;
    HashAlgorithm *hashes[] = {&sha1, &sha256};
    for (HashAlgorithm *hash : hashes) {
        SCOPED_TRACE("digest of " + std::to_string(hash->getHashSize()) + " bytes");
        // Not const, because the digest is altered later to check that verification fails.
        Buffer digest = hash->ComputeHash(Bytes("abc"));
        const Buffer signature = key_->SignData(digest, *hash);
        // The signature is one modulus-sized block, 128 bytes, for both digest lengths.
        EXPECT_EQ(signature.size(), 128u);
        EXPECT_TRUE(key_->VerifyData(digest, *hash, signature));
        // The public half alone verifies as well.
        EXPECT_TRUE(PemUtil::LoadRsaPublicKeyFromEvp(PemUtil::RsaPublicKeyToBuffer(key_))
                        ->VerifyData(digest, *hash, signature));
        Buffer changedSignature = signature;
        // Flipping one bit of the signature must make verification fail.
        changedSignature[5] ^= 1;
        EXPECT_FALSE(key_->VerifyData(digest, *hash, changedSignature));
        // An altered digest must also fail against the unchanged signature.
        digest[0] ^= 1;
        EXPECT_FALSE(key_->VerifyData(digest, *hash, signature));
    }
}

TEST_F(CoRSATest, KeysWithoutTheNeededPartAreRefused) {
    CoSHA1 sha1;
    const Buffer digest(20, 1);
    // A default-constructed CoRSA holds no key, so all four operations throw.
    CoRSA empty;
    EXPECT_THROW(empty.Encrypt(Buffer(4), PKCS1_PADDING), openssl_error);
    EXPECT_THROW(empty.Decrypt(Buffer(128), PKCS1_PADDING), openssl_error);
    EXPECT_THROW(empty.SignData(digest, sha1), openssl_error);
    EXPECT_THROW(empty.VerifyData(digest, sha1, Buffer(128)), openssl_error);
    CoRSA adoptedNothing(nullptr);
    EXPECT_THROW(adoptedNothing.Encrypt(Buffer(4), PKCS1_PADDING), openssl_error);

    // A key loaded from public PEM can still encrypt, but it cannot decrypt or sign.
    CoRSAPtr publicOnly = PemUtil::LoadRsaPublicKeyFromEvp(SPKI_PEM);
    EXPECT_EQ(publicOnly->Encrypt(Buffer(4), PKCS1_PADDING).size(), 128u);
    EXPECT_THROW(publicOnly->Decrypt(Buffer(128), PKCS1_PADDING), openssl_error);
    EXPECT_THROW(publicOnly->SignData(digest, sha1), openssl_error);

    // The writer throws both for a wrapper without a key and for a null pointer.
    EXPECT_THROW(PemUtil::RsaPublicKeyToBuffer(std::make_shared<CoRSA>()), openssl_error);
    EXPECT_THROW(PemUtil::RsaPublicKeyToBuffer(nullptr), openssl_error);
}

TEST_F(CoRSATest, PublicKeyPemRoundTrip) {
    const std::string pem = PemUtil::RsaPublicKeyToBuffer(key_);
    // The length is a 27-byte header line, 216 base64 characters in lines of 64, 64, 64 and 24
    // with their newlines (220), and a 25-byte footer: 272.
    EXPECT_EQ(pem.size(), 272u);
    // rfind with start position 0 only matches at the beginning, so this checks that the text
    // starts with the header.
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    int bits = 0;
    unsigned long exponent = 0;
    InspectPublicKey(pem, bits, exponent);
    EXPECT_EQ(bits, 1024);
    EXPECT_EQ(exponent, 65537u);
    // Same modulus and exponent: the key read back writes the same text.
    EXPECT_EQ(PemUtil::RsaPublicKeyToBuffer(PemUtil::LoadRsaPublicKeyFromEvp(pem)), pem);
}

// Each loader skips leading text and any block of the other form. Writing either loaded key gives
// SPKI_PEM, which shows both fixed texts hold the same key.
TEST(PemUtil, LoadersReadTheFirstBlockOfTheirForm) {
    const std::string bothForms = "a line before\n" + PKCS1_PEM + SPKI_PEM;
    const std::string bothFormsReversed = "a line before\n" + SPKI_PEM + PKCS1_PEM;
    EXPECT_EQ(PemUtil::RsaPublicKeyToBuffer(PemUtil::LoadRsaPublicKeyFromEvp(SPKI_PEM)), SPKI_PEM);
    // The PKCS#1 loader's key is still written back in SubjectPublicKeyInfo form.
    EXPECT_EQ(PemUtil::RsaPublicKeyToBuffer(PemUtil::LoadRsaPublicKey(PKCS1_PEM)), SPKI_PEM);
    EXPECT_EQ(PemUtil::RsaPublicKeyToBuffer(PemUtil::LoadRsaPublicKeyFromEvp(bothForms)), SPKI_PEM);
    EXPECT_EQ(PemUtil::RsaPublicKeyToBuffer(PemUtil::LoadRsaPublicKey(bothFormsReversed)), SPKI_PEM);
}

// Both loaders fail with the same message, but the SubjectPublicKeyInfo loader logs it as an error
// while the PKCS#1 loader logs it only at debug level.
TEST(PemUtil, LoadersRefuseTextsWithoutTheirForm) {
    using Loader = CoRSAPtr (*)(const std::string &);
    struct Case {
        const char *name;
        Loader loader;
        std::string text;
        const char *level;
    };
    const char *const error = "error";
    const char *const debug = "debug";
    const Case cases[] = {
        {"spki loader, pkcs1 text", PemUtil::LoadRsaPublicKeyFromEvp, PKCS1_PEM, error},
        {"spki loader, empty text", PemUtil::LoadRsaPublicKeyFromEvp, "", error},
        {"spki loader, other text", PemUtil::LoadRsaPublicKeyFromEvp, "-----BEGIN PUBLIC KEY-----\nAAAA\n", error},
        {"pkcs1 loader, spki text", PemUtil::LoadRsaPublicKey, SPKI_PEM, debug},
        {"pkcs1 loader, empty text", PemUtil::LoadRsaPublicKey, "", debug},
        {"pkcs1 loader, other text", PemUtil::LoadRsaPublicKey, "x7#\n\n", debug},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so HasLine sees only that case's log lines.
        LogCapture log(0);
        try {
            c.loader(c.text);
            // Reached only if the loader returned instead of throwing.
            ADD_FAILURE() << "no error";
        } catch (const openssl_error &e) {
            EXPECT_STREQ(e.what(), "failed to create RSA");
        }
        EXPECT_TRUE(HasLine(log, c.level, "failed to create RSA"));
    }
}

}  // namespace
