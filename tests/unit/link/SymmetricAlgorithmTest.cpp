/*
 * Checks the TripleDES and Aes ciphers behind the SymmetricAlgorithm interface against published
 * and tool-made test vectors, and pins down their output lengths, key and IV checks, and error
 * reporting. Each test gets a configured cipher from Make before it calls Encrypt or Decrypt.
 * Several tests compare the outputs of two such ciphers instead of fixed bytes. Failures are
 * expected as openssl_error, except an empty key, which must surface as a plain
 * std::runtime_error. The last test covers ToOpensslLength, which must refuse sizes an int cannot
 * hold.
 */
#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Aes.h"
#include "LogCapture.h"
#include "TestSupport.h"
#include "TripleDES.h"
#include "opensslerror.h"

#include <openssl/err.h>
#include <openssl/rsaerr.h>

namespace {

using Mode = int;
// Mode is a plain int so that tests can also pass a number that names no mode, as the unknown-mode
// test does with 7.
constexpr Mode CBC = SymmetricAlgorithm::MODE_CBC;
constexpr Mode ECB = SymmetricAlgorithm::MODE_ECB;
constexpr Mode CFB = SymmetricAlgorithm::MODE_CFB64;
constexpr Mode OFB = SymmetricAlgorithm::MODE_OFB;
// Iterated by the tests whose expectation must hold in every mode.
const Mode ALL_MODES[] = {CBC, ECB, CFB, OFB};

enum class Kind { Des, Aes };

// Applies key, mode, padding and IV in that order to a fresh cipher. An empty iv skips setIV, so
// the cipher keeps the IV its constructor set; the ECB rows of the known-answer table and the
// unknown-mode test depend on that.
std::unique_ptr<SymmetricAlgorithm> Make(Kind kind, const Buffer &key, Mode mode, bool padding,
                                         const Buffer &iv = Buffer()) {
    std::unique_ptr<SymmetricAlgorithm> cipher;
    if (kind == Kind::Des) {
        cipher = std::make_unique<TripleDES>();
    } else {
        cipher = std::make_unique<Aes>();
    }
    cipher->setKey(key);
    cipher->SetMode(mode);
    cipher->setPadding(padding);
    if (!iv.empty()) cipher->setIV(iv);
    return cipher;
}

// FIPS 81, appendix B: "Now is the time for all " under key 0123456789ABCDEF, IV 1234567890ABCDEF.
const char *const FIPS81_KEY = "0123456789ABCDEF";
const char *const FIPS81_IV = "1234567890ABCDEF";
const char *const FIPS81_PLAIN = "4E6F77206973207468652074696D6520666F7220616C6C20";

// NIST SP 800-67, the triple-DES example: K1, K2, K3 and "The qufck brown fox jump".
const char *const SP800_67_K1K2 = "0123456789ABCDEF23456789ABCDEF01";
const char *const SP800_67_K1K2K3 = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";
const char *const SP800_67_PLAIN = "54686520717566636B2062726F776E20666F78206A756D70";

// NIST SP 800-38A, F.2.1 and F.2.5: CBC-AES128 and CBC-AES256.
const char *const SP800_38A_IV = "000102030405060708090A0B0C0D0E0F";
const char *const SP800_38A_PLAIN =
    "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
    "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710";
const char *const AES128_KEY = "2B7E151628AED2A6ABF7158809CF4F3C";
const char *const AES128_CIPHER =
    "7649ABAC8119B246CEE98E9B12E9197D5086CB9B507219EE95DB113A917678B2"
    "73BED6B8E3C1743B7116E69E222295163FF1CAA1681FAC09120ECA307586E1A7";

// Each row runs both directions on the same cipher object. Encrypt must give the listed cipher
// text, and Decrypt of that text must give the plain text back, so each row also shows that one
// object can be reused across directions.
TEST(SymmetricAlgorithm, KnownAnswers) {
    struct Case {
        const char *name;
        Kind kind;
        const char *key;
        const char *iv;  // empty: the constructor's zero IV
        Mode mode;
        bool padding;
        const char *plain;
        const char *cipher;
    };
    // The last row gives Aes the ECB mode number yet expects the SP 800-38A CBC cipher text, so
    // Aes is expected to run CBC whatever mode it is set to.
    const Case cases[] = {
        {"des ecb fips81", Kind::Des, FIPS81_KEY, "", ECB, false, FIPS81_PLAIN,
         "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53"},
        {"des cbc fips81", Kind::Des, FIPS81_KEY, FIPS81_IV, CBC, false, FIPS81_PLAIN,
         "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6"},
        {"des cfb64 fips81", Kind::Des, FIPS81_KEY, FIPS81_IV, CFB, false, FIPS81_PLAIN,
         "F3096249C7F46E51A69E839B1A92F78403467133898EA622"},
        {"des ofb fips81", Kind::Des, FIPS81_KEY, FIPS81_IV, OFB, false, FIPS81_PLAIN,
         "F3096249C7F46E5135F24A242EEB3D3F3D6D5BE3255AF8C3"},
        // The stream modes never pad and stop where the input stops, padding flag or not.
        {"des cfb64 partial block, padding on", Kind::Des, FIPS81_KEY, FIPS81_IV, CFB, true,
         "4E6F77206973207468652074", "F3096249C7F46E51A69E839B"},
        {"des ofb partial block, padding on", Kind::Des, FIPS81_KEY, FIPS81_IV, OFB, true,
         "4E6F77206973207468652074", "F3096249C7F46E5135F24A24"},
        // With padding a whole extra block of 08 bytes follows.
        {"des ecb fips81 padded", Kind::Des, FIPS81_KEY, "", ECB, true, FIPS81_PLAIN,
         "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53086F9A1D74C94D4E"},
        {"des cbc fips81 padded", Kind::Des, FIPS81_KEY, FIPS81_IV, CBC, true, FIPS81_PLAIN,
         "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F662C16A27E4FCF277"},
        {"des textbook", Kind::Des, "133457799BBCDFF1", "", ECB, false, "0123456789ABCDEF", "85E813540F0AB405"},
        {"3des three keys sp800-67", Kind::Des, SP800_67_K1K2K3, "", ECB, false, SP800_67_PLAIN,
         "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"},
        // SP 800-67's K1 and K2 in the two-key option (K3 = K1), cipher text from the openssl tool.
        {"3des two keys sp800-67 keys", Kind::Des, SP800_67_K1K2, "", ECB, false, SP800_67_PLAIN,
         "C44862F70CF2FBDC9077D0909FA91B884CABD61FC58E0CBB"},
        // NIST SP 800-20, table A.1, first entry, in the two-key option.
        {"3des two keys sp800-20", Kind::Des, "01010101010101010101010101010101", "", ECB, false,
         "8000000000000000", "95F8A5E5DD31D900"},
        {"aes-128 cbc sp800-38a", Kind::Aes, AES128_KEY, SP800_38A_IV, CBC, false, SP800_38A_PLAIN, AES128_CIPHER},
        {"aes-256 cbc sp800-38a", Kind::Aes, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4",
         SP800_38A_IV, CBC, false, SP800_38A_PLAIN,
         "F58C4C04D6E5F1BA779EABFB5F7BFBD69CFC4E967EDB808D679F777BC6702C7D"
         "39F23369A9D9BACFA530E26304231461B2EB05E2C39BE9FCDA6C19078C6A9D1B"},
        {"aes ignores the ecb mode number", Kind::Aes, AES128_KEY, SP800_38A_IV, ECB, false, SP800_38A_PLAIN,
         AES128_CIPHER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto cipher = Make(c.kind, Hex(c.key), c.mode, c.padding, Hex(c.iv));
        EXPECT_EQ(cipher->Encrypt(Hex(c.plain)), Hex(c.cipher));
        EXPECT_EQ(cipher->Decrypt(Hex(c.cipher)), Hex(c.plain));
    }
}

// Checks triple-DES output sizes under a 24-character key. With padding, ECB and CBC round up to
// the next multiple of 8 and add a whole block when the input is already aligned: 0 gives 8, 7
// gives 8, 8 gives 16. Without padding their output equals the input. CFB and OFB always match the
// input length, padding or not: 7 gives 7.
TEST(SymmetricAlgorithm, OutputLengthsAndRoundTrips) {
    struct Case {
        Mode mode;
        bool padding;
        std::size_t in;
        std::size_t out;
    };
    const Case cases[] = {
        {ECB, true, 0, 8}, {ECB, true, 7, 8},   {ECB, true, 8, 16},  {CBC, true, 0, 8},   {CBC, true, 7, 8},
        {CBC, true, 8, 16}, {ECB, false, 0, 0}, {ECB, false, 8, 8}, {ECB, false, 16, 16}, {CBC, false, 16, 16},
        {CFB, true, 0, 0},  {CFB, true, 7, 7},  {CFB, false, 7, 7}, {OFB, true, 8, 8},    {OFB, false, 7, 7},
    };
    const Buffer key = Bytes("012345678901234567890123");
    for (const auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " padding " + std::to_string(c.padding) + " in " +
                     std::to_string(c.in));
        Buffer plain(c.in);
        // A varying pattern, byte i being i*37+1 wrapped at 256 (byte 7 is 260-256 = 4), so a
        // round trip that dropped or reordered bytes would show.
        for (std::size_t i = 0; i < c.in; ++i) plain[i] = static_cast<uint8_t>(i * 37 + 1);
        auto cipher = Make(Kind::Des, key, c.mode, c.padding);
        const Buffer encrypted = cipher->Encrypt(plain);
        EXPECT_EQ(encrypted.size(), c.out);
        // A freshly built cipher decrypts, so the round trip cannot rely on state left in the
        // encrypting object.
        EXPECT_EQ(Make(Kind::Des, key, c.mode, c.padding)->Decrypt(encrypted), plain);
    }
}

// Expects shorter DES keys to be widened: a 16-byte key k1k2 must encrypt like k1k2k1, and an
// 8-byte k1 like k1k1k1, in every mode with padding on.
TEST(SymmetricAlgorithm, ShorterKeysMatchTheirTripleForms) {
    const Buffer k1 = Hex("0123456789ABCDEF"), k2 = Hex("23456789ABCDEF01");
    const Buffer plain = Hex(SP800_67_PLAIN);
    // Each buffer starts as a copy of k1 and the inserts append to it, so k1k2 ends at 16 bytes
    // and k1k2k1 and k1k1k1 end at 24.
    Buffer k1k2 = k1, k1k2k1 = k1, k1k1k1 = k1;
    k1k2.insert(k1k2.end(), k2.begin(), k2.end());
    k1k2k1.insert(k1k2k1.end(), k2.begin(), k2.end());
    k1k2k1.insert(k1k2k1.end(), k1.begin(), k1.end());
    k1k1k1.insert(k1k1k1.end(), k1.begin(), k1.end());
    k1k1k1.insert(k1k1k1.end(), k1.begin(), k1.end());
    for (Mode mode : ALL_MODES) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        EXPECT_EQ(Make(Kind::Des, k1k2, mode, true)->Encrypt(plain),
                  Make(Kind::Des, k1k2k1, mode, true)->Encrypt(plain));
        EXPECT_EQ(Make(Kind::Des, k1, mode, true)->Encrypt(plain),
                  Make(Kind::Des, k1k1k1, mode, true)->Encrypt(plain));
    }
}

