/*
 * Checks how the status word at the end of a card response is judged and how refused responses
 * become exceptions. One table of responses drives both the acceptance test and the exception
 * test; the last two tests check the exception hierarchy and the signed PC/SC result codes.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <winscard.h>

#include "LogCapture.h"
#include "SmartCardException.h"
#include "SmartCardSW.h"

namespace {

struct Case {
    const char *name;
    Buffer response;
    bool accepted;
    int code;               // of SmartCardException::Throw, when refused
    const char *hexRecord;  // the code as Throw logs it
};

// Only a response ending in 90 00 is accepted. The code is the big-endian value of the last two
// bytes, or of all the bytes when there are fewer: 6A 82 gives 0x6A*256+0x82 = 27266, a lone 90
// gives 0x90, and an empty response gives 0, logged as "0".
const std::vector<Case> kCases = {
    {"success alone", {0x90, 0x00}, true, 0, ""},
    {"data then success", {0x31, 0x32, 0x90, 0x00}, true, 0, ""},
    {"only the last two bytes count", {0x90, 0x00, 0x6A, 0x82}, false, 0x6A82, "6a82"},
    {"file not found", {0x6A, 0x82}, false, 27266, "6a82"},
    {"more data is a failure", {0x61, 0x10}, false, 0x6110, "6110"},
    {"a warning is a failure", {0x63, 0xC2}, false, 0x63C2, "63c2"},
    {"one byte", {0x90}, false, 0x90, "90"},
    {"empty", {}, false, 0, "0"},
};

}  // namespace

TEST(SmartCardSW, JudgesTheLastTwoBytes) {
    for (const auto &c : kCases) {
        LogCapture log;
        EXPECT_EQ(SmartCardSW::CheckErrorCode(c.response), c.accepted) << c.name;
        const auto messages = log.Messages();
        // Responses shorter than two bytes are refused without any log line; longer ones log the
        // verdict as the text "true" or "false".
        if (c.response.size() < 2) {
            EXPECT_TRUE(messages.empty()) << c.name;
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{c.accepted ? "true" : "false"}) << c.name;
        }
    }
    EXPECT_EQ(SmartCardSW::Success(), (Buffer{0x90, 0x00}));
}

TEST(SmartCardException, CarriesTheStatusWord) {
    for (const auto &c : kCases) {
        if (c.accepted) {
            continue;
        }
        LogCapture log;
        try {
            SmartCardException::Throw(c.response);
            ADD_FAILURE() << c.name << ": returned";
        } catch (const SmartCardException &e) {
            EXPECT_EQ(e.GetCode(), c.code) << c.name;
            EXPECT_STREQ(e.what(), "") << c.name;
        }
        // Throw logs two records: the decimal code from GetIntValue, then the same code in
        // lower-case hex without leading zeros.
        const std::vector<std::string> expected{"GetIntValue:" + std::to_string(c.code), c.hexRecord};
        EXPECT_EQ(log.Messages(), expected) << c.name;
    }
}

TEST(SmartCardException, IsCaughtAsPcscAndStandardError) {
    EXPECT_THROW(SmartCardException::Throw({0x6A, 0x82}), PcscException);
    EXPECT_THROW(SmartCardException::Throw({0x6A, 0x82}), std::exception);
    const PcscException plain(-1, "not found reader.");
    EXPECT_EQ(plain.GetCode(), -1);
    EXPECT_STREQ(plain.what(), "not found reader.");
}

// Check throws only on a nonzero result, logs its prefix followed by the code, and leaves what()
// empty.
TEST(PcscException, CodesAreTheSigned32BitResult) {
    // SCARD_E_NO_SMARTCARD is 0x8010000C; read as a signed 32-bit value it is -2146435060.
    EXPECT_EQ(PcscException::ToCode(SCARD_E_NO_SMARTCARD), -2146435060);
    EXPECT_EQ(PcscException::ToCode(SCARD_S_SUCCESS), 0);
    LogCapture log;
    try {
        PcscException::Check(SCARD_E_NO_SMARTCARD, "Connect fail:");
        ADD_FAILURE() << "no exception";
    } catch (const PcscException &e) {
        EXPECT_EQ(e.GetCode(), -2146435060);
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_TRUE(log.Contains("Connect fail:-2146435060"));
    EXPECT_NO_THROW(PcscException::Check(SCARD_S_SUCCESS, "Connect fail:"));
}
