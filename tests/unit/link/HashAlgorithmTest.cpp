/*
 * Checks the SHA-1 and SHA-256 wrappers against fixed digests for three inputs each. It also
 * checks the digest sizes and identifiers they report. Each case builds its own hasher, so no
 * state carries between cases.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CoSHA1.h"
#include "CoSHA256.h"
#include "TestSupport.h"

namespace {

const std::string ABC = "abc";
// At 56 bytes, the message plus padding needs 56 + 1 + 8 = 65 bytes, so hashing it spans two
// 64-byte blocks.
const std::string TWO_BLOCKS = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// FIPS 180-4's examples (published with the standard) and the digests of the empty message.
TEST(HashAlgorithm, KnownAnswers) {
    struct Case {
        const char *name;
        std::shared_ptr<HashAlgorithm> hash;
        std::string input;
        const char *digest;
    };
    const Case cases[] = {
        {"sha1 abc", std::make_shared<CoSHA1>(), ABC, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"sha1 empty", std::make_shared<CoSHA1>(), "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"sha1 two blocks", std::make_shared<CoSHA1>(), TWO_BLOCKS, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {"sha256 abc", std::make_shared<CoSHA256>(), ABC,
         "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"sha256 empty", std::make_shared<CoSHA256>(), "",
         "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"sha256 two blocks", std::make_shared<CoSHA256>(), TWO_BLOCKS,
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The expected digest is given in uppercase hex and converted to bytes before comparison.
        EXPECT_EQ(c.hash->ComputeHash(Bytes(c.input)), Hex(c.digest));
    }
}

TEST(HashAlgorithm, SizesAndIdentifiers) {
    CoSHA1 sha1;
    CoSHA256 sha256;
    // The sizes are in bytes: 20 for SHA-1 and 32 for SHA-256.
    EXPECT_EQ(sha1.getHashSize(), 20);
    EXPECT_EQ(sha1.getNID(), 64);
    EXPECT_EQ(sha256.getHashSize(), 32);
    EXPECT_EQ(sha256.getNID(), 672);
}

}  // namespace