// Expects a mode number outside the four named ones (7 here) to encrypt exactly as CBC does with
// the constructor's IV.
TEST(SymmetricAlgorithm, UnknownModeNumbersMeanCbcWithZeroIv) {
    const Buffer key = Hex(SP800_67_K1K2K3);
    const Buffer plain = Hex(SP800_67_PLAIN);
    const Buffer cbc = Make(Kind::Des, key, CBC, false)->Encrypt(plain);
    EXPECT_EQ(Make(Kind::Des, key, 7, false)->Encrypt(plain), cbc);
    const Buffer ecb = Make(Kind::Des, key, ECB, false)->Encrypt(plain);
    // The first 8-byte block is the only place where CBC with a zero IV equals ECB, because the IV
    // is XORed in before encryption. Later blocks chain on earlier cipher text, so the whole
    // buffers must still differ.
    EXPECT_EQ(Buffer(cbc.begin(), cbc.begin() + 8), Buffer(ecb.begin(), ecb.begin() + 8));
    EXPECT_NE(cbc, ecb);
}

// An empty key must be refused by both ciphers in both directions with a std::runtime_error
// carrying the same text. The openssl_error handler comes first because an openssl_error is also a
// runtime_error, so the later handler alone could not tell the two apart.
TEST(SymmetricAlgorithm, RefusesMissingKeys) {
    for (Kind kind : {Kind::Des, Kind::Aes}) {
        auto cipher = Make(kind, Buffer(), ECB, true);
        for (bool encrypt : {true, false}) {
            SCOPED_TRACE(std::string(kind == Kind::Des ? "des " : "aes ") + (encrypt ? "encrypt" : "decrypt"));
            try {
                encrypt ? cipher->Encrypt(Buffer(8)) : cipher->Decrypt(Buffer(8));
                ADD_FAILURE() << "no error";
            } catch (const openssl_error &) {
                ADD_FAILURE() << "wrong type";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "aes key length == zero");
            }
        }
    }
}

