/*
 * Tests PcscManager and PcscReader against the fake winscard. It covers context setup and release,
 * reader listing and caching, connecting, and GetInstance. It also covers the status-change loop
 * that turns reader state changes into ReaderState events. Each test starts from a reset fake
 * listing two readers, B before A, so the checks can tell listing order from sorted order.
 * Failures from the fake reach callers as PcscException codes and as warning or debug log lines,
 * which the tests check through LogCapture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "FakeWinscard.h"
#include "LogCapture.h"
#include "PcscException.h"
#include "PcscJavaCard.h"
#include "PcscManager.h"
#include "PcscReader.h"

namespace {

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetFake();
        FakeAccess()->readers = {"Reader B 00 00", "Reader A 00 01"};
    }
};

// The log line for a failed context carries this code after the call's name.
const std::string kNoService = std::to_string(PcscException::ToCode(SCARD_E_NO_SERVICE));

}  // namespace

TEST_F(ManagerTest, AContextIsJudgedByTheResultNotTheHandle) {
    // With a stale daemon socket the call fails and still writes 0, a valid-looking handle.
    FakeAccess()->establishResult = SCARD_E_NO_SERVICE;
    FakeAccess()->establishHandle = 0;
    LogCapture log;
    {
        PcscManager manager;
        // Success is decided by the returned result, so a 0 handle written on failure must neither
        // count as established nor be released later.
        EXPECT_FALSE(manager.EstablishContext());
        manager.Dispose();
        manager.Dispose();
    }
    // released stays empty after two Dispose calls and destruction.
    EXPECT_TRUE(FakeAccess()->released.empty());
    bool warned = false;
    for (const auto &record : log.Records()) {
        warned |= record.first == boost::log::trivial::warning && record.second == "SCardEstablishContext:" + kNoService;
    }
    EXPECT_TRUE(warned);
}

TEST_F(ManagerTest, AnEstablishedContextIsReleasedOnce) {
    {
        PcscManager manager;
        EXPECT_TRUE(manager.EstablishContext());
        EXPECT_EQ(manager.GetContext(), 7);
        manager.Dispose();
        manager.Dispose();
    }
    // The fake's handle 7 is released exactly once, despite two Dispose calls and the destructor.
    EXPECT_EQ(FakeAccess()->released, std::vector<SCARDCONTEXT>{7});
}

TEST_F(ManagerTest, ReadersComeInListingOrder) {
    PcscManager manager;
    LogCapture log;
    const std::vector<std::string> expected{"Reader B 00 00", "Reader A 00 01"};
    EXPECT_EQ(manager.GetReaders(), expected);
    EXPECT_TRUE(log.Contains("Reader:Reader B 00 00"));
    FakeAccess()->listResult = SCARD_E_NO_READERS_AVAILABLE;
    // A listing failure yields an empty list rather than an exception.
    EXPECT_TRUE(manager.GetReaders().empty());
}

TEST_F(ManagerTest, ReadersAreCachedAndUnknownNamesRefused) {
    auto manager = std::make_shared<PcscManager>();
    const auto reader = manager->GetReader("Reader A 00 01");
    // Clearing the fake's list shows the second lookup is served from the manager's cache,
    // returning the same object.
    FakeAccess()->readers.clear();
    EXPECT_EQ(manager->GetReader("Reader A 00 01"), reader);
    LogCapture log;
    try {
        manager->GetReader("Reader C 00 00");
        ADD_FAILURE() << "no exception";
    } catch (const PcscException &e) {
        // An unknown name throws code -1 with a fixed message, while the name itself goes only to
        // the log.
        EXPECT_EQ(e.GetCode(), -1);
        EXPECT_STREQ(e.what(), "not found reader.");
    }
    EXPECT_TRUE(log.Contains("not found reader:Reader C 00 00"));
}

TEST_F(ManagerTest, ConnectMakesAJavaCardOrThrowsThePcscResult) {
    auto manager = std::make_shared<PcscManager>();
    const auto reader = manager->GetReader("Reader B 00 00");
    FakeAccess()->protocol = SCARD_PROTOCOL_T0;
    const auto card = reader->Connect();
    EXPECT_NE(std::dynamic_pointer_cast<PcscJavaCard>(card), nullptr);
    // The card takes the protocol the connect call reports, T0 here, rather than a fixed one.
    EXPECT_EQ(card->GetProtocol(), DWORD(SCARD_PROTOCOL_T0));

    FakeAccess()->connectResult = SCARD_E_NO_SMARTCARD;
    LogCapture log;
    try {
        reader->Connect();
        ADD_FAILURE() << "no exception";
    } catch (const PcscException &e) {
        // The exception and the log line carry the same signed code for SCARD_E_NO_SMARTCARD.
        EXPECT_EQ(e.GetCode(), -2146435060);
    }
    EXPECT_TRUE(log.Contains("Connect fail:-2146435060"));
}

TEST_F(ManagerTest, AReaderWhoseManagerIsGoneThrows) {
    auto manager = std::make_shared<PcscManager>();
    const auto reader = manager->GetReader("Reader B 00 00");
    manager.reset();
    // Connect throws once the test drops its manager pointer, so the reader alone does not keep
    // the manager usable.
    EXPECT_THROW(reader->Connect(), PcscException);
}

TEST_F(ManagerTest, GetInstanceBuildsANewManagerEachTime) {
    const auto first = PcscManager::GetInstance();
    const auto second = PcscManager::GetInstance();
    // Unlike the registries, each call yields a distinct manager, and the newest can still
    // establish a context.
    EXPECT_NE(first, second);
    EXPECT_TRUE(second->EstablishContext());
}

TEST_F(ManagerTest, TheFirstPassReportsEveryReaderWithTheLowBitsOfItsState) {
    std::atomic<int> pass{0};
    // Scripts three kinds of pass: a first report for both readers, a second in which only reader
    // A really changes, then timeouts that sleep for the requested time so the loop does not spin.
    FakeAccess()->statusChange = [&pass](DWORD timeout, SCARD_READERSTATE *states, DWORD count) -> LONG {
        if (pass++ == 0) {
            // pcsc-lite's event counter sits in the high 16 bits.
            states[0].dwEventState = 0x10022;
            states[0].cbAtr = 2;
            states[0].rgbAtr[0] = 0x3B;
            states[0].rgbAtr[1] = 0x00;
            states[1].dwEventState = 0x10012;
            return SCARD_S_SUCCESS;
        }
        if (pass == 2) {
            // The first reader only has its counter moved and its changed flag dropped; the
            // second one changed: one event.
            states[0].dwEventState = 0x20020;
            states[1].dwEventState = 0x20022;
            return SCARD_S_SUCCESS;
        }
        (void)count;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
        return SCARD_E_TIMEOUT;
    };
    std::mutex mutex;
    std::vector<ReaderState> seen;
    {
        PcscManager manager;
        manager.GetEvents().AddHandler([&](const ReaderState &state) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(state);
        });
        manager.StartStatusChange();
        for (int i = 0; i < 100; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Stops once three events have arrived and at least one timeout pass has followed,
                // so any extra event from the later passes would also have been caught.
                if (seen.size() >= 3 && pass > 3) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        manager.StopStatusChange();
    }
    // Three events: both readers on the first pass with the high counter bits masked off, so
    // 0x10022 becomes 0x22, then only reader A on the second pass, since B's 0x20020 differs from
    // its last 0x22 only in the counter and the changed flag.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].GetReaderName(), "Reader B 00 00");
    EXPECT_EQ(seen[0].GetEventState(), DWORD(0x22));
    EXPECT_EQ(seen[0].GetATR(), (Buffer{0x3B, 0x00}));
    EXPECT_EQ(seen[1].GetReaderName(), "Reader A 00 01");
    EXPECT_EQ(seen[1].GetEventState(), DWORD(0x12));
    // Reader A reported no ATR bytes, so its ATR is empty.
    EXPECT_TRUE(seen[1].GetATR().empty());
    EXPECT_EQ(seen[2].GetReaderName(), "Reader A 00 01");
    EXPECT_EQ(seen[2].GetEventState(), DWORD(0x22));
}

TEST_F(ManagerTest, TheStatusLoopDoesNotSpinOnErrorsOrWithoutReaders) {
    struct Case {
        const char *name;
        bool readersAfterStart;
        LONG result;
    };
    // One case fails every call at once, and the other removes all readers and fails with an
    // unknown reader; in neither may the loop keep calling at full speed.
    for (const Case c : {Case{"immediate error", true, SCARD_E_NO_SERVICE},
                         Case{"readers gone", false, SCARD_E_UNKNOWN_READER}}) {
        ResetFake();
        FakeAccess()->readers = {"Reader B 00 00"};
        const bool keepReaders = c.readersAfterStart;
        const LONG result = c.result;
        FakeAccess()->statusChange = [result, keepReaders](DWORD, SCARD_READERSTATE *, DWORD) -> LONG {
            if (!keepReaders) {
                FakeAccess()->readers.clear();
            }
            return result;
        };
        PcscManager manager;
        manager.StartStatusChange();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto start = std::chrono::steady_clock::now();
        manager.StopStatusChange();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << c.name;
        // Over 500 ms at most ten calls are allowed, and StopStatusChange must return well within
        // that time.
        EXPECT_LE(FakeAccess()->statusChangeCalls, 10) << c.name;
    }
}

TEST_F(ManagerTest, StoppingALoopThatNeverRanOrEndedByItself) {
    PcscManager idle;
    // Stopping a loop that was never started must return without effect.
    idle.StopStatusChange();
    FakeAccess()->readers.clear();
    PcscManager empty;
    empty.StartStatusChange();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    empty.StopStatusChange();
    // With no readers the loop ends without calling SCardGetStatusChange, and stopping it
    // afterwards still returns.
    EXPECT_EQ(FakeAccess()->statusChangeCalls, 0);
}
