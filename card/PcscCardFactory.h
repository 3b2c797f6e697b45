#pragma once

#include <memory>

#include "Buffer.h"
#include "PcscCard.h"
#include "PcscTypes.h"

class PcscManager;

// Builds card objects for the cards whose ATR, masked, shows the pattern.
class PcscCardFactory {
public:
    PcscCardFactory();
    virtual ~PcscCardFactory() = default;

    virtual bool IsCardType(PcscWord protocol, const Buffer &atr);
    virtual PcscCardPtr CreateCard(std::shared_ptr<PcscManager> manager, PcscHandle handle, PcscWord protocol,
                                   const Buffer &atr);

protected:
    Buffer atrPattern_;
    Buffer atrMask_;
};
