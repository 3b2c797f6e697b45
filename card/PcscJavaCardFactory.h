#pragma once

#include "PcscCardFactory.h"

class PcscJavaCardFactory : public PcscCardFactory {
public:
    PcscJavaCardFactory();

    PcscCardPtr CreateCard(std::shared_ptr<PcscManager> manager, SCARDHANDLE handle, DWORD protocol,
                           const Buffer &atr) override;
};
