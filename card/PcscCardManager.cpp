/*
 * Keeps the one registry of card factories and uses it to turn a freshly connected handle into a
 * card object. GetInstance builds and fills the registry exactly once. CreateCard then reads the
 * card's ATR with SCardStatus, offers it to each registered factory in order, and falls back to
 * the default factory when none accepts it. The protocol passed in reaches the factory unchanged.
 */
#include "PcscCardManager.h"

#include <algorithm>

#include <winscard.h>

#include "LogManager.h"
#include "PcscCardFactory.h"
#include "PcscException.h"
#include "PcscJavaCardFactory.h"

std::shared_ptr<PcscCardManager> PcscCardManager::instance_;
std::once_flag PcscCardManager::instanceOnce_;

std::shared_ptr<PcscCardManager> PcscCardManager::GetInstance() {
    LOG_TRACE_FUNCTION();
    // Filled before anyone can see it; afterwards only read, so CreateCard needs no lock.
    std::call_once(instanceOnce_, [] {
        auto registry = std::make_shared<PcscCardManager>();
        registry->RegisteCardType();
        instance_ = registry;
    });
    return instance_;
}

PcscCardManager::PcscCardManager() {
    LOG_TRACE_FUNCTION();
}

void PcscCardManager::RegisteCardType() {
    LOG_TRACE_FUNCTION();
    factories_.push_back(std::make_shared<PcscJavaCardFactory>());
    defaultFactory_ = std::make_shared<PcscCardFactory>();
}

PcscCardPtr PcscCardManager::CreateCard(std::shared_ptr<PcscManager> manager, PcscHandle handle, PcscWord protocol) {
    LOG_TRACE_FUNCTION();
    char readerName[256] = {};
    DWORD readerLength = sizeof(readerName);
    DWORD state = 0;
    DWORD statusProtocol = 0;
    BYTE atr[MAX_ATR_SIZE] = {};
    DWORD atrLength = sizeof(atr);
    // The reader name, state and reported protocol are requested only because SCardStatus fills
    // them; the ATR is the one value kept.
    PcscException::Check(SCardStatus(handle, readerName, &readerLength, &state, &statusProtocol, atr, &atrLength),
                         "SCardStatus fail:");
    const Buffer atrBytes(atr, atr + std::min<DWORD>(atrLength, sizeof(atr)));
    // Registration order decides: the first factory whose IsCardType accepts the ATR builds the
    // card.
    for (const auto &factory : factories_) {
        if (factory->IsCardType(protocol, atrBytes)) {
            return factory->CreateCard(manager, handle, protocol, atrBytes);
        }
    }
    return defaultFactory_->CreateCard(manager, handle, protocol, atrBytes);
}
