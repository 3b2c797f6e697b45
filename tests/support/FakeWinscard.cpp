// Stand-ins for the winscard functions the card code calls. Being defined in the program, they
// take the place of libpcsclite's.
#include "FakeWinscard.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// fakeMutex guards the one shared FakePcsc; each function below reads and changes it only through
// FakeAccess, so a call from any thread sees and updates the scripted state as one step.
std::mutex fakeMutex;
FakePcsc fake;

}  // namespace

FakeAccess::FakeAccess() : lock_(fakeMutex) {}

FakePcsc *FakeAccess::operator->() {
    return &fake;
}

FakePcsc &FakeAccess::operator*() {
    return fake;
}

void ResetFake() {
    FakeAccess access;
    *access = FakePcsc();
}

extern "C" {

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    // The hook is copied out and run with the lock dropped, so it may take FakeAccess itself
    // without deadlocking; the result is then read under a fresh lock, so a hook may still change
    // establishResult and the count follows what is returned.
    std::function<void()> hook;
    {
        FakeAccess f;
        *context = f->establishHandle;
        hook = f->onEstablish;
    }
    if (hook) {
        hook();
    }
    FakeAccess f;
    if (f->establishResult == SCARD_S_SUCCESS) {
        ++f->established;
    }
    return f->establishResult;
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
    FakeAccess f;
    f->released.push_back(context);
    return SCARD_S_SUCCESS;
}

LONG SCardListReaders(SCARDCONTEXT, LPCSTR, LPSTR readers, LPDWORD length) {
    FakeAccess f;
    if (f->listResult != SCARD_S_SUCCESS) {
        return f->listResult;
    }
    // Each name ends in a zero byte and one more zero ends the list: readers "A" and "B" give
    // "A\0B\0\0", 5 bytes, and no readers give a single zero byte.
    std::string multi;
    for (const auto &name : f->readers) {
        multi += name;
        multi += '\0';
    }
    multi += '\0';
    if (multi.size() > *length) {
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(readers, multi.data(), multi.size());
    *length = multi.size();
    // afterList runs with the lock still held, so it must change the state through its argument,
    // not through a new FakeAccess.
    if (f->afterList) {
        f->afterList(*f);
    }
    return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT, LPCSTR reader, DWORD, DWORD, LPSCARDHANDLE card, LPDWORD protocol) {
    FakeAccess f;
    // The reader is recorded before the result is chosen, so failed connects appear in connected
    // too; an entry in connectResultOf wins over connectResult.
    f->connected.emplace_back(reader);
    const auto own = f->connectResultOf.find(reader);
    const LONG result = own != f->connectResultOf.end() ? own->second : f->connectResult;
    if (result != SCARD_S_SUCCESS) {
        return result;
    }
    *card = static_cast<SCARDHANDLE>(42 + f->cards.size());
    f->cards.push_back(*card);
    *protocol = f->protocol;
    return SCARD_S_SUCCESS;
}

LONG SCardReconnect(SCARDHANDLE, DWORD, DWORD, DWORD, LPDWORD protocol) {
    FakeAccess f;
    *protocol = f->protocol;
    return f->connectResult;
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    FakeAccess f;
    f->disconnects.push_back(disposition);
    if (f->disconnectResult == SCARD_S_SUCCESS) {
        f->disconnected.push_back(card);
    }
    return f->disconnectResult;
}

LONG SCardStatus(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE atr, LPDWORD atrLength) {
    FakeAccess f;
    if (f->statusResult != SCARD_S_SUCCESS) {
        return f->statusResult;
    }
    std::memcpy(atr, f->atr.data(), f->atr.size());
    *atrLength = f->atr.size();
    return SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST *sendPci, LPCBYTE command, DWORD commandLength,
                   SCARD_IO_REQUEST *, LPBYTE response, LPDWORD responseLength) {
    FakeAccess f;
    // The exchange number is the count sent before this one, so key 0 in transmitResultAt is the
    // first command; the command is recorded even when the exchange then fails.
    const auto own = f->transmitResultAt.find(f->sent.size());
    const LONG result = own != f->transmitResultAt.end() ? own->second : f->transmitResult;
    f->sent.emplace_back(command, command + commandLength);
    f->sentPci.push_back(sendPci);
    if (result != SCARD_S_SUCCESS) {
        return result;
    }
    // An empty queue answers 90 00; a queued answer is removed even when it then does not fit and
    // SCARD_E_INSUFFICIENT_BUFFER is returned.
    Buffer answer{0x90, 0x00};
    if (!f->responses.empty()) {
        answer = f->responses.front();
        f->responses.pop_front();
    }
    if (answer.size() > *responseLength) {
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(response, answer.data(), answer.size());
    *responseLength = answer.size();
    return SCARD_S_SUCCESS;
}

LONG SCardGetStatusChange(SCARDCONTEXT, DWORD timeout, SCARD_READERSTATE *states, DWORD count) {
    // The call is counted under the lock and the script runs unlocked; without a script the call
    // sleeps the whole timeout in milliseconds before SCARD_E_TIMEOUT.
    std::function<LONG(DWORD, SCARD_READERSTATE *, DWORD)> script;
    {
        FakeAccess f;
        ++f->statusChangeCalls;
        script = f->statusChange;
    }
    if (script) {
        return script(timeout, states, count);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    return SCARD_E_TIMEOUT;
}

}  // extern "C"
