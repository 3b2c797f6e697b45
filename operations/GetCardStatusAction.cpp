#include "GetCardStatusAction.h"

#include "ActionAnswer.h"
#include "ApiException.h"

CardSession GetCardStatusAction::GetHcCardApplet() { return CardSearch::Find({7001, 7002, 7004, true}); }

Buffer GetCardStatusAction::GetPersonalData(HcJavaApplet &applet) {
    return CardSearch::ReadRecord(applet, CardSearch::PERSONAL_RECORD, CardSearch::PERSONAL_LENGTH, 7004);
}

Buffer GetCardStatusAction::GetCardData(HcJavaApplet &applet) {
    return CardSearch::ReadRecord(applet, CardSearch::CARD_RECORD, CardSearch::CARD_LENGTH, 9010);
}

WebApplication::Response GetCardStatusAction::operator()(WebApplication::Request &request) {
    ActionAnswer::Members members;
    try {
        const auto records = CardSearch::ReadRecords(*this);
        const CardSearch::Fields f = CardSearch::Cut(records.first, records.second);
        members = {{"card_no", f.card_no},
                   {"as_id", f.as_id},
                   {"birthday", f.birthday},
                   {"sex", f.sex},
                   {"date_issue", f.date_issue},
                   {"card_termination", f.card_termination},
                   {"card_validity", f.card_validity},
                   {"result", "0000"}};
    } catch (const ApiException &e) {
        members = {{"result", ActionAnswer::ResultCode(e.GetStatusCode())}};
    }
    return ActionAnswer::Bitmap(request, members);
}