TEST(SymmetricAlgorithm, RefusesKeysAndIvsTooShortForTheCipher) {
    // A key that selects three-key triple DES must hold 24 bytes: OpenSSL would read past a shorter one.
    for (std::size_t length = 1; length < 24; ++length) {
        // 8 and 16 bytes are the one-key and two-key lengths that the widening test shows are
        // accepted.
        if (length == 8 || length == 16) continue;
        for (Mode mode : ALL_MODES) {
            SCOPED_TRACE("key length " + std::to_string(length) + " mode " + std::to_string(mode));
            auto cipher = Make(Kind::Des, Buffer(length, 0x31), mode, true);
            EXPECT_THROW(cipher->Encrypt(Buffer(8)), openssl_error);
            EXPECT_THROW(cipher->Decrypt(Buffer(8)), openssl_error);
        }
    }
    struct Case {
        const char *name;
        Kind kind;
        std::size_t key;
        std::size_t iv;
        Mode mode;
    };
    // Aes refuses a 24-byte key here, although the known-answer rows accept 16- and 32-byte ones.
    // The DES rows show that a short IV is refused in every mode that uses one, whatever the key
    // length.
    const Case refused[] = {
        {"aes 24-byte key", Kind::Aes, 24, 16, CBC}, {"aes 15-byte iv", Kind::Aes, 16, 15, CBC},
        {"des cbc 7-byte iv", Kind::Des, 24, 7, CBC}, {"des cfb 7-byte iv", Kind::Des, 8, 7, CFB},
        {"des ofb 1-byte iv", Kind::Des, 16, 1, OFB},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        // The IV is non-empty, so Make does call setIV and the short length reaches the cipher.
        auto cipher = Make(c.kind, Buffer(c.key, 0x31), c.mode, true, Buffer(c.iv, 0));
        EXPECT_THROW(cipher->Encrypt(Buffer(16)), openssl_error);
        EXPECT_THROW(cipher->Decrypt(Buffer(16)), openssl_error);
    }
    // ECB uses no IV, so an empty one is fine there; a key longer than 24 bytes uses its first 24.
    auto ecb = Make(Kind::Des, Hex(SP800_67_K1K2K3 + std::string("AA")), ECB, false);
    // The empty IV is set after Make because Make never passes an empty IV on.
    ecb->setIV(Buffer());
    // 48 hex digits plus "AA" give a 25-byte key, and its output must match the 24-byte key's.
    EXPECT_EQ(ecb->Encrypt(Hex(SP800_67_PLAIN)), Make(Kind::Des, Hex(SP800_67_K1K2K3), ECB, false)->Encrypt(
                                                      Hex(SP800_67_PLAIN)));
}

