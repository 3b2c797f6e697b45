#include "SmartCardSW.h"

#include <algorithm>

#include "LogManager.h"

const Buffer SmartCardSW::success_{0x90, 0x00};

const Buffer &SmartCardSW::Success() {
    return success_;
}

bool SmartCardSW::CheckErrorCode(const Buffer &response) {
    LOG_TRACE_FUNCTION();
    if (response.size() < 2) {
        return false;
    }
    // Warnings (62xx, 63xx), "more data" (61xx) and "wrong length" (6Cxx) are failures too:
    // no command of the health card is answered that way when it works.
    const bool ok = std::equal(response.end() - 2, response.end(), success_.begin());
    LOG_DEBUG << (ok ? "true" : "false");
    return ok;
}
