/*
 * Encrypts a page's password, given as HTTP JSON or in a WebSocket message. The password is
 * trimmed and its length checked, then the card's personal record is read. A key made from the
 * card number, today's date and a fixed tail encrypts the zero-filled password. That result, with
 * an IV appended, is encrypted again under a second key without padding. The answer is the hex of
 * this second ciphertext, and any ApiException becomes its four-digit result code.
 */
#include "EncryptPwdAction.h"

#include <algorithm>

#include <boost/date_time/gregorian/gregorian.hpp>

#include "ActionAnswer.h"
#include "ActionCipher.h"
#include "ActionInput.h"
#include "ApiException.h"
#include "BufferUtil.h"
#include "BusinessUtil.h"
#include "CoSHA1.h"
#include "StringUtil.h"

namespace {

// Search (no context, no readers, no card) and personal data; without the context test: a manager
// without a context lists no readers, and the empty walk ends with the same code.
constexpr CardSearch::Codes CODES{8013, 8013, 8013, false, 8011};
constexpr int BAD_PASSWORD_LENGTH = 8009;
constexpr std::size_t PWD_MIN_BYTES = 6;
constexpr std::size_t PWD_MAX_BYTES = 12;
constexpr std::size_t PASSWORD_BLOCK = 12;
constexpr std::size_t CARD_NO_LENGTH = 12;
// What a password loses at its end before its length is tested.
const char *const TRAILING_SPACE = "\t\n\v\f\r ";

}  // namespace

EncryptPwdAction::Input EncryptPwdAction::GetInputJson(const WebApplication::Request &request) {
    Input input;
    // JsonMember refuses a text over 12 bytes with 5002 before any trim; the WebSocket path has no
    // such limit, so EncryptPwd checks the length again.
    input.text = ActionInput::JsonMember(request, "pwd", PWD_MAX_BYTES);
    return input;
}

EncryptPwdAction::Input EncryptPwdAction::GetInputString(const std::shared_ptr<const std::string> &message) {
    Input input;
    input.text = ActionInput::Parameter(*message, "Pwd");
    return input;
}

// A password longer than 12 bytes after the trim fails on its length alone (8009), whatever it
// holds: its first 12 bytes and its last, which no trim removes, fail the same way.
std::string EncryptPwdAction::WebsocketParameters(std::string_view message) const {
    std::string_view password = ActionInput::Parameter(message, "Pwd");
    // For an empty or all-space value find_last_not_of gives npos, and npos + 1 wraps to 0,
    // leaving an empty view.
    password = password.substr(0, password.find_last_not_of(TRAILING_SPACE) + 1);
    std::string kept = "Pwd=" + std::string(password.substr(0, PWD_MAX_BYTES));
    // Example: a 15-byte password keeps its first 12 bytes and its last byte, 13 bytes in all.
    if (password.size() > PWD_MAX_BYTES) kept += password.back();
    return kept;
}

CardSession EncryptPwdAction::GetHcCardApplet() { return CardSearch::Find(CODES); }

Buffer EncryptPwdAction::GetPersonalData(HcJavaApplet &applet) { return CardSearch::ReadPersonalData(applet, CODES); }

Buffer EncryptPwdAction::GenerateKey(const Buffer &personal) {
    return GenerateKey(personal, boost::gregorian::day_clock::local_day());
}

Buffer EncryptPwdAction::GenerateKey(const Buffer &personal, const Date &day) {
    // Needs at least 12 bytes; ReadPersonalData guarantees 57.
    Buffer hashed(personal.begin(), personal.begin() + CARD_NO_LENGTH);
    const std::string date = DateTimeUtil::ToNonMaskDate(day);
    hashed.insert(hashed.end(), date.begin(), date.end());
    Buffer key = CoSHA1().ComputeHash(hashed);
    const Buffer tail = BusinessUtil::PasswordKeyTail();
    key.insert(key.end(), tail.begin(), tail.end());
    return key;
}

Buffer EncryptPwdAction::EncryptData(const Buffer &key, const Buffer &data) {
    return ActionCipher::TripleDesEcb(key, data, true);
}

Buffer EncryptPwdAction::EncryptData2(const Buffer &key, const Buffer &data) {
    return ActionCipher::TripleDesEcb(key, data, false);
}

EncryptPwdAction::Output EncryptPwdAction::EncryptPwd(const Input &input) {
    std::string password = input.text;
    StringUtil::rtrim(password, TRAILING_SPACE);
    if (password.size() < PWD_MIN_BYTES || password.size() > PWD_MAX_BYTES) throw ApiException(BAD_PASSWORD_LENGTH);

    Buffer personal;
    {
        // The session lives only in this block, so the manager, card and applet handles are
        // released as soon as the record is read.
        CardSession session = GetHcCardApplet();
        personal = GetPersonalData(*session.applet);
        CardSearch::Unpower(session);
    }

    // A 6 to 12 byte password fills the 12-byte block from its start and the rest stays zero;
    // PKCS#7 padding then takes it to 16 bytes, two DES blocks.
    Buffer block(PASSWORD_BLOCK, 0);
    std::copy(password.begin(), password.end(), block.begin());
    const Buffer first = EncryptData(GenerateKey(personal), block);
    // EncryptData2 does not pad, so first with the appended IV must fill whole 8-byte blocks.
    const Buffer second = EncryptData2(BusinessUtil::LKey1(), BusinessUtil::AppendAssignIV(first));
    Output output;
    // Two hex digits for each byte of the second ciphertext.
    output.text = BufferUtil::ToHexString(second.begin(), second.end());
    return output;
}

WebApplication::Response EncryptPwdAction::operator()(WebApplication::Request &request) {
    ActionAnswer::Members members;
    try {
        const Output output = EncryptPwd(GetInputJson(request));
        members = {{"result", "0000"}, {"enc_pwd", output.text}};
    } catch (const ApiException &e) {
        // Only ApiException is caught; any other exception leaves the operator.
        members = {{"result", ActionAnswer::ResultCode(e.GetStatusCode())}};
    }
    return ActionAnswer::Http(request, members);
}

std::shared_ptr<const std::string> EncryptPwdAction::operator()(std::shared_ptr<const std::string> message) {
    try {
        // On success the reply is "EnCrypt:" and the hex; on failure it is the bare four-digit
        // code.
        return ActionAnswer::Reply("EnCrypt:" + EncryptPwd(GetInputString(message)).text);
    } catch (const ApiException &e) {
        return ActionAnswer::Reply(ActionAnswer::ResultCode(e.GetStatusCode()));
    }
}
