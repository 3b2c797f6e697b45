/*
 * Opens card connections on a named reader through its manager's PC/SC context. The reader holds
 * the manager only weakly, so each Connect first locks it, and the card manager builds the card
 * from the manager, the handle and the agreed protocol.
 */
#include "PcscReader.h"

#include <winscard.h>

#include "LogManager.h"
#include "PcscCardManager.h"
#include "PcscException.h"
#include "PcscManager.h"

PcscReader::PcscReader(std::shared_ptr<PcscManager> manager, const std::string &name)
    : manager_(manager), name_(name) {
    LOG_TRACE_FUNCTION();
}

PcscCardPtr PcscReader::Connect() {
    LOG_TRACE_FUNCTION();
    // Without a live manager its context may already be released, so the call is refused with an
    // invalid-handle code before SCardConnect could be given a dead context.
    const std::shared_ptr<PcscManager> manager = manager_.lock();
    if (!manager) {
        throw PcscException(PcscException::ToCode(SCARD_E_INVALID_HANDLE), "manager gone.");
    }
    SCARDHANDLE handle = 0;
    DWORD protocol = 0;
    PcscException::Check(SCardConnect(manager->GetContext(), name_.c_str(), SCARD_SHARE_SHARED,
                                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &handle, &protocol),
                         PcscException::CONNECT_FAIL);
    // The protocol is the one PC/SC agreed on out of T=0 and T=1.
    return PcscCardManager::GetInstance()->CreateCard(manager, handle, protocol);
}

const std::string &PcscReader::GetName() const {
    return name_;
}
