#include "PcscException.h"

#include <cstdint>

#include "LogManager.h"

const char *const PcscException::CONNECT_FAIL = "Connect fail:";

PcscException::PcscException(int code, const std::string &text) : std::runtime_error(text), code_(code) {}

PcscException::PcscException(int code) : PcscException(code, std::string()) {}

int PcscException::GetCode() const {
    return code_;
}

int PcscException::ToCode(LONG result) {
    return static_cast<int32_t>(static_cast<uint32_t>(result));
}

void PcscException::Check(LONG result, const char *logText) {
    if (result == SCARD_S_SUCCESS) {
        return;
    }
    const int code = ToCode(result);
    LOG_DEBUG << logText << code;
    throw PcscException(code);
}
