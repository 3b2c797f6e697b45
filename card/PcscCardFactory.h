#pragma once

#include <memory>

#include <winscard.h>

#include "Buffer.h"
#include "PcscCard.h"

class PcscManager;

// Builds card objects for the cards whose ATR, masked, shows the pattern.
class PcscCardFactory {
public:
    PcscCardFactory();
    virtual ~PcscCardFactory() = default;

    virtual bool IsCardType(DWORD protocol, const Buffer &atr);
    virtual PcscCardPtr CreateCard(std::shared_ptr<PcscManager> manager, SCARDHANDLE handle, DWORD protocol,
                                   const Buffer &atr);

protected:
    Buffer atrPattern_;
    Buffer atrMask_;
};
