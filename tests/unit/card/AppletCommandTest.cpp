/*
 * Checks the exact APDUs HcJavaApplet sends and how it treats the answers, against the scripted
 * winscard state. Each test starts from ResetFake and a PcscJavaCard on handle 42 with T=1;
 * answers are queued with Respond and commands read back with Sent. The tests cover command
 * encoding, status-word stripping, refusal codes, size checks before sending, a dropped card, PIN
 * masking in the log and the pause after DisablePin.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeWinscard.h"
#include "HcJavaApplet.h"
#include "LogCapture.h"
#include "PcscJavaCard.h"
#include "SmartCardException.h"

namespace {

using Command = std::function<void(HcJavaApplet &)>;

// Joins header bytes, a data field and trailing bytes into one expected command: Bytes({0x00,
// 0x84}, {}, {0x08}) gives 00 84 08.
Buffer Bytes(std::initializer_list<uint8_t> head, const Buffer &data = {}, std::initializer_list<uint8_t> tail = {}) {
    Buffer out(head);
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Bytes count up from A0 so misplaced data shows; the cast wraps to 00 past 96 bytes.
Buffer Pattern(size_t size) {
    Buffer data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return data;
}

class AppletTest : public ::testing::Test {
protected:
    // Also called inside loops so each case starts from a clean fake and a fresh applet.
    void SetUp() override {
        ResetFake();
        card_ = std::make_shared<PcscJavaCard>(42, SCARD_PROTOCOL_T1);
        applet_ = std::make_shared<HcJavaApplet>(card_);
    }

    std::vector<Buffer> Sent() {
        return FakeAccess()->sent;
    }

    void Respond(const Buffer &response) {
        FakeAccess()->responses.push_back(response);
    }

    std::shared_ptr<PcscJavaCard> card_;
    std::shared_ptr<HcJavaApplet> applet_;
};

}  // namespace

TEST_F(AppletTest, EveryCommandSendsItsExactBytes) {
    const Buffer eight = Pattern(8);
    struct Case {
        const char *name;
        Command command;
        Buffer expected;
    };
    // In the cut case P1 and P2 take the low bytes of the first and third arguments (11, 05), and
    // the last two bytes those of the fourth and second (03, 20).
    const std::vector<Case> cases = {
        {"personal-data record", [](HcJavaApplet &a) { a.ReadRecord(0x11, 0, 0, 0); },
         {0x00, 0xCA, 0x11, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {"card-data record", [](HcJavaApplet &a) { a.ReadRecord(0x24, 0, 0, 0); },
         {0x00, 0xCA, 0x24, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {"arguments cut to 8 bits", [](HcJavaApplet &a) { a.ReadRecord(0x111, 0x120, 0x205, 0x303); },
         {0x00, 0xCA, 0x11, 0x05, 0x02, 0x00, 0x03, 0x20}},
        {"element 0", [](HcJavaApplet &a) { a.ReadElement(0, 0, 0, 0); },
         {0x00, 0xCA, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {"element ignores its third argument", [](HcJavaApplet &a) { a.ReadElement(5, 0x20, 9, 3); },
         {0x00, 0xCA, 0x00, 0x05, 0x02, 0x00, 0x03, 0x20}},
        {"write record", [](HcJavaApplet &a) { a.WriteRecord(1, {0xA, 0xB, 0xC}, 2, 3); },
         {0x00, 0xDA, 0x01, 0x02, 0x05, 0x00, 0x03, 0x0A, 0x0B, 0x0C}},
        {"write record, largest Lc", [](HcJavaApplet &a) { a.WriteRecord(1, Buffer(253, 0x55), 2, 3); },
         Bytes({0x00, 0xDA, 0x01, 0x02, 0xFF, 0x00, 0x03}, Buffer(253, 0x55))},
        {"encrypted record", [eight](HcJavaApplet &a) { a.ReadEncRecord(1, eight, 0x10, 2); },
         Bytes({0x04, 0xCA, 0x01, 0x02, 0x08}, eight, {0x10})},
        {"encrypted element", [eight](HcJavaApplet &a) { a.ReadEncElement(5, eight, 0x10, 9); },
         Bytes({0x04, 0xCA, 0x00, 0x05, 0x08}, eight, {0x10})},
        {"write encrypted record", [eight](HcJavaApplet &a) { a.WriteEncRecord(1, eight, 2); },
         Bytes({0x04, 0xDA, 0x01, 0x02, 0x08}, eight, {0x00})},
        {"write encrypted element", [](HcJavaApplet &a) { a.WriteEncElement(5, {1, 2, 3}, 9); },
         {0x04, 0xDA, 0x00, 0x05, 0x03, 0x01, 0x02, 0x03, 0x00}},
        {"get challenge", [](HcJavaApplet &a) { a.GetChallage(); }, {0x00, 0x84, 0x00, 0x00, 0x08}},
        {"authenticate by SAM", [](HcJavaApplet &a) { a.AuthBySam(Pattern(32)); },
         Bytes({0x00, 0x82, 0x11, 0x12, 0x20}, Pattern(32), {0x10})},
        {"authenticate by DC", [](HcJavaApplet &a) { a.AuthByDC(Pattern(32)); },
         Bytes({0x00, 0x82, 0x11, 0x11, 0x20}, Pattern(32), {0x10})},
        {"HPC step 1", [](HcJavaApplet &a) { a.AuthStep1ByHPC(Pattern(20)); },
         Bytes({0x00, 0x88, 0x11, 0x14, 0x14}, Pattern(20), {0x20})},
        {"HPC step 2", [](HcJavaApplet &a) { a.AuthStep2ByHPC(Pattern(16)); },
         Bytes({0x00, 0x82, 0x11, 0x14, 0x10}, Pattern(16))},
        {"verify PIN", [](HcJavaApplet &a) { a.VerifyPin("1234"); },
         {0x00, 0x20, 0x00, 0x00, 0x08, 0x31, 0x32, 0x33, 0x34, 0x00, 0x00, 0x00, 0x00}},
        {"verify empty PIN", [](HcJavaApplet &a) { a.VerifyPin(""); },
         Bytes({0x00, 0x20, 0x00, 0x00, 0x08}, Buffer(8, 0))},
        {"verify 8-character PIN", [](HcJavaApplet &a) { a.VerifyPin("12345678"); },
         {0x00, 0x20, 0x00, 0x00, 0x08, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}},
        {"modify PIN", [](HcJavaApplet &a) { a.ModifyPin("1234"); },
         Bytes({0x80, 0x24, 0x10, 0x00, 0x10}, Buffer(8, 0), {0x31, 0x32, 0x33, 0x34, 0x00, 0x00, 0x00, 0x00})},
    };
    // SetUp per case clears what was sent, so each case must send exactly one command.
    for (const auto &c : cases) {
        SetUp();
        c.command(*applet_);
        EXPECT_EQ(Sent(), std::vector<Buffer>{c.expected}) << c.name;
    }
    // cases[12] is SAM authentication: 5 header bytes, 32 data bytes and 0x10, 38 in all.
    EXPECT_EQ(cases[12].expected.size(), 38u);
}

TEST_F(AppletTest, ReturnsTheDataWithoutTheStatusWord) {
    // A 5-byte answer yields 3 data bytes; a bare 90 00 yields an empty buffer.
    Respond({0x01, 0x02, 0x03, 0x90, 0x00});
    EXPECT_EQ(applet_->ReadRecord(0x11, 0, 0, 0), (Buffer{0x01, 0x02, 0x03}));
    Respond({0x90, 0x00});
    EXPECT_EQ(applet_->GetChallage(), Buffer{});
    // No check against Le: the caller gets what the card sent.
    Respond(Bytes({}, Pattern(20), {0x90, 0x00}));
    EXPECT_EQ(applet_->AuthBySam(Pattern(32)), Pattern(20));
}

TEST_F(AppletTest, RefusedStatusWordsRaiseWithTheirCode) {
    const struct {
        Buffer response;
        int code;
    } cases[] = {{{0x6D, 0x00}, 0x6D00}, {{0x01, 0x02, 0x69, 0x82}, 0x6982}, {{0x90}, 0x90}, {{}, 0}};
    for (const auto &c : cases) {
        Respond(c.response);
        try {
            applet_->GetChallage();
            ADD_FAILURE() << "accepted a refusal";
        } catch (const SmartCardException &e) {
            EXPECT_EQ(e.GetCode(), c.code);
        }
    }
    // A refusal leaves the card connected.
    EXPECT_TRUE(FakeAccess()->disconnects.empty());
}

TEST_F(AppletTest, DataThatDoNotFitAreRefusedBeforeAnythingIsSent) {
    // Sizes one off what each command takes (32, 20, 16, 8) or past its largest: 254 for a plain
    // write, whose largest is 253 as above, 256 for encrypted writes, 9 characters for PINs.
    const std::vector<std::pair<const char *, Command>> cases = {
        {"SAM 31", [](HcJavaApplet &a) { a.AuthBySam(Pattern(31)); }},
        {"SAM 33", [](HcJavaApplet &a) { a.AuthBySam(Pattern(33)); }},
        {"SAM empty", [](HcJavaApplet &a) { a.AuthBySam({}); }},
        {"DC 31", [](HcJavaApplet &a) { a.AuthByDC(Pattern(31)); }},
        {"HPC step 1 19", [](HcJavaApplet &a) { a.AuthStep1ByHPC(Pattern(19)); }},
        {"HPC step 2 17", [](HcJavaApplet &a) { a.AuthStep2ByHPC(Pattern(17)); }},
        {"encrypted record 7", [](HcJavaApplet &a) { a.ReadEncRecord(1, Pattern(7), 0, 0); }},
        {"encrypted element 9", [](HcJavaApplet &a) { a.ReadEncElement(1, Pattern(9), 0, 0); }},
        {"write record 254", [](HcJavaApplet &a) { a.WriteRecord(1, Buffer(254), 0, 0); }},
        {"write encrypted record 256", [](HcJavaApplet &a) { a.WriteEncRecord(1, Buffer(256), 0); }},
        {"write encrypted element 256", [](HcJavaApplet &a) { a.WriteEncElement(1, Buffer(256), 0); }},
        {"PIN of 9", [](HcJavaApplet &a) { a.VerifyPin("123456789"); }},
        {"new PIN of 9", [](HcJavaApplet &a) { a.ModifyPin("123456789"); }},
    };
    for (const auto &c : cases) {
        EXPECT_THROW(c.second(*applet_), std::invalid_argument) << c.first;
    }
    // Checked once after all thirteen cases, so none may send anything.
    EXPECT_TRUE(Sent().empty());
}

TEST_F(AppletTest, ACommandWithoutItsCardThrowsAndSendsNothing) {
    // Dropping the test's pointer leaves the applet without a card: GetCard gives null and a
    // command throws before sending.
    card_.reset();
    EXPECT_EQ(applet_->GetCard(), nullptr);
    EXPECT_THROW(applet_->GetChallage(), PcscException);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(AppletTest, PinsNeverReachTheLog) {
    LogCapture log;
    applet_->VerifyPin("1234");
    applet_->ModifyPin("9876");
    const auto messages = log.Messages();
    // Every PIN byte is logged as ** while header and length stay: 13 bytes for verify, 21 for
    // modify.
    EXPECT_TRUE(log.Contains("SCardTransmit Send,len:13:00-20-00-00-08-**-**-**-**-**-**-**-**-"));
    EXPECT_TRUE(log.Contains(
        "SCardTransmit Send,len:21:80-24-10-00-10-**-**-**-**-**-**-**-**-**-**-**-**-**-**-**-**-"));
    for (const auto &m : messages) {
        // 31-32 begins "1234" and 39-38 begins "9876" in the dumped hex.
        EXPECT_EQ(m.find("31-32"), std::string::npos) << m;
        EXPECT_EQ(m.find("39-38"), std::string::npos) << m;
    }
}

TEST_F(AppletTest, DisablePinPausesOnlyAfterSuccess) {
    using Clock = std::chrono::steady_clock;
    // The queued 69 82 must throw within a second; the next call gets the default 90 00 and must
    // then take at least three seconds.
    Respond({0x69, 0x82});
    auto start = Clock::now();
    EXPECT_THROW(applet_->DisablePin(), SmartCardException);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    start = Clock::now();
    applet_->DisablePin();
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(3));
    // DisablePin ends with a modify-PIN command carrying 16 zero bytes.
    EXPECT_EQ(Sent().back(), Bytes({0x80, 0x24, 0x10, 0x00, 0x10}, Buffer(16, 0)));
}
