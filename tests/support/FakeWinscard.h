#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <winscard.h>

#include "Buffer.h"

// The scripted state behind the stand-in winscard functions. Tests set it up with ResetFake() and
// the fields below, then read back what the code under test did.
struct FakePcsc {
    // SCardEstablishContext
    LONG establishResult = SCARD_S_SUCCESS;
    SCARDCONTEXT establishHandle = 7;  // written into the handle whatever the result
    std::function<void()> onEstablish;  // runs inside the call, with the fake unlocked
    // SCardListReaders: the names, joined into a multi-string
    LONG listResult = SCARD_S_SUCCESS;
    std::vector<std::string> readers;
    std::function<void(FakePcsc &)> afterList;  // runs at the end of each listing, on the locked fake
    // SCardConnect / SCardReconnect; a reader named in connectResultOf answers its connect with
    // its own result. Each card connected gets a handle of its own, from 42 up.
    LONG connectResult = SCARD_S_SUCCESS;
    std::map<std::string, LONG> connectResultOf;
    DWORD protocol = SCARD_PROTOCOL_T1;
    // SCardStatus
    LONG statusResult = SCARD_S_SUCCESS;
    Buffer atr{0x3B, 0x80, 0x80, 0x01, 0x01};
    // SCardTransmit: answered in turn; once they run out, 90 00. An exchange numbered in
    // transmitResultAt (from 0, in the order sent) fails with its own result.
    LONG transmitResult = SCARD_S_SUCCESS;
    std::map<std::size_t, LONG> transmitResultAt;
    std::deque<Buffer> responses;
    // SCardDisconnect
    LONG disconnectResult = SCARD_S_SUCCESS;
    // SCardGetStatusChange; when empty it times out after the timeout
    std::function<LONG(DWORD, SCARD_READERSTATE *, DWORD)> statusChange;

    // What happened
    int established = 0;  // contexts opened
    std::vector<SCARDCONTEXT> released;
    std::vector<std::string> connected;  // the reader of every connect, in order, failed ones too
    std::vector<SCARDHANDLE> cards;  // the handle of every card connected
    std::vector<DWORD> disconnects;  // the disposition of every disconnect, failed ones too
    std::vector<SCARDHANDLE> disconnected;  // the cards whose disconnect succeeded
    std::vector<Buffer> sent;
    std::vector<const SCARD_IO_REQUEST *> sentPci;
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
