#pragma once

#include <memory>

#include <winscard.h>

#include "Buffer.h"

// One card connection. The handle belongs to the context of the manager that connected it and
// is usable only while that manager lives; destroying the object does not disconnect.
class PcscCard : public std::enable_shared_from_this<PcscCard> {
public:
    // protocol: the protocol that the connect negotiated (SCARD_PROTOCOL_T0 or _T1).
    PcscCard(SCARDHANDLE handle, DWORD protocol);
    virtual ~PcscCard() = default;

    // Sends one command APDU; returns the whole response, status word included.
    Buffer Transmit(const Buffer &command);
    // The same exchange for a command whose data are secret (a PIN): the log shows only the
    // command header.
    Buffer TransmitSecret(const Buffer &command);

    void Reconnect();
    void Disconnect(DWORD disposition);

    SCARDHANDLE GetHandle() const;
    DWORD GetProtocol() const;

private:
    Buffer Exchange(const Buffer &command, bool secret);

    SCARDHANDLE handle_;
    DWORD protocol_;
};

using PcscCardPtr = std::shared_ptr<PcscCard>;