// Unlike an empty key, a 24-byte Aes key is reported as an openssl_error with its own fixed text.
TEST(SymmetricAlgorithm, AesKeyLengthErrorText) {
    auto cipher = Make(Kind::Aes, Buffer(24, 1), CBC, true);
    try {
        cipher->Encrypt(Buffer(16));
        ADD_FAILURE() << "no error";
    } catch (const openssl_error &e) {
        EXPECT_STREQ(e.what(), "key length error");
    }
}

// Each call must throw openssl_error: 7 bytes into unpadded ECB, 9 bytes of cipher text into
// unpadded CBC or padded ECB, and padded cipher text decrypted under a changed key, whose padding
// then fails to check.
TEST(SymmetricAlgorithm, OpensslFailuresRaiseOpensslError) {
    const Buffer key = Hex(SP800_67_K1K2K3);
    const Buffer plain = Hex(FIPS81_PLAIN);
    const Buffer encrypted = Make(Kind::Des, key, ECB, true)->Encrypt(plain);
    Buffer otherKey = key;
    // Flips bit 0x40 of the first byte. DES ignores the low bit of each key byte, so flipping that
    // bit could leave the effective key the same.
    otherKey[0] ^= 0x40;

    EXPECT_THROW(Make(Kind::Des, key, ECB, false)->Encrypt(Buffer(7)), openssl_error);
    EXPECT_THROW(Make(Kind::Des, key, CBC, false)->Decrypt(Buffer(9)), openssl_error);
    EXPECT_THROW(Make(Kind::Des, key, ECB, true)->Decrypt(Buffer(9)), openssl_error);
    EXPECT_THROW(Make(Kind::Des, otherKey, ECB, true)->Decrypt(encrypted), openssl_error);
    // Without padding nothing can be checked: the wrong bytes come back at full length.
    const Buffer wrong = Make(Kind::Des, otherKey, ECB, false)->Decrypt(encrypted);
    EXPECT_EQ(wrong.size(), encrypted.size());
}

