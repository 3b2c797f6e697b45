#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <winscard.h>

#include "Buffer.h"

// The scripted state behind the stand-in winscard functions. Tests set it up with Reset() and the
// fields below, then read back what the code under test did.
struct FakePcsc {
    // SCardEstablishContext
    LONG establishResult = SCARD_S_SUCCESS;
    SCARDCONTEXT establishHandle = 7;  // written into the handle whatever the result
    std::function<void()> onEstablish;  // runs inside the call, with the fake unlocked
    // SCardListReaders: the names, joined into a multi-string
    LONG listResult = SCARD_S_SUCCESS;
    std::vector<std::string> readers;
    // SCardConnect / SCardReconnect
    LONG connectResult = SCARD_S_SUCCESS;
    DWORD protocol = SCARD_PROTOCOL_T1;
    // SCardStatus
    LONG statusResult = SCARD_S_SUCCESS;
    Buffer atr{0x3B, 0x80, 0x80, 0x01, 0x01};
    // SCardTransmit: answered in turn; once they run out, 90 00
    LONG transmitResult = SCARD_S_SUCCESS;
    std::deque<Buffer> responses;
    // SCardGetStatusChange; when empty it times out after the timeout
    std::function<LONG(DWORD, SCARD_READERSTATE *, DWORD)> statusChange;

    // What happened
    std::vector<Buffer> sent;
    std::vector<const SCARD_IO_REQUEST *> sentPci;
    std::vector<SCARDCONTEXT> released;
    std::vector<DWORD> disconnects;
    int statusChangeCalls = 0;
};

// Locks the fake for the caller's scope.
class FakeAccess {
public:
    FakeAccess();
    FakePcsc *operator->();
    FakePcsc &operator*();

private:
    std::lock_guard<std::mutex> lock_;
};

void ResetFake();
