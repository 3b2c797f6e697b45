#pragma once

#include <string>

#include "Buffer.h"
#include "PcscException.h"

// A card's refusal: the code is the status word SW1 * 256 + SW2.
class SmartCardException : public PcscException {
public:
    SmartCardException(int code, const std::string &text);
    explicit SmartCardException(int code);
    ~SmartCardException() override = default;

    [[noreturn]] static void Throw(const Buffer &response);
};
