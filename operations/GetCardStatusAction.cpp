/*
 * Reads the card's personal and card records and answers an HTTP request with the cut fields, or
 * the failure's result code, inside a status bitmap. CardSearch::ReadRecords is handed this
 * action, whose three card methods all apply this file's CODES, so a card-data read failure
 * reports 9010.
 */
#include "GetCardStatusAction.h"

#include "ActionAnswer.h"
#include "ApiException.h"

namespace {

// Search (no context, no readers, no card, with the context test), personal data, card data.
constexpr CardSearch::Codes CODES{7001, 7002, 7004, true, 7004, 9010};

}  // namespace

CardSession GetCardStatusAction::GetHcCardApplet() { return CardSearch::Find(CODES); }

Buffer GetCardStatusAction::GetPersonalData(HcJavaApplet &applet) {
    return CardSearch::ReadPersonalData(applet, CODES);
}

Buffer GetCardStatusAction::GetCardData(HcJavaApplet &applet) { return CardSearch::ReadCardData(applet, CODES); }

WebApplication::Response GetCardStatusAction::operator()(WebApplication::Request &request) {
    ActionAnswer::Members members;
    try {
        const auto records = CardSearch::ReadRecords(*this);
        // Unlike GetBasicAction, passes false to CardFields and leaves the name bytes unconverted.
        members = ActionAnswer::CardFields(CardSearch::Cut(records.first, records.second), false);
    } catch (const ApiException &e) {
        members = {{"result", ActionAnswer::ResultCode(e.GetStatusCode())}};
    }
    return ActionAnswer::Bitmap(request, members);
}
