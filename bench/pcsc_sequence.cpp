// The card path of one basic-data request, straight on PC/SC with nothing around it: context,
// readers, connect, status, SELECT, both record reads, unpower, release. Runs it N times against
// the first reader and prints the calls per second, as the reference for the service's own rate.
#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool Transmit(SCARDHANDLE card, DWORD protocol, const std::vector<BYTE> &command) {
    BYTE response[258];
    DWORD length = sizeof response;
    const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    const LONG rc = SCardTransmit(card, pci, command.data(), command.size(), nullptr, response, &length);
    return rc == SCARD_S_SUCCESS && length >= 2 && response[length - 2] == 0x90 && response[length - 1] == 0x00;
}

bool OneSequence() {
    static const std::vector<BYTE> select = {0x00, 0xA4, 0x04, 0x00, 0x0F, 0xF0, 0x7A, 0x3C, 0x00, 0x09, 0x00, 0x00,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11};
    static const std::vector<BYTE> read11 = {0x00, 0xCA, 0x11, 0x00, 0x02, 0x00, 0x00, 0x00};
    static const std::vector<BYTE> read24 = {0x00, 0xCA, 0x24, 0x00, 0x02, 0x00, 0x00, 0x00};
    SCARDCONTEXT context;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    bool ok = false;
    char readers[4096];
    DWORD readersLength = sizeof readers;
    if (SCardListReaders(context, nullptr, readers, &readersLength) == SCARD_S_SUCCESS) {
        SCARDHANDLE card;
        DWORD protocol;
        if (SCardConnect(context, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                         &protocol) == SCARD_S_SUCCESS) {
            char name[256];
            DWORD nameLength = sizeof name, state, atrLength = MAX_ATR_SIZE;
            BYTE atr[MAX_ATR_SIZE];
            ok = SCardStatus(card, name, &nameLength, &state, &protocol, atr, &atrLength) == SCARD_S_SUCCESS &&
                 Transmit(card, protocol, select) && Transmit(card, protocol, read11) &&
                 Transmit(card, protocol, read24);
            ok = SCardDisconnect(card, SCARD_UNPOWER_CARD) == SCARD_S_SUCCESS && ok;
        }
    }
    SCardReleaseContext(context);
    return ok;
}

}  // namespace

int main(int argc, char *argv[]) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (!OneSequence()) {
            std::fprintf(stderr, "sequence %d failed\n", i);
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.1f\n", count / seconds);
    return 0;
}
