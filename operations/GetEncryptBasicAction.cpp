#include "GetEncryptBasicAction.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include "ActionAnswer.h"
#include "ActionInput.h"
#include "ApiException.h"
#include "BufferUtil.h"
#include "BusinessUtil.h"
#include "TripleDES.h"

namespace {

constexpr int NO_CARD = 8013;
constexpr int PERSONAL_DATA_FAILED = 8011;
constexpr int CARD_DATA_FAILED = 9012;
constexpr std::size_t PWD_MAX_BYTES = 12;

}  // namespace

GetEncryptBasicAction::Input GetEncryptBasicAction::GetInputJson(const WebApplication::Request &request) {
    Input input;
    input.text = ActionInput::JsonMember(request, "pwd", PWD_MAX_BYTES);
    return input;
}

GetEncryptBasicAction::Input GetEncryptBasicAction::GetInputString(const std::shared_ptr<const std::string> &message) {
    Input input;
    input.text = ActionInput::Parameter(*message, "Pwd");
    return input;
}

CardSession GetEncryptBasicAction::GetHcCardApplet() { return CardSearch::Find({NO_CARD, NO_CARD, NO_CARD, true}); }

Buffer GetEncryptBasicAction::GetPersonalData(HcJavaApplet &applet) {
    return CardSearch::ReadRecord(applet, CardSearch::PERSONAL_RECORD, CardSearch::PERSONAL_LENGTH,
                                  PERSONAL_DATA_FAILED);
}

Buffer GetEncryptBasicAction::GetCardData(HcJavaApplet &applet) {
    return CardSearch::ReadRecord(applet, CardSearch::CARD_RECORD, CardSearch::CARD_LENGTH, CARD_DATA_FAILED);
}

std::string GetEncryptBasicAction::JoinData(const Buffer &personal, const Buffer &card) {
    const CardSearch::Fields f = CardSearch::Cut(personal, card);
    // Card fields may hold zero bytes; joining keeps every byte, as the decrypting party counts them.
    return f.card_no + "," + f.as_id + "," + f.name + "," + f.birthday + "," + f.sex + "," + f.card_termination;
}

Buffer GetEncryptBasicAction::GenerateKey() { return BusinessUtil::DateKey(boost::gregorian::day_clock::local_day()); }

Buffer GetEncryptBasicAction::EncryptData(const Buffer &key, const Buffer &data) {
    TripleDES des;
    des.setKey(key);
    des.SetMode(SymmetricAlgorithm::MODE_ECB);
    des.setPadding(false);
    return des.Encrypt(data);
}

GetEncryptBasicAction::Output GetEncryptBasicAction::EncryptBasicData(const Input &) {
    const auto records = CardSearch::ReadRecords(*this);
    const std::string joined = JoinData(records.first, records.second);
    const Buffer grouped = BusinessUtil::AppendAssignIV(Buffer(joined.begin(), joined.end()));
    const Buffer encrypted = EncryptData(GenerateKey(), grouped);
    Output output;
    output.text = BufferUtil::ToHexString(encrypted.begin(), encrypted.end());
    return output;
}

WebApplication::Response GetEncryptBasicAction::operator()(WebApplication::Request &request) {
    ActionAnswer::Members members;
    try {
        const Output output = EncryptBasicData(GetInputJson(request));
        members = {{"result", "0000"}, {"enc_data", output.text}};
    } catch (const ApiException &e) {
        members = {{"result", ActionAnswer::ResultCode(e.GetStatusCode())}};
    }
    return ActionAnswer::Http(request, members);
}

std::shared_ptr<const std::string> GetEncryptBasicAction::operator()(std::shared_ptr<const std::string> message) {
    try {
        return ActionAnswer::Reply("SecureGetBasicWithParam:" + EncryptBasicData(GetInputString(message)).text);
    } catch (const ApiException &e) {
        return ActionAnswer::Reply(ActionAnswer::ResultCode(e.GetStatusCode()));
    }
}
