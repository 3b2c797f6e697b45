// The holder's name as the card stores it: up to 20 bytes in BIG5, cut at its first zero byte
// and trimmed. Whatever the bytes, the name in the reply is valid UTF-8, and a name of plain
// ASCII reaches the page unchanged.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/locale/encoding_utf.hpp>

#include "FuzzSupport.h"
#include "StringUtil.h"

namespace {

constexpr std::size_t kNameBytes = 20;
const std::string kCardNo = "000012345678";
const std::string kAsId = "A123456789";
const std::string kTail = "0630101M1100101";  // birthday, sex, date of issue
const std::string kCardData = "11150101";      // termination, validity

Buffer WithStatus(const std::string &text) {
    Buffer record(text.begin(), text.end());
    record.push_back(0x90);
    record.push_back(0x00);
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const auto settings = fuzz::RouterSettings();
    static WebApplication app(settings);
    std::string field(reinterpret_cast<const char *>(data), std::min(size, kNameBytes));
    field.resize(kNameBytes, ' ');
    fuzz::CardScript script;
    script.responses = {{0x90, 0x00}, WithStatus(kCardNo + field + kAsId + kTail), WithStatus(kCardData)};
    fuzz::Script(script);

    std::shared_ptr<const std::string> reply;
    try {
        reply = app.Execute(std::make_shared<const std::string>("GetBasic"));
    } catch (const std::exception &e) {
        fuzz::Fail(std::string("GetBasic let through: ") + e.what());
    }
    const std::string head = "GetBasic:" + kCardNo + "," + kAsId + ",";
    const std::string tail = ",0630101,M,1";
    if (reply->size() < head.size() + tail.size() || reply->compare(0, head.size(), head) != 0 ||
        reply->compare(reply->size() - tail.size(), tail.size(), tail) != 0) {
        fuzz::Fail("reply: " + *reply);
    }
    const std::string name = reply->substr(head.size(), reply->size() - head.size() - tail.size());
    try {
        boost::locale::conv::utf_to_utf<char>(name, boost::locale::conv::stop);
    } catch (const std::exception &) {
        fuzz::Fail("the name is not UTF-8");
    }
    std::string plain = field.substr(0, field.find('\0'));
    StringUtil::trim(plain, "\t\n\v\f\r ");
    bool ascii = true;
    for (unsigned char c : plain) ascii = ascii && c < 0x80;
    if (ascii && name != plain) fuzz::Fail("ASCII name changed: \"" + plain + "\" became \"" + name + "\"");
    return 0;
}
