/*
 * Declares the card factory that builds PcscJavaCard objects while keeping the base ATR test.
 */
#pragma once

#include "PcscCardFactory.h"

class PcscJavaCardFactory : public PcscCardFactory {
public:
    PcscJavaCardFactory();

    PcscCardPtr CreateCard(std::shared_ptr<PcscManager> manager, PcscHandle handle, PcscWord protocol,
                           const Buffer &atr) override;
};
