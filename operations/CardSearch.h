#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Buffer.h"

class HcJavaApplet;
class PcscJavaCard;
class PcscManager;

// What a card search hands its operation. The card handle belongs to the context of the
// manager that connected it, so the manager travels with the card. No other operation can
// unpower or reset the card meanwhile: all card work runs one job at a time on the card worker.
struct CardSession {
    std::shared_ptr<PcscManager> manager;
    std::shared_ptr<PcscJavaCard> card;
    std::shared_ptr<HcJavaApplet> applet;
};

// The search every card operation starts with: a context of its own, the readers in listing
// order, and the first card that selects the health-card application.
class CardSearch {
public:
    // The result codes of one operation's card work: its search, then its record reads. Each
    // operation keeps one such table; a record it never reads needs no code.
    struct Codes {
        int noContext;
        int noReaders;
        int noCard;
        bool testContext;  // without the test an empty list ends the walk with noCard at once
        int personalData = 0;
        int cardData = 0;
    };

    // Throws ApiException with the code of the failed step. A PcscException from the reader
    // lookup, or from unpowering a rejected card, leaves as it is.
    static CardSession Find(const Codes &codes);

    // Reads one record of the applet; a failure of any kind, and a record shorter than the
    // layout needs, becomes ApiException(code) with the cause kept.
    static Buffer ReadRecord(HcJavaApplet &applet, int record, size_t minLength, int code);

    // The personal-data and card-data records, failing with the table's code for that record.
    static Buffer ReadPersonalData(HcJavaApplet &applet, const Codes &codes);
    static Buffer ReadCardData(HcJavaApplet &applet, const Codes &codes);

    // Unpowers the card; a failure here is not the operation's result and leaves as it is.
    static void Unpower(CardSession &session);

    // The road of every operation that reads both records: its own search and reads (with its
    // own result codes), then the unpower. Returns (personal data, card data).
    template <class Operation>
    static std::pair<Buffer, Buffer> ReadRecords(Operation &operation) {
        CardSession session = operation.GetHcCardApplet();
        Buffer personal = operation.GetPersonalData(*session.applet);
        Buffer card = operation.GetCardData(*session.applet);
        Unpower(session);
        return {std::move(personal), std::move(card)};
    }

    // The fields of the personal-data and card-data records. Every byte, a zero byte too, is
    // one character, except in the name, which ends at its first zero byte and is trimmed; the
    // name stays in the card's character set (BIG5).
    struct Fields {
        std::string card_no, name, as_id, birthday, sex, date_issue, card_termination, card_validity;
    };
    static Fields Cut(const Buffer &personal, const Buffer &card);

    // card_no, as_id, name, birthday, sex and card_termination joined with commas: the text that
    // pages and the decrypting party split. Joined, never printf-formatted: a field may hold
    // zero bytes, and every byte counts.
    static std::string Join(const Fields &fields);

    // The layout of the two records the operations read.
    static constexpr int PERSONAL_RECORD = 0x11;
    static constexpr int CARD_RECORD = 0x24;
    static constexpr size_t PERSONAL_LENGTH = 57;
    static constexpr size_t CARD_LENGTH = 8;
};
