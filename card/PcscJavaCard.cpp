#include "PcscJavaCard.h"

#include <stdexcept>

#include "JavaAppletManager.h"
#include "LogManager.h"
#include "SmartCardException.h"
#include "SmartCardSW.h"

namespace {

constexpr size_t kMaxAidSize = 255;

}  // namespace

PcscJavaCard::PcscJavaCard(PcscHandle handle, PcscWord protocol) : PcscCard(handle, protocol) {
    LOG_TRACE_FUNCTION();
}

std::shared_ptr<JavaApplet> PcscJavaCard::SelectApplet(const Buffer &aid) {
    LOG_TRACE_FUNCTION();
    if (aid.size() > kMaxAidSize) {
        throw std::invalid_argument("application identifier too long");
    }
    Buffer command{0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(aid.size())};
    command.insert(command.end(), aid.begin(), aid.end());
    const Buffer response = Transmit(command);
    if (!SmartCardSW::CheckErrorCode(response)) {
        SmartCardException::Throw(response);
    }
    auto self = std::static_pointer_cast<PcscJavaCard>(shared_from_this());
    return JavaAppletManager::GetInstance()->CreateJavaApplet(aid, self);
}
