#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "PcscCard.h"
#include "PcscTypes.h"

class PcscCardFactory;
class PcscManager;

// The card-type registry: picks the factory that builds the card object from the card's ATR.
class PcscCardManager {
public:
    static std::shared_ptr<PcscCardManager> GetInstance();

    PcscCardManager();

    void RegisteCardType();
    // Throws PcscException when the ATR cannot be read; the card stays connected then.
    PcscCardPtr CreateCard(std::shared_ptr<PcscManager> manager, PcscHandle handle, PcscWord protocol);

private:
    std::list<std::shared_ptr<PcscCardFactory>> factories_;
    std::shared_ptr<PcscCardFactory> defaultFactory_;

    static std::shared_ptr<PcscCardManager> instance_;
    static std::once_flag instanceOnce_;
};
