#include "SmartCardException.h"

#include <sstream>

#include "BufferUtil.h"
#include "LogManager.h"

SmartCardException::SmartCardException(int code, const std::string &text) : PcscException(code, text) {}

SmartCardException::SmartCardException(int code) : SmartCardException(code, std::string()) {}

void SmartCardException::Throw(const Buffer &response) {
    // A response too short to hold a status word is read whole rather than from before its start.
    const auto first = response.size() >= 2 ? response.end() - 2 : response.begin();
    const int code = BufferUtil::GetIntValue(first, response.end());
    std::ostringstream hex;
    hex << std::hex << code;
    LOG_DEBUG << hex.str();
    throw SmartCardException(code);
}
