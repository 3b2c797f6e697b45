#pragma once

#include "Buffer.h"

// The one status word that counts as success, and the test of a whole response against it.
class SmartCardSW {
public:
    SmartCardSW() = delete;

    static const Buffer &Success();
    static bool CheckErrorCode(const Buffer &response);

private:
    static const Buffer success_;
};
