/*
 * Finds a health card and reads its records. Find takes the PC/SC manager, lists the readers and
 * connects to each in turn until a Java card selects the health-card applet, returning manager,
 * card and applet together; each failed step throws the operation's code from Codes. ReadRecord
 * refuses records too short for Cut, which slices fixed positions; Join makes the fields a
 * comma-separated line.
 */
#include "CardSearch.h"

#include <algorithm>
#include <exception>

#include "ApiException.h"
#include "HcJavaApplet.h"
#include "HcJavaAppletFactory.h"
#include "PcscJavaCard.h"
#include "PcscManager.h"
#include "PcscReader.h"
#include "StringUtil.h"

CardSession CardSearch::Find(const Codes &codes) {
    CardSession session;

    try {
        session.manager = PcscManager::GetInstance();
    } catch (const std::exception &e) {
        throw ApiException(codes.noContext, e);
    }
    // Without testContext the context is not checked here, and the later steps decide the code.
    if (codes.testContext && !session.manager->EstablishContext()) throw ApiException(codes.noContext);

    std::vector<std::string> readers;
    try {
        readers = session.manager->GetReaders();
    } catch (const std::exception &e) {
        throw ApiException(codes.noReaders, e);
    }
    if (codes.testContext && readers.empty()) throw ApiException(codes.noReaders);

    for (const std::string &name : readers) {
        // GetReader is outside the try, so its exceptions leave Find as they are.
        const auto reader = session.manager->GetReader(name);
        PcscCardPtr card;
        try {
            card = reader->Connect();
            auto javaCard = std::dynamic_pointer_cast<PcscJavaCard>(card);
            if (javaCard) {
                auto applet = std::dynamic_pointer_cast<HcJavaApplet>(javaCard->SelectApplet(HcJavaAppletFactory::AID()));
                if (applet) {
                    session.card = javaCard;
                    session.applet = applet;
                    return session;
                }
            }
        } catch (const std::exception &) {
            // No card, a connection error or a refused selection: try the next reader.
        }
        // A card that connected but did not select the applet is unpowered before the next reader;
        // the returned card stays powered for the caller.
        if (card) card->Unpower();
    }
    throw ApiException(codes.noCard);
}

Buffer CardSearch::ReadRecord(HcJavaApplet &applet, int record, size_t minLength, int code) {
    Buffer data;
    try {
        data = applet.ReadRecord(record, 0, 0, 0);
    } catch (const std::exception &e) {
        throw ApiException(code, e);
    }
    // The fields are cut at fixed positions: a short record has none of them.
    if (data.size() < minLength) throw ApiException(code);
    return data;
}

Buffer CardSearch::ReadPersonalData(HcJavaApplet &applet, const Codes &codes) {
    return ReadRecord(applet, PERSONAL_RECORD, PERSONAL_LENGTH, codes.personalData);
}

Buffer CardSearch::ReadCardData(HcJavaApplet &applet, const Codes &codes) {
    return ReadRecord(applet, CARD_RECORD, CARD_LENGTH, codes.cardData);
}

void CardSearch::Unpower(CardSession &session) { session.card->Unpower(); }

namespace {

std::string Text(const Buffer &data, size_t first, size_t length) {
    return std::string(data.begin() + first, data.begin() + first + length);
}

}  // namespace

CardSearch::Fields CardSearch::Cut(const Buffer &personal, const Buffer &card) {
    Fields fields;
    fields.card_no = Text(personal, 0, 12);
    std::string name = Text(personal, 12, 20);
    // Without a zero byte, find gives npos and min keeps all 20 bytes; with a zero byte at 5, the
    // name keeps 5 bytes.
    name.resize(std::min(name.size(), name.find('\0')));
    fields.name = StringUtil::trim(name, "\t\n\v\f\r ");
    fields.as_id = Text(personal, 32, 10);
    fields.birthday = Text(personal, 42, 7);
    fields.sex = Text(personal, 49, 1);
    fields.date_issue = Text(personal, 50, 7);
    // Example: card_no takes bytes 0..11, name 12..31, as_id 32..41, birthday 42..48, sex 49 and
    // date_issue 50..56; the card record gives termination from byte 0 and validity from bytes
    // 1..7.
    fields.card_termination = Text(card, 0, 1);
    fields.card_validity = Text(card, 1, 7);
    return fields;
}

std::string CardSearch::Join(const Fields &f) {
    return f.card_no + "," + f.as_id + "," + f.name + "," + f.birthday + "," + f.sex + "," + f.card_termination;
}