// A cipher must stay usable after OpenSSL failures. Two length errors and a padding failure on one
// object must be followed by a correct encrypt and decrypt on that same object. Changing the
// padding flag between calls must also take effect.
TEST(SymmetricAlgorithm, WorksAgainAfterAFailure) {
    const Buffer key = Hex(SP800_67_K1K2K3);
    const Buffer plain = Hex(FIPS81_PLAIN);
    // Comes from a separate cipher that never failed, built with the configuration this one has
    // once padding is switched on.
    const Buffer expected = Make(Kind::Des, key, CBC, true)->Encrypt(plain);

    auto cipher = Make(Kind::Des, key, CBC, false);
    EXPECT_THROW(cipher->Encrypt(Buffer(7)), openssl_error);
    EXPECT_THROW(cipher->Decrypt(Buffer(7)), openssl_error);
    cipher->setPadding(true);
    EXPECT_THROW(cipher->Decrypt(Buffer(16, 0x55)), openssl_error);
    EXPECT_EQ(cipher->Encrypt(plain), expected);
    EXPECT_EQ(cipher->Decrypt(expected), plain);
}

// openssl_error must describe the failure that just happened, not an entry already waiting on the
// thread's OpenSSL error queue. The text of a 7-byte unpadded ECB failure is recorded first. Then
// an unrelated RSA entry is planted, and the same failure must give the same text.
TEST(SymmetricAlgorithm, ReportsItsOwnFailureNotAnOlderOne) {
    const Buffer key = Hex(SP800_67_K1K2K3);
    std::string clean;
    try {
        Make(Kind::Des, key, ECB, false)->Encrypt(Buffer(7));
    } catch (const openssl_error &e) {
        clean = e.what();
    }
    // An empty text would mean the first call never threw, and the comparison below would prove
    // nothing.
    ASSERT_FALSE(clean.empty());
    // An entry that an earlier, unrelated failure left on this thread.
    ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    try {
        Make(Kind::Des, key, ECB, false)->Encrypt(Buffer(7));
        ADD_FAILURE() << "no error";
    } catch (const openssl_error &e) {
        EXPECT_EQ(e.what(), clean);
    }
}

// Encrypt is expected to log its input size at trace level: a 13-byte input gives the line "buffer
// size:13".
TEST(SymmetricAlgorithm, EncryptTracesTheInputLength) {
    LogCapture log(0);
    Make(Kind::Des, Hex(SP800_67_K1K2K3), ECB, true)->Encrypt(Buffer(13));
    EXPECT_TRUE(HasLine(log, "trace", "buffer size:13"));
}

// Sizes up to INT_MAX pass unchanged and anything larger throws. Where size_t is wider than 32
// bits, UINT_MAX + 9 cut to 32 bits would be 8, a harmless-looking length, and it must still be
// refused.
TEST(OpensslLength, RefusesLengthsThatDoNotFitAnInt) {
    EXPECT_EQ(ToOpensslLength(0), 0);
    EXPECT_EQ(ToOpensslLength(static_cast<std::size_t>(INT_MAX)), INT_MAX);
    EXPECT_THROW(ToOpensslLength(static_cast<std::size_t>(INT_MAX) + 1), openssl_error);
    EXPECT_THROW(ToOpensslLength(static_cast<std::size_t>(UINT_MAX) + 9), openssl_error);
}

}  // namespace
