/*
 * Sends APDUs over one PC/SC card handle and manages that connection's reconnect and disconnect.
 * Transmit and TransmitSecret differ only in how Exchange logs the command. Both receive into a
 * fixed 1024-byte buffer and choose the protocol control block from the protocol stored at
 * construction or by Reconnect. A failing SCardTransmit becomes a PcscException through
 * PcscException::Check.
 */
#include "PcscCard.h"

#include <winscard.h>

#include "BufferUtil.h"
#include "LogManager.h"
#include "PcscException.h"

namespace {

constexpr size_t kResponseSize = 1024;
// CLA INS P1 P2 Lc: what a secret command may show of itself.
constexpr size_t kHeaderSize = 5;
const char kSendTitle[] = "SCardTransmit Send";
const char kRecvTitle[] = "SCardTransmit Recv";

void LogSecretCommand(const Buffer &command) {
    const size_t shown = std::min(command.size(), kHeaderSize);
    std::string dump;
    for (size_t i = 0; i < command.size(); ++i) {
        // A 13-byte PIN command logs as its five header bytes in hex followed by eight "**"
        // entries, each entry ending in '-'.
        dump += i < shown ? BufferUtil::ToHexString(command.begin() + i, command.begin() + i + 1) : "**";
        dump += '-';
    }
    LOG_DEBUG << kSendTitle << ",len:" << command.size() << ":" << dump;
}

}  // namespace

PcscCard::PcscCard(PcscHandle handle, PcscWord protocol) : handle_(handle), protocol_(protocol) {
    LOG_TRACE_FUNCTION();
}

Buffer PcscCard::Transmit(const Buffer &command) {
    LOG_TRACE_FUNCTION();
    return Exchange(command, false);
}

Buffer PcscCard::TransmitSecret(const Buffer &command) {
    LOG_TRACE_FUNCTION();
    return Exchange(command, true);
}

Buffer PcscCard::Exchange(const Buffer &command, bool secret) {
    if (secret) {
        LogSecretCommand(command);
    } else {
        BufferUtil::LogBuffer(kSendTitle, command);
    }
    Buffer response(kResponseSize);
    DWORD length = static_cast<DWORD>(response.size());
    SCARD_IO_REQUEST receive{0, sizeof(SCARD_IO_REQUEST)};
    // pcsc-lite refuses a control block of another protocol than the negotiated one, so a T=0
    // card must be sent the T=0 block.
    const SCARD_IO_REQUEST *send = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    PcscException::Check(SCardTransmit(handle_, send, command.data(), static_cast<DWORD>(command.size()), &receive,
                                       response.data(), &length),
                         "SCardTransmit:");
    // Keeps only the bytes the card returned; the min guards against a reported length larger than
    // the buffer.
    response.resize(std::min<size_t>(length, kResponseSize));
    BufferUtil::LogBuffer(kRecvTitle, response);
    return response;
}

void PcscCard::Reconnect() {
    LOG_TRACE_FUNCTION();
    DWORD protocol = 0;
    PcscException::Check(
        SCardReconnect(handle_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol),
        PcscException::CONNECT_FAIL);
    // Later exchanges choose their control block from this value, so it must follow the
    // renegotiated protocol.
    protocol_ = protocol;
}

void PcscCard::Disconnect(PcscWord disposition) {
    LOG_TRACE_FUNCTION();
    PcscException::Check(SCardDisconnect(handle_, disposition), PcscException::CONNECT_FAIL);
}

void PcscCard::Unpower() {
    Disconnect(SCARD_UNPOWER_CARD);
}

PcscHandle PcscCard::GetHandle() const {
    return handle_;
}

PcscWord PcscCard::GetProtocol() const {
    return protocol_;
}
