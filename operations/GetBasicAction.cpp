#include "GetBasicAction.h"

#include <boost/locale/encoding.hpp>

#include "ActionAnswer.h"
#include "ApiException.h"
#include "LogManager.h"

namespace {

// Search (no context, no readers, no card, with the context test), personal data, card data.
constexpr CardSearch::Codes CODES{7001, 7002, 7004, true, 7004, 8010};

}  // namespace

CardSession GetBasicAction::GetHcCardApplet() { return CardSearch::Find(CODES); }

Buffer GetBasicAction::GetPersonalData(HcJavaApplet &applet) { return CardSearch::ReadPersonalData(applet, CODES); }

Buffer GetBasicAction::GetCardData(HcJavaApplet &applet) {
    try {
        return CardSearch::ReadCardData(applet, CODES);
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
        members = ActionAnswer::CardFields(Read(), true);
    } catch (const ApiException &e) {
        members = {{"result", ActionAnswer::ResultCode(e.GetStatusCode())}};
    }
    return ActionAnswer::Http(request, members);
}

std::shared_ptr<const std::string> GetBasicAction::operator()(std::shared_ptr<const std::string>) {
    try {
        return ActionAnswer::Reply("GetBasic:" + CardSearch::Join(Read()));
    } catch (const ApiException &e) {
        return ActionAnswer::Reply(ActionAnswer::ResultCode(e.GetStatusCode()));
    }
}
