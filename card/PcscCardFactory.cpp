/*
 * Supplies the fallback card factory: it accepts cards by a masked ATR comparison and wraps the
 * handle in a plain PcscCard.
 */
#include "PcscCardFactory.h"

#include <algorithm>

#include "LogManager.h"

namespace {

// The longest ATR that PC/SC reports.
constexpr size_t kMaxAtrSize = 33;

}  // namespace

PcscCardFactory::PcscCardFactory() : atrPattern_(kMaxAtrSize, 0), atrMask_(kMaxAtrSize, 0) {
    LOG_TRACE_FUNCTION();
}

bool PcscCardFactory::IsCardType(PcscWord, const Buffer &atr) {
    LOG_TRACE_FUNCTION();
    // Only the shorter of ATR and pattern is compared, so an empty ATR matches. With the
    // zero-filled mask and pattern the constructor sets, each masked byte equals its pattern byte,
    // so any ATR matches.
    const size_t length = std::min({atr.size(), atrPattern_.size(), atrMask_.size()});
    for (size_t i = 0; i < length; ++i) {
        if ((atr[i] & atrMask_[i]) != atrPattern_[i]) {
            return false;
        }
    }
    return true;
}

PcscCardPtr PcscCardFactory::CreateCard(std::shared_ptr<PcscManager>, PcscHandle handle, PcscWord protocol,
                                        const Buffer &) {
    LOG_TRACE_FUNCTION();
    return std::make_shared<PcscCard>(handle, protocol);
}
