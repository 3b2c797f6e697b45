/*
 * Exercises PcscCard and PcscJavaCard against the scripted winscard fake. Each test scripts
 * FakeAccess() responses or results, then drives Transmit, Reconnect, Disconnect or SelectApplet.
 * It then checks what the fake recorded and what LogCapture collected. The fixture resets the fake
 * before every test so scripted state never carries over, and tests that loop over cases reset it
 * again for each one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "FakeWinscard.h"
#include "HcJavaApplet.h"
#include "HcJavaAppletFactory.h"
#include "LogCapture.h"
#include "PcscJavaCard.h"
#include "SmartCardException.h"

namespace {

class CardTest : public ::testing::Test {
protected:
    // ResetFake clears the scripted results and the recorded calls; without it a previous test's
    // queued responses or sent commands would still be there.
    void SetUp() override {
        ResetFake();
    }
};

// Builds the command SelectApplet is expected to send for the health card: header bytes 00 A4 04
// 00, a length byte of 0x0F for the 15-byte identifier, then the identifier itself.
Buffer SelectHealthCard() {
    Buffer command{0x00, 0xA4, 0x04, 0x00, 0x0F};
    const Buffer &aid = HcJavaAppletFactory::AID();
    command.insert(command.end(), aid.begin(), aid.end());
    return command;
}

}  // namespace

TEST_F(CardTest, LogsBothDirectionsAsHexDumps) {
    FakeAccess()->responses = {{0x31, 0x32, 0x90, 0x00}};
    PcscCard card(42, SCARD_PROTOCOL_T1);
    LogCapture log;
    // Each logged dump is the direction, 'len:' and the byte count, then every byte as two hex
    // digits followed by a dash, so the trailing dash is expected.
    EXPECT_EQ(card.Transmit({0x00, 0x84, 0x00, 0x00, 0x08}), (Buffer{0x31, 0x32, 0x90, 0x00}));
    const std::vector<std::string> expected{"SCardTransmit Send,len:5:00-84-00-00-08-",
                                            "SCardTransmit Recv,len:4:31-32-90-00-"};
    EXPECT_EQ(log.Messages(), expected);
}

TEST_F(CardTest, SendsTheControlBlockOfTheNegotiatedProtocol) {
    // Each protocol gets a fresh fake, since sentPci.at(0) reads only the first recorded transmit.
    for (const DWORD protocol : {DWORD(SCARD_PROTOCOL_T0), DWORD(SCARD_PROTOCOL_T1)}) {
        ResetFake();
        PcscCard card(42, protocol);
        card.Transmit({0x00, 0x84, 0x00, 0x00, 0x08});
        EXPECT_EQ(FakeAccess()->sentPci.at(0), protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1);
    }
    // A reset may negotiate another protocol.
    ResetFake();
    PcscCard card(42, SCARD_PROTOCOL_T1);
    FakeAccess()->protocol = SCARD_PROTOCOL_T0;
    // Reconnect takes the protocol the fake now reports, so the next transmit must use the T0
    // control block even though the card was built with T1.
    card.Reconnect();
    card.Transmit({0x00, 0x84, 0x00, 0x00, 0x08});
    EXPECT_EQ(FakeAccess()->sentPci.at(0), SCARD_PCI_T0);
    EXPECT_EQ(card.GetProtocol(), DWORD(SCARD_PROTOCOL_T0));
}

TEST_F(CardTest, AFailedTransmitThrowsThePcscResultWithoutAReceiveDump) {
    FakeAccess()->transmitResult = SCARD_W_REMOVED_CARD;
    PcscCard card(42, SCARD_PROTOCOL_T1);
    LogCapture log;
    try {
        card.Transmit({0x00, 0x84, 0x00, 0x00, 0x08});
        ADD_FAILURE() << "no exception";
    } catch (const PcscException &e) {
        EXPECT_EQ(e.GetCode(), PcscException::ToCode(SCARD_W_REMOVED_CARD));
        EXPECT_LT(e.GetCode(), 0);
    }
    EXPECT_TRUE(log.Contains("SCardTransmit:" + std::to_string(PcscException::ToCode(SCARD_W_REMOVED_CARD))));
    for (const auto &m : log.Messages()) {
        EXPECT_EQ(m.find("SCardTransmit Recv"), std::string::npos);
    }
}

TEST_F(CardTest, AResponseOfTheWholeBufferIsReturnedWhole) {
    Buffer big(1024, 0x41);
    // The first reply exactly fills a 1024-byte receive buffer and comes back whole; the second,
    // one byte larger, makes the next Transmit throw.
    FakeAccess()->responses = {big, Buffer(1025, 0x41)};
    PcscCard card(42, SCARD_PROTOCOL_T1);
    LogCapture log;
    EXPECT_EQ(card.Transmit({0x00}), big);
    // rfind at position 0 acts as a starts-with check on the last message.
    EXPECT_EQ(log.Messages().back().rfind("SCardTransmit Recv,len:1024:41-41-", 0), 0u);
    EXPECT_THROW(card.Transmit({0x00}), PcscException);
}

TEST_F(CardTest, DisconnectPassesTheDispositionAndTheDestructorNeverDisconnects) {
    {
        PcscCard card(42, SCARD_PROTOCOL_T1);
        card.Disconnect(SCARD_UNPOWER_CARD);
        // Card 43 is released through its shared pointer without Disconnect, so only card 42's
        // explicit call may reach the fake and disconnects holds exactly one SCARD_UNPOWER_CARD.
        auto dropped = std::make_shared<PcscCard>(43, SCARD_PROTOCOL_T1);
    }
    EXPECT_EQ(FakeAccess()->disconnects, std::vector<DWORD>{SCARD_UNPOWER_CARD});
}

TEST_F(CardTest, SelectSendsTheIdentifierAndBuildsTheHealthCardApplet) {
    auto card = std::make_shared<PcscJavaCard>(42, SCARD_PROTOCOL_T1);
    const auto applet = card->SelectApplet(HcJavaAppletFactory::AID());
    EXPECT_EQ(FakeAccess()->sent, std::vector<Buffer>{SelectHealthCard()});
    ASSERT_NE(std::dynamic_pointer_cast<HcJavaApplet>(applet), nullptr);
    EXPECT_EQ(applet->GetCard(), card);
}

TEST_F(CardTest, ARefusedSelectRaisesTheStatusWordAndKeepsTheCardConnected) {
    // The reply is only a status word; the exception code packs SW1 into the high byte and SW2
    // into the low byte, so 0x6A and 0x82 give 0x6A82.
    FakeAccess()->responses = {{0x6A, 0x82}};
    auto card = std::make_shared<PcscJavaCard>(42, SCARD_PROTOCOL_T1);
    try {
        card->SelectApplet(HcJavaAppletFactory::AID());
        ADD_FAILURE() << "no exception";
    } catch (const SmartCardException &e) {
        EXPECT_EQ(e.GetCode(), 0x6A82);
    }
    EXPECT_TRUE(FakeAccess()->disconnects.empty());
}

TEST_F(CardTest, IdentifiersMustFitOneLengthByte) {
    auto card = std::make_shared<PcscJavaCard>(42, SCARD_PROTOCOL_T1);
    // 256 bytes cannot fit the one length byte, so SelectApplet throws before sending anything;
    // 255 bytes give length byte 0xFF and a command of 5 header bytes plus 255.
    EXPECT_THROW(card->SelectApplet(Buffer(256, 1)), std::invalid_argument);
    EXPECT_TRUE(FakeAccess()->sent.empty());
    card->SelectApplet(Buffer(255, 1));
    EXPECT_EQ(FakeAccess()->sent.at(0).at(4), 0xFF);
    EXPECT_EQ(FakeAccess()->sent.at(0).size(), 5u + 255u);
}
