// Card access against a real pcscd with virtual cards. tests/e2e/test_card_pcsc.py starts the
// daemon, scripts the cards of each case, runs the case alone and checks what the cards saw.
// The reader names come from TAVOLU_TEST_READER0 and TAVOLU_TEST_READER1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <winscard.h>

#include "HcJavaApplet.h"
#include "HcJavaAppletFactory.h"
#include "LogCapture.h"
#include "PcscJavaCard.h"
#include "PcscManager.h"
#include "PcscReader.h"
#include "SmartCardException.h"

namespace {

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string Reader(int slot) {
    return Env(slot == 0 ? "TAVOLU_TEST_READER0" : "TAVOLU_TEST_READER1");
}

// The same data as the test's card script.
Buffer Range(uint8_t first, size_t count) {
    Buffer data(count);
    for (size_t i = 0; i < count; ++i) {
        data[i] = static_cast<uint8_t>(first + i);
    }
    return data;
}

Buffer WithSuccess(Buffer data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

std::shared_ptr<PcscJavaCard> ConnectJavaCard(const PcscManagerPtr &manager, int slot) {
    return std::dynamic_pointer_cast<PcscJavaCard>(manager->GetReader(Reader(slot))->Connect());
}

std::shared_ptr<HcJavaApplet> SelectHealthCard(const std::shared_ptr<PcscJavaCard> &card) {
    return std::dynamic_pointer_cast<HcJavaApplet>(card->SelectApplet(HcJavaAppletFactory::AID()));
}

// vpcd answers a command sent to a card whose connection has just closed with an empty
// response and success, unless the daemon's presence poll has seen the card go first. A real
// reader reports the pull; so the test lets the daemon see it before the next command.
bool WaitUntilEmpty(int slot) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    const std::string name = Reader(slot);
    bool empty = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!empty && std::chrono::steady_clock::now() < deadline) {
        SCARD_READERSTATE state{};
        state.szReader = name.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        if (SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS) {
            empty = (state.dwEventState & SCARD_STATE_EMPTY) != 0;
        }
        if (!empty) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SCardReleaseContext(context);
    return empty;
}

void Mark(const char *marker) {
    std::printf("%s\n", marker);
    std::fflush(stdout);
}

}  // namespace

TEST(Live, ReadersAreListedCachedAndChecked) {
    const auto manager = PcscManager::GetInstance();
    ASSERT_TRUE(manager->EstablishContext());
    EXPECT_EQ(manager->GetReaders(), (std::vector<std::string>{Reader(0), Reader(1)}));
    const auto reader = manager->GetReader(Reader(0));
    EXPECT_EQ(manager->GetReader(Reader(0)), reader);
    try {
        manager->GetReader("No Such Reader 00 00");
        ADD_FAILURE() << "unknown reader accepted";
    } catch (const PcscException &e) {
        EXPECT_EQ(e.GetCode(), -1);
        EXPECT_STREQ(e.what(), "not found reader.");
    }
    LogCapture log;
    try {
        reader->Connect();
        ADD_FAILURE() << "connected to an empty slot";
    } catch (const PcscException &e) {
        EXPECT_EQ(e.GetCode(), -2146435060);
    }
    EXPECT_TRUE(log.Contains("Connect fail:-2146435060"));
}

// Slot 0 holds a health card; TAVOLU_TEST_PROTOCOL names the protocol its ATR leads to.
TEST(Live, TheHealthCardAnswersTheCommandsOfTheCardOperations) {
    const auto manager = PcscManager::GetInstance();
    const auto card = ConnectJavaCard(manager, 0);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->GetProtocol(), Env("TAVOLU_TEST_PROTOCOL") == "T0" ? DWORD(SCARD_PROTOCOL_T0)
                                                                       : DWORD(SCARD_PROTOCOL_T1));
    const auto applet = SelectHealthCard(card);
    ASSERT_NE(applet, nullptr);
    EXPECT_EQ(applet->ReadRecord(0x11, 0, 0, 0), Range(0x01, 59));
    EXPECT_EQ(applet->ReadRecord(0x24, 0, 0, 0), Range(0x64, 10));
    EXPECT_EQ(applet->ReadElement(0, 0, 0, 0), Range(0xE0, 4));
    EXPECT_EQ(applet->GetChallage(), Range(0xC0, 8));
    EXPECT_EQ(applet->AuthBySam(Range(0x20, 32)), Range(0x50, 16));
    card->Disconnect(SCARD_UNPOWER_CARD);
    // Connected again at once, well within the daemon's own idle power-off delay: the card is
    // powered up anew only because the disconnect unpowered it.
    const auto again = ConnectJavaCard(manager, 0);
    SelectHealthCard(again);
    again->Disconnect(SCARD_LEAVE_CARD);
}

