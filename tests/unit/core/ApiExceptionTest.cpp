/*
 * Checks that ApiException's what() text is the status code in decimal, negatives and zero
 * included, and that a wrapped cause neither changes that text nor stops it being caught as
 * std::runtime_error.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ApiException.h"

TEST(ApiException, TextIsTheDecimalCode) {
    struct Case {
        int code;
        const char *text;
    };
    for (const Case c : {Case{7004, "7004"}, Case{-1, "-1"}, Case{0, "0"}, Case{4061, "4061"}}) {
        const ApiException e(c.code);
        EXPECT_STREQ(c.text, e.what());
        EXPECT_EQ(c.code, e.GetStatusCode());
    }
}

TEST(ApiException, CauseDoesNotChangeTheText) {
    try {
        throw ApiException(8010, std::runtime_error("card said no"));
    } catch (const std::exception &e) {
        EXPECT_STREQ("8010", e.what());
    }
    try {
        throw ApiException(9012);
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ("9012", e.what());
    }
}
