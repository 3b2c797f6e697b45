/*
 * Tests the two process-wide registries: PcscCardManager, which picks a card factory by ATR, and
 * JavaAppletManager, which picks an applet factory by the selected identifier. GetInstance must
 * hand every thread the same object, and every ATR tried leads to a PcscJavaCard. ATR patterns
 * compare masked bytes, and applet identifiers match as a leading part of a factory's identifier.
 * Applets refer to their card without keeping it alive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "FakeWinscard.h"
#include "HcJavaApplet.h"
#include "HcJavaAppletFactory.h"
#include "JavaApplet.h"
#include "JavaAppletFactory.h"
#include "JavaAppletManager.h"
#include "PcscCardFactory.h"
#include "PcscCardManager.h"
#include "PcscException.h"
#include "PcscJavaCard.h"

namespace {

// A factory with a pattern of its own, to show how the masked comparison works.
class PatternFactory : public PcscCardFactory {
public:
    // Writes the factory's protected pattern and mask fields directly so the test can set an ATR
    // pattern of its choice.
    PatternFactory(Buffer pattern, Buffer mask) {
        atrPattern_ = std::move(pattern);
        atrMask_ = std::move(mask);
    }
};

template <typename Registry>
void ExpectOneInstanceFromManyThreads() {
    // Sixteen threads race to call GetInstance; every slot must end up holding the same non-null
    // object.
    std::vector<std::shared_ptr<Registry>> seen(16);
    std::vector<std::thread> threads;
    for (auto &slot : seen) {
        threads.emplace_back([&slot] { slot = Registry::GetInstance(); });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (const auto &registry : seen) {
        EXPECT_NE(registry, nullptr);
        EXPECT_EQ(registry, seen.front());
    }
}

}  // namespace

TEST(Registries, AreCreatedOnceFromManyThreads) {
    ExpectOneInstanceFromManyThreads<PcscCardManager>();
    ExpectOneInstanceFromManyThreads<JavaAppletManager>();
}

TEST(CardTypeRegistry, EveryAtrMakesAJavaCardOfTheNegotiatedProtocol) {
    for (const Buffer &atr : {Buffer{0x3B, 0x80, 0x80, 0x01, 0x01}, Buffer{0x3F, 0x00}, Buffer{}}) {
        ResetFake();
        FakeAccess()->atr = atr;
        // CreateCard reads the ATR through the fake's status call; whatever the ATR is, even
        // empty, the result is a PcscJavaCard that keeps the given handle and protocol.
        const auto card = PcscCardManager::GetInstance()->CreateCard(nullptr, 42, SCARD_PROTOCOL_T0);
        EXPECT_NE(std::dynamic_pointer_cast<PcscJavaCard>(card), nullptr);
        EXPECT_EQ(card->GetProtocol(), DWORD(SCARD_PROTOCOL_T0));
        EXPECT_EQ(card->GetHandle(), 42);
    }
}

TEST(CardTypeRegistry, AFailedStatusThrowsAndLeavesTheCardConnected) {
    ResetFake();
    FakeAccess()->statusResult = SCARD_E_INVALID_HANDLE;
    try {
        PcscCardManager::GetInstance()->CreateCard(nullptr, 42, SCARD_PROTOCOL_T1);
        ADD_FAILURE() << "no exception";
    } catch (const PcscException &e) {
        EXPECT_EQ(e.GetCode(), PcscException::ToCode(SCARD_E_INVALID_HANDLE));
    }
    // A failing status call throws its PC/SC code and does not disconnect the handle it was given.
    EXPECT_TRUE(FakeAccess()->disconnects.empty());
}

TEST(CardTypeRegistry, PatternsCompareMaskedBytesOverTheShortestLength) {
    PatternFactory factory({0x3B}, {0xFF});
    // Bytes are ANDed with the mask and compared only over the shorter length: 0x3B matches the
    // first byte of a longer ATR, 0x3F fails, and an empty ATR compares no bytes and so matches.
    EXPECT_TRUE(factory.IsCardType(0, {0x3B, 0x80, 0x01}));
    EXPECT_FALSE(factory.IsCardType(0, {0x3F, 0x80}));
    EXPECT_TRUE(factory.IsCardType(0, {}));
    PcscCardFactory all;
    // The default factory accepts a 33-byte ATR.
    EXPECT_TRUE(all.IsCardType(0, Buffer(33, 0xFF)));
}

TEST(AppletRegistry, MatchesTheSelectedIdentifierAsALeadingPart) {
    const Buffer &hc = HcJavaAppletFactory::AID();
    Buffer longer = hc;
    longer.push_back(0x01);
    const struct {
        const char *name;
        Buffer aid;
        bool health;
    } cases[] = {
        {"whole identifier", hc, true},
        {"first 7 bytes", Buffer(hc.begin(), hc.begin() + 7), true},
        {"empty", {}, true},
        {"one byte longer", longer, false},
        {"another application", {0x01, 0x02, 0x03, 0x04, 0x05}, false},
    };
    auto card = std::make_shared<PcscJavaCard>(42, SCARD_PROTOCOL_T1);
    // An identifier that is a leading part of the health card identifier, down to empty, yields an
    // HcJavaApplet; anything else still yields a non-null applet of another type, bound to the
    // same card.
    for (const auto &c : cases) {
        const auto applet = JavaAppletManager::GetInstance()->CreateJavaApplet(c.aid, card);
        ASSERT_NE(applet, nullptr) << c.name;
        EXPECT_EQ(std::dynamic_pointer_cast<HcJavaApplet>(applet) != nullptr, c.health) << c.name;
        EXPECT_EQ(applet->GetCard(), card) << c.name;
    }
}

TEST(AppletRegistry, IdentifiersOfTheFactories) {
    const Buffer expected{0xF0, 0x7A, 0x3C, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11};
    HcJavaAppletFactory hc;
    JavaAppletFactory plain;
    EXPECT_EQ(HcJavaAppletFactory::AID(), expected);
    EXPECT_EQ(hc.GetAID(), expected);
    // The base factory has an empty identifier.
    EXPECT_TRUE(plain.GetAID().empty());
}

TEST(AppletRegistry, TheAppletDoesNotKeepItsCardAlive) {
    auto card = std::make_shared<PcscJavaCard>(42, SCARD_PROTOCOL_T1);
    std::weak_ptr<PcscJavaCard> watch = card;
    const auto applet = JavaAppletManager::GetInstance()->CreateJavaApplet(HcJavaAppletFactory::AID(), card);
    card.reset();
    EXPECT_TRUE(watch.expired());
    // The applet's reference does not own the card: once the test drops the card it is destroyed,
    // and GetCard returns null.
    EXPECT_EQ(applet->GetCard(), nullptr);
}