TEST(Live, ARefusedSelectLeavesTheCardConnected) {
    const auto manager = PcscManager::GetInstance();
    const auto card = ConnectJavaCard(manager, 0);
    try {
        card->SelectApplet(HcJavaAppletFactory::AID());
        ADD_FAILURE() << "selection accepted";
    } catch (const SmartCardException &e) {
        EXPECT_EQ(e.GetCode(), 0x6A82);
    }
    EXPECT_EQ(card->Transmit({0x00, 0x84, 0x00, 0x00, 0x08}), WithSuccess(Range(0xC0, 8)));
}

TEST(Live, ACardPulledMidSessionGivesThePcscError) {
    const auto manager = PcscManager::GetInstance();
    const auto card = ConnectJavaCard(manager, 0);
    const auto applet = SelectHealthCard(card);
    EXPECT_EQ(applet->GetChallage(), Range(0xC0, 8));  // the card leaves after this answer
    ASSERT_TRUE(WaitUntilEmpty(0)) << "the daemon never saw the card go";
    LogCapture log;
    try {
        applet->ReadRecord(0x11, 0, 0, 0);
        ADD_FAILURE() << "a pulled card answered";
    } catch (const SmartCardException &e) {
        ADD_FAILURE() << "status word " << e.GetCode() << " from a pulled card";
    } catch (const PcscException &e) {
        EXPECT_LT(e.GetCode(), 0);
        EXPECT_TRUE(log.Contains("SCardTransmit:" + std::to_string(e.GetCode())));
    }
}

TEST(Live, ACardLivesAsLongAsTheManagerThatConnectedIt) {
    auto manager = PcscManager::GetInstance();
    const auto card = ConnectJavaCard(manager, 0);
    const auto applet = SelectHealthCard(card);
    // A later search replaces the stored manager; the holder of the first keeps its card.
    const auto later = PcscManager::GetInstance();
    EXPECT_EQ(applet->GetChallage(), Range(0xC0, 8));
    manager.reset();
    try {
        applet->GetChallage();
        ADD_FAILURE() << "the card outlived its context";
    } catch (const SmartCardException &) {
        ADD_FAILURE() << "the card outlived its context";
    } catch (const PcscException &e) {
        EXPECT_EQ(e.GetCode(), PcscException::ToCode(SCARD_E_INVALID_HANDLE));
    }
}

// PCSCLITE_CSOCK_NAME points at a socket file that nobody serves.
TEST(Live, AStaleDaemonSocketGivesNoContext) {
    PcscManager manager;
    EXPECT_FALSE(manager.EstablishContext());
    EXPECT_TRUE(manager.GetReaders().empty());
}

// Both slots start empty; the test inserts a card into slot 0 after "READY" and removes it
// after "INSERTED".
TEST(Live, TheMonitorSeesEveryReaderThenInsertionAndRemoval) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ReaderState> events;
    const auto manager = PcscManager::GetInstance();
    manager->GetEvents().AddHandler([&](const ReaderState &state) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(state);
        }
        changed.notify_all();
    });
    manager->GetEvents().AddHandler([](const ReaderState &) { throw std::runtime_error("handler failure"); });
    const auto waitFor = [&](size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(15), [&] { return events.size() >= count; });
    };
    manager->StartStatusChange();

    ASSERT_TRUE(waitFor(2));
    Mark("READY");
    ASSERT_TRUE(waitFor(3));
    Mark("INSERTED");
    ASSERT_TRUE(waitFor(4));
    // Nothing else is reported: the event counter in the high bits is no change.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    manager->StopStatusChange();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));

    std::lock_guard<std::mutex> lock(mutex);
    std::string seen;
    for (const auto &event : events) {
        seen += event.GetReaderName() + ":" + std::to_string(event.GetEventState()) + " ";
    }
    ASSERT_EQ(events.size(), 4u) << seen;
    EXPECT_EQ(events[0].GetReaderName(), Reader(0));
    EXPECT_EQ(events[1].GetReaderName(), Reader(1));
    for (const auto &event : events) {
        EXPECT_EQ(event.GetEventState() & 0xFFFF0000, 0u);
    }
    EXPECT_TRUE(events[0].GetEventState() & SCARD_STATE_EMPTY);
    EXPECT_EQ(events[2].GetReaderName(), Reader(0));
    EXPECT_TRUE(events[2].GetEventState() & SCARD_STATE_PRESENT);
    EXPECT_EQ(events[2].GetATR(), (Buffer{0x3B, 0x80, 0x80, 0x01, 0x01}));
    EXPECT_EQ(events[3].GetReaderName(), Reader(0));
    EXPECT_TRUE(events[3].GetEventState() & SCARD_STATE_EMPTY);
    EXPECT_TRUE(events[3].GetATR().empty());
}
