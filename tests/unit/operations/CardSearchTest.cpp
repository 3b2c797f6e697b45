#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ApiException.h"
#include "CardSearch.h"
#include "FakeWinscard.h"
#include "HcJavaApplet.h"
#include "PcscException.h"
#include "PcscManager.h"

namespace {

using Script = std::function<void(FakePcsc &)>;

const Buffer kSelected{0x90, 0x00};
const Buffer kRefused{0x6A, 0x82};
const LONG kNoCard = SCARD_E_NO_SMARTCARD;
const std::vector<std::string> kTwo{"Reader A", "Reader B"};
const Buffer kReadPersonal{0x00, 0xCA, 0x11, 0x00, 0x02, 0x00, 0x00, 0x00};
const Buffer kReadCard{0x00, 0xCA, 0x24, 0x00, 0x02, 0x00, 0x00, 0x00};

// Field by field, so that a field added to the codes later starts out zero.
CardSearch::Codes MakeCodes(int noContext, int noReaders, int noCard, bool testContext) {
    CardSearch::Codes codes{};
    codes.noContext = noContext;
    codes.noReaders = noReaders;
    codes.noCard = noCard;
    codes.testContext = testContext;
    return codes;
}

// A code of its own for every step, so that each answer shows which step failed.
const CardSearch::Codes kTested = MakeCodes(7001, 7002, 7004, true);
const CardSearch::Codes kUntested = MakeCodes(8001, 8002, 8004, false);
constexpr int kPersonalCode = 7011;
constexpr int kCardCode = 7012;

Buffer Record(size_t length) {
    Buffer data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>('0' + i % 10);
    return data;
}

Buffer Answer(const Buffer &data) {
    Buffer answer = data;
    answer.insert(answer.end(), kSelected.begin(), kSelected.end());
    return answer;
}

// The service's next search replaces the stored manager, and so releases the last one once
// nobody holds it. This replacement opens no context, so it releases none when it goes in turn.
void ReplaceManager() {
    FakeAccess()->establishResult = SCARD_E_NO_SERVICE;
    PcscManager::GetInstance();
}

struct Outcome {
    int code = 0;  // 0: the road ran to its end; otherwise the ApiException's or PcscException's code
    std::vector<std::string> connected;  // the reader of every connect, in order
    size_t leftConnected = 0;  // cards never unpowered: they go with their context
    std::vector<Buffer> sent;
};

// Runs one road against the scripted PC/SC, then lets a later search replace its manager. Checks
// what every road owes PC/SC whatever its end: each card unpowered at most once, each context
// released.
Outcome RunAgainstPcsc(const Script &script, const std::function<void()> &road) {
    ReplaceManager();
    ResetFake();
    script(*FakeAccess());
    Outcome outcome;
    try {
        road();
    } catch (const ApiException &e) {
        outcome.code = e.GetStatusCode();
    } catch (const PcscException &e) {
        outcome.code = e.GetCode();
    }
    ReplaceManager();

    FakeAccess f;
    EXPECT_EQ(f->released.size(), static_cast<size_t>(f->established)) << "every context released";
    for (const DWORD disposition : f->disconnects) EXPECT_EQ(disposition, DWORD(SCARD_UNPOWER_CARD));
    for (const SCARDHANDLE card : f->cards) {
        const auto times = std::count(f->disconnected.begin(), f->disconnected.end(), card);
        EXPECT_LE(times, 1) << "card " << card << " unpowered twice";
        if (times == 0) ++outcome.leftConnected;
    }
    outcome.connected = f->connected;
    outcome.sent = f->sent;
    return outcome;
}

// What every operation does once it has read the card.
void SearchAndUnpower(const CardSearch::Codes &codes) {
    CardSession session = CardSearch::Find(codes);
    EXPECT_TRUE(session.manager && session.card && session.applet);
    CardSearch::Unpower(session);
}

// An operation as the card operations are built: its own search and reads with its own codes.
struct Operation {
    CardSession GetHcCardApplet() { return CardSearch::Find(kTested); }
    Buffer GetPersonalData(HcJavaApplet &applet) {
        return CardSearch::ReadRecord(applet, CardSearch::PERSONAL_RECORD, CardSearch::PERSONAL_LENGTH, kPersonalCode);
    }
    Buffer GetCardData(HcJavaApplet &applet) {
        return CardSearch::ReadRecord(applet, CardSearch::CARD_RECORD, CardSearch::CARD_LENGTH, kCardCode);
    }
};

}  // namespace

