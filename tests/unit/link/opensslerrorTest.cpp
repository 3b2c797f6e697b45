/*
 * Checks openssl_error, a std::runtime_error whose getError builds its text from the thread's
 * OpenSSL error queue, and checks RandomUtil::NextBytes for empty, sized, differing and negative
 * requests.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/rsaerr.h>

#include "RandomUtil.h"
#include "opensslerror.h"

namespace {

// Formats a code into a zeroed 120-byte buffer with ERR_error_string_n, giving the text getError
// is expected to produce for that code.
std::string ErrorText(unsigned long code) {
    char text[120] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

TEST(openssl_error, IsARuntimeErrorWithItsText) {
    try {
        throw openssl_error("failed to create RSA");
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "failed to create RSA");
    }
}

// On an empty queue getError still returns an error, and its text carries the code 00000000.
TEST(openssl_error, EmptyQueueGivesCodeZero) {
    ERR_clear_error();
    const std::string text = openssl_error::getError().what();
    EXPECT_EQ(text.rfind("error:00000000:", 0), 0u) << text;
}

// getError takes entries oldest first and removes each one, so two calls consume both entries and
// leave the queue empty.
TEST(openssl_error, ReportsTheEarliestEntryAndRemovesIt) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    const unsigned long first = ERR_peek_error();
    ERR_raise(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
    const unsigned long second = ERR_peek_last_error();
    ASSERT_NE(first, second);
    EXPECT_EQ(openssl_error::getError().what(), ErrorText(first));
    EXPECT_EQ(openssl_error::getError().what(), ErrorText(second));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(RandomUtil, NextBytes) {
    EXPECT_TRUE(RandomUtil::NextBytes(0).empty());
    const Buffer first = RandomUtil::NextBytes(16);
    EXPECT_EQ(first.size(), 16u);
    EXPECT_NE(first, RandomUtil::NextBytes(16));
    EXPECT_THROW(RandomUtil::NextBytes(-1), std::invalid_argument);
}

}  // namespace
