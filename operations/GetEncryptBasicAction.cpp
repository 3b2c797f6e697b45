/*
 * Reads both card records, joins the fields into comma-separated text and encrypts it under the
 * key of the local day. The result goes back as hexadecimal text. The page's password is read but
 * never reaches the encryption, and only ApiException is turned into a result code.
 */
#include "GetEncryptBasicAction.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include "ActionAnswer.h"
#include "ActionCipher.h"
#include "ActionInput.h"
#include "ApiException.h"
#include "BufferUtil.h"
#include "BusinessUtil.h"

namespace {

// Search (no context, no readers, no card, with the context test), personal data, card data.
constexpr CardSearch::Codes CODES{8013, 8013, 8013, true, 8011, 9012};
// Byte limit handed to JsonMember for "pwd" over HTTP.
constexpr std::size_t PWD_MAX_BYTES = 12;

}  // namespace

GetEncryptBasicAction::Input GetEncryptBasicAction::GetInputJson(const WebApplication::Request &request) {
    Input input;
    input.text = ActionInput::JsonMember(request, "pwd", PWD_MAX_BYTES);
    return input;
}

// The password takes no part in the result, so a WebSocket call keeps none of it (the base's
// WebsocketParameters) and this reads it as empty.
GetEncryptBasicAction::Input GetEncryptBasicAction::GetInputString(const std::shared_ptr<const std::string> &message) {
    Input input;
    input.text = ActionInput::Parameter(*message, "Pwd");
    return input;
}

// Every search failure (no context, no readers, no card) reports 8013 here, not the 700x codes of
// the other card operations.
CardSession GetEncryptBasicAction::GetHcCardApplet() { return CardSearch::Find(CODES); }

Buffer GetEncryptBasicAction::GetPersonalData(HcJavaApplet &applet) {
    return CardSearch::ReadPersonalData(applet, CODES);
}

Buffer GetEncryptBasicAction::GetCardData(HcJavaApplet &applet) { return CardSearch::ReadCardData(applet, CODES); }

std::string GetEncryptBasicAction::JoinData(const Buffer &personal, const Buffer &card) {
    return CardSearch::Join(CardSearch::Cut(personal, card));
}

// Uses the local day rather than UTC, so the key changes at local midnight and the receiving party
// must use the same date.
Buffer GetEncryptBasicAction::GenerateKey() { return BusinessUtil::DateKey(boost::gregorian::day_clock::local_day()); }

Buffer GetEncryptBasicAction::EncryptData(const Buffer &key, const Buffer &data) {
    return ActionCipher::TripleDesEcb(key, data, false);
}

// The input is ignored, so two calls on the same day with any passwords give the same result for
// the same card.
GetEncryptBasicAction::Output GetEncryptBasicAction::EncryptBasicData(const Input &) {
    const auto records = CardSearch::ReadRecords(*this);
    const std::string joined = JoinData(records.first, records.second);
    const Buffer grouped = BusinessUtil::AppendAssignIV(Buffer(joined.begin(), joined.end()));
    const Buffer encrypted = EncryptData(GenerateKey(), grouped);
    Output output;
    // Two hex characters per byte: 24 encrypted bytes become 48 characters.
    output.text = BufferUtil::ToHexString(encrypted.begin(), encrypted.end());
    return output;
}

WebApplication::Response GetEncryptBasicAction::operator()(WebApplication::Request &request) {
    ActionAnswer::Members members;
    try {
        const Output output = EncryptBasicData(GetInputJson(request));
        // A failure gives a JSON answer with "result" alone and no "enc_data".
        members = {{"result", "0000"}, {"enc_data", output.text}};
    } catch (const ApiException &e) {
        members = {{"result", ActionAnswer::ResultCode(e.GetStatusCode())}};
    }
    return ActionAnswer::Http(request, members);
}

std::shared_ptr<const std::string> GetEncryptBasicAction::operator()(std::shared_ptr<const std::string> message) {
    try {
        // The WebSocket reply names the operation "SecureGetBasicWithParam", not the class name.
        return ActionAnswer::Reply("SecureGetBasicWithParam:" + EncryptBasicData(GetInputString(message)).text);
    } catch (const ApiException &e) {
        return ActionAnswer::Reply(ActionAnswer::ResultCode(e.GetStatusCode()));
    }
}
