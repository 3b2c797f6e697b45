// A frame of the back-end link, as it is left after decryption: arbitrary bytes from a server
// that may be broken or hostile. The parser gives a message or one of its three error types,
// never anything else, and never sizes storage on a length that the frame does not hold
// (libFuzzer's malloc limit catches that). A parsed message written out again parses into
// the same message.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "CoProtocol.h"
#include "FuzzSupport.h"
#include "TagMessage.h"

namespace {

bool SameMessage(const Message &a, const Message &b) {
    if (a.getMessageId() != b.getMessageId() || a.getTagList().size() != b.getTagList().size()) return false;
    auto left = a.getTagList().begin();
    for (const auto &right : b.getTagList()) {
        const auto &l = **left++;
        if (l.getTag() != right->getTag() || l.getData() != right->getData() || l.getValues() != right->getValues()) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Buffer frame(data, data + size);
    MessagePtr message;
    try {
        message = CoProtocol::ParseMessage(frame);
    } catch (const std::runtime_error &) {
        return 0;
    } catch (const std::invalid_argument &) {
        return 0;
    } catch (const std::out_of_range &) {
        return 0;
    } catch (const std::exception &e) {
        fuzz::Fail(std::string("an error of another type: ") + e.what());
    }
    if (!message) fuzz::Fail("no message and no error");

    Buffer written;
    try {
        written = CoProtocol::ToBuffer(message);
    } catch (const std::runtime_error &) {
        return 0;  // an id the writer refuses (not two digits)
    }
    MessagePtr again;
    try {
        again = CoProtocol::ParseMessage(written);
    } catch (const std::exception &e) {
        fuzz::Fail(std::string("a written message does not parse: ") + e.what());
    }
    if (!SameMessage(*message, *again)) fuzz::Fail("a written message parses into another one");
    return 0;
}
