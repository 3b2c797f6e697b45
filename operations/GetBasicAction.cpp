#include "GetBasicAction.h"

#include <boost/locale/encoding.hpp>

#include "ActionAnswer.h"
#include "ApiException.h"
#include "LogManager.h"

CardSession GetBasicAction::GetHcCardApplet() { return CardSearch::Find({7001, 7002, 7004, true}); }

Buffer GetBasicAction::GetPersonalData(HcJavaApplet &applet) {
    return CardSearch::ReadRecord(applet, CardSearch::PERSONAL_RECORD, CardSearch::PERSONAL_LENGTH, 7004);
}

Buffer GetBasicAction::GetCardData(HcJavaApplet &applet) {
    try {
        return CardSearch::ReadRecord(applet, CardSearch::CARD_RECORD, CardSearch::CARD_LENGTH, 8010);
    } catch (const ApiException &e) {
        LOG_DEBUG << "card data:" << e.what();
        throw;
    }
}

CardSearch::Fields GetBasicAction::Read() {
    const auto records = CardSearch::ReadRecords(*this);
    CardSearch::Fields fields = CardSearch::Cut(records.first, records.second);
    // Sequences that are not BIG5 are left out; the rest of the name still reaches the page.
    fields.name = boost::locale::conv::to_utf<char>(fields.name, "BIG5", boost::locale::conv::skip);
    return fields;
}

WebApplication::Response GetBasicAction::operator()(WebApplication::Request &request) {
    ActionAnswer::Members members;
    try {
        const CardSearch::Fields f = Read();
        members = {{"card_no", f.card_no},
                   {"name", f.name},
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
    return ActionAnswer::Http(request, members);
}

std::shared_ptr<const std::string> GetBasicAction::operator()(std::shared_ptr<const std::string>) {
    try {
        const CardSearch::Fields f = Read();
        // Card data may hold zero bytes: the reply is joined, never printf-formatted.
        return ActionAnswer::Reply("GetBasic:" + f.card_no + "," + f.as_id + "," + f.name + "," + f.birthday + "," +
                                   f.sex + "," + f.card_termination);
    } catch (const ApiException &e) {
        return ActionAnswer::Reply(ActionAnswer::ResultCode(e.GetStatusCode()));
    }
}