TEST(CardSearch, WalksTheReadersInOrderAndUnpowersEveryCardItRejects) {
    const int gone = -1;  // the reader lookup's "not found reader."
    struct Case {
        const char *name;
        CardSearch::Codes codes;
        Script script;
        int code;
        std::vector<std::string> connected;
        size_t leftConnected;
    };
    const Case cases[] = {
        {"no context", kTested, [](FakePcsc &f) { f.establishResult = SCARD_E_NO_SERVICE; }, 7001, {}, 0},
        // PC/SC lists nothing on a context it never opened; the empty list ends the walk.
        {"no context, untested", kUntested,
         [](FakePcsc &f) {
             f.establishResult = SCARD_E_NO_SERVICE;
             f.listResult = SCARD_E_INVALID_HANDLE;
             f.readers = kTwo;
         },
         8004, {}, 0},
        {"the listing fails", kTested,
         [](FakePcsc &f) {
             f.listResult = SCARD_E_NO_READERS_AVAILABLE;
             f.readers = kTwo;
         },
         7002, {}, 0},
        {"no readers", kTested, [](FakePcsc &) {}, 7002, {}, 0},
        {"no readers, untested", kUntested, [](FakePcsc &) {}, 8004, {}, 0},
        {"no card in any reader", kTested,
         [](FakePcsc &f) {
             f.readers = kTwo;
             f.connectResult = kNoCard;
         },
         7004, kTwo, 0},
        {"two health cards: the first listed wins", kTested, [](FakePcsc &f) { f.readers = kTwo; }, 0,
         {"Reader A"}, 0},
        {"untested, a card is found the same way", kUntested, [](FakePcsc &f) { f.readers = kTwo; }, 0,
         {"Reader A"}, 0},
        {"a rejected card is unpowered before the next reader", kTested,
         [](FakePcsc &f) {
             f.readers = kTwo;
             f.responses = {kRefused, kSelected};
         },
         0, kTwo, 0},
        {"an empty first reader is passed over", kTested,
         [](FakePcsc &f) {
             f.readers = kTwo;
             f.connectResultOf["Reader A"] = kNoCard;
         },
         0, kTwo, 0},
        {"every card rejected", kTested,
         [](FakePcsc &f) {
             f.readers = kTwo;
             f.responses = {kRefused, kRefused};
         },
         7004, kTwo, 0},
        {"a failed exchange counts as a rejection", kTested,
         [](FakePcsc &f) {
             f.readers = kTwo;
             f.transmitResult = SCARD_E_NOT_TRANSACTED;
         },
         7004, kTwo, 0},
        // The connection failed after the connect, before a card object existed to unpower.
        {"a card whose status cannot be read is passed over and goes with its context", kTested,
         [](FakePcsc &f) {
             f.readers = kTwo;
             f.statusResult = SCARD_E_READER_UNAVAILABLE;
         },
         7004, kTwo, 2},
        {"a failed unpower of a rejected card leaves the search", kTested,
         [](FakePcsc &f) {
             f.readers = kTwo;
             f.responses = {kRefused};
             f.disconnectResult = SCARD_E_INVALID_HANDLE;
         },
         PcscException::ToCode(SCARD_E_INVALID_HANDLE), {"Reader A"}, 1},
        {"a reader gone between the listing and its lookup leaves the search", kTested,
         [](FakePcsc &f) {
             f.readers = kTwo;
             f.afterList = [](FakePcsc &now) { now.readers.clear(); };
         },
         gone, {}, 0},
        {"the second reader gone after the first card was rejected", kTested,
         [](FakePcsc &f) {
             f.readers = kTwo;
             f.responses = {kRefused};
             f.afterList = [](FakePcsc &now) { now.readers = {"Reader A"}; };
         },
         gone, {"Reader A"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = RunAgainstPcsc(c.script, [&c] { SearchAndUnpower(c.codes); });
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.connected, c.connected);
        EXPECT_EQ(outcome.leftConnected, c.leftConnected);
    }
}

// A read that fails answers the operation's code and leaves the card connected: the connection
// ends when a later search releases the context.
TEST(CardSearch, ReadRecordsReadsBothRecordsThenUnpowers) {
    const Buffer personal = Record(CardSearch::PERSONAL_LENGTH);
    const Buffer card = Record(CardSearch::CARD_LENGTH);
    struct Case {
        const char *name;
        Script script;
        int code;
        std::vector<Buffer> reads;  // the commands sent after the selection
        size_t leftConnected;
    };
    const Case cases[] = {
        {"both records at their least length",
         [&](FakePcsc &f) { f.responses = {kSelected, Answer(personal), Answer(card)}; }, 0,
         {kReadPersonal, kReadCard}, 0},
        {"personal data one byte short", [&](FakePcsc &f) { f.responses = {kSelected, Answer(Record(56))}; },
         kPersonalCode, {kReadPersonal}, 1},
        {"personal data refused", [](FakePcsc &f) { f.responses = {kSelected, kRefused}; }, kPersonalCode,
         {kReadPersonal}, 1},
        {"personal data exchange fails", [](FakePcsc &f) { f.transmitResultAt[1] = SCARD_W_REMOVED_CARD; },
         kPersonalCode, {kReadPersonal}, 1},
        {"card data one byte short",
         [&](FakePcsc &f) { f.responses = {kSelected, Answer(personal), Answer(Record(7))}; }, kCardCode,
         {kReadPersonal, kReadCard}, 1},
        {"card data refused", [&](FakePcsc &f) { f.responses = {kSelected, Answer(personal), kRefused}; },
         kCardCode, {kReadPersonal, kReadCard}, 1},
        {"no card: nothing read", [](FakePcsc &f) { f.connectResult = kNoCard; }, 7004, {}, 0},
        {"the unpower after the reads fails",
         [&](FakePcsc &f) {
             f.responses = {kSelected, Answer(personal), Answer(card)};
             f.disconnectResult = SCARD_W_REMOVED_CARD;
         },
         PcscException::ToCode(SCARD_W_REMOVED_CARD), {kReadPersonal, kReadCard}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::pair<Buffer, Buffer> read;
        const Outcome outcome = RunAgainstPcsc(
            [&c](FakePcsc &f) {
                f.readers = {"Reader A"};
                c.script(f);
            },
            [&read] {
                Operation operation;
                read = CardSearch::ReadRecords(operation);
            });
        EXPECT_EQ(outcome.code, c.code);
        const std::vector<Buffer> reads(outcome.sent.begin() + std::min<size_t>(1, outcome.sent.size()),
                                        outcome.sent.end());
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(outcome.leftConnected, c.leftConnected);
        if (c.code == 0) {
            EXPECT_EQ(read.first, personal);
            EXPECT_EQ(read.second, card);
        }
    }
}
