#pragma once

#include <memory>

#include "Buffer.h"
#include "PcscTypes.h"

// One card connection. The handle belongs to the context of the manager that connected it and
// is usable only while that manager lives; destroying the object does not disconnect.
class PcscCard : public std::enable_shared_from_this<PcscCard> {
public:
    // protocol: the protocol that the connect negotiated (SCARD_PROTOCOL_T0 or _T1).
    PcscCard(PcscHandle handle, PcscWord protocol);
    virtual ~PcscCard() = default;

    // Sends one command APDU; returns the whole response, status word included.
    Buffer Transmit(const Buffer &command);
    // The same exchange for a command whose data are secret (a PIN): the log shows only the
    // command header.
    Buffer TransmitSecret(const Buffer &command);

    void Reconnect();
    void Disconnect(PcscWord disposition);
    // Disconnects and powers the card down, so that the next connect finds it reset.
    void Unpower();

    PcscHandle GetHandle() const;
    PcscWord GetProtocol() const;

private:
    Buffer Exchange(const Buffer &command, bool secret);

    PcscHandle handle_;
    PcscWord protocol_;
};

using PcscCardPtr = std::shared_ptr<PcscCard>;
