#pragma once

#include <stdexcept>
#include <string>

#include "PcscTypes.h"

// The error of a failed PC/SC call. Its code is the call's result as a 32-bit signed number:
// pcsc-lite's LONG is 64 bits on Linux, where the codes are positive, and the logs and callers
// use the 32-bit form (SCARD_E_NO_SMARTCARD is -2146435060).
class PcscException : public std::runtime_error {
public:
    PcscException(int code, const std::string &text);
    explicit PcscException(int code);
    ~PcscException() override = default;

    int GetCode() const;

    static int ToCode(PcscResult result);

    // The log text of a failed connect, reconnect or disconnect: the same for all three.
    static const char *const CONNECT_FAIL;

    // The one place where a failed PC/SC call becomes an exception: logs the fixed text with the
    // 32-bit result at debug and throws. Does nothing on success.
    static void Check(PcscResult result, const char *logText);

private:
    int code_;
};
