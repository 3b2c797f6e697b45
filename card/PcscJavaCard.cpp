/*
 * Selects an application on the card by name and, once the card accepts it, asks the applet
 * registry for the matching applet object bound to this card.
 */
#include "PcscJavaCard.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "JavaAppletManager.h"
#include "LogManager.h"
#include "SmartCardException.h"
#include "SmartCardSW.h"

namespace {

constexpr size_t kMaxAidSize = 255;
// SELECT by name: CLA, INS, P1, P2 and Lc come before the name.
constexpr size_t kSelectHeaderSize = 5;

}  // namespace

PcscJavaCard::PcscJavaCard(PcscHandle handle, PcscWord protocol) : PcscCard(handle, protocol) {
    LOG_TRACE_FUNCTION();
}

std::shared_ptr<JavaApplet> PcscJavaCard::SelectApplet(const Buffer &aid) {
    LOG_TRACE_FUNCTION();
    if (aid.size() > kMaxAidSize) {
        throw std::invalid_argument("application identifier too long");
    }
    // A 15-byte identifier gives a 20-byte command: the five header bytes with Lc 0x0F, then the
    // identifier. No Le is sent.
    Buffer command(kSelectHeaderSize + aid.size());
    const uint8_t header[kSelectHeaderSize] = {0x00, 0xA4, 0x04, 0x00, static_cast<uint8_t>(aid.size())};
    std::copy(std::begin(header), std::end(header), command.begin());
    std::copy(aid.begin(), aid.end(), command.begin() + kSelectHeaderSize);
    const Buffer response = Transmit(command);
    if (!SmartCardSW::CheckErrorCode(response)) {
        SmartCardException::Throw(response);
    }
    // shared_from_this needs the card to be owned by a shared_ptr, as the card factories create
    // it; the applet keeps only a weak reference.
    auto self = std::static_pointer_cast<PcscJavaCard>(shared_from_this());
    return JavaAppletManager::GetInstance()->CreateJavaApplet(aid, self);
}
