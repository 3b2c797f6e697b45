// The card path of one basic-data request, straight on PC/SC with nothing around it: context,
// readers, connect, status, SELECT, both record reads, unpower, release. Runs it N times against
// the first reader, as the reference for the service's own time per call.
//
//   pcsc_sequence N [LOCKFILE]
//   pcsc_sequence N sign AU
//
// With LOCKFILE each sequence runs under an exclusive lock on that file, so that several of these
// processes take turns on the card the way the service's connections do. Prints the calls per
// second and the first start and last end on the monotonic clock, in seconds. With "sign" it runs
// the card path of one signing request instead: SELECT, element 0, challenge, authentication with
// the 32 bytes AU given in hexadecimal.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool Transmit(SCARDHANDLE card, DWORD protocol, const std::vector<BYTE> &command) {
    BYTE response[258];
    DWORD length = sizeof response;
    const SCARD_IO_REQUEST *pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    const LONG rc = SCardTransmit(card, pci, command.data(), command.size(), nullptr, response, &length);
    return rc == SCARD_S_SUCCESS && length >= 2 && response[length - 2] == 0x90 && response[length - 1] == 0x00;
}

// The signing path's card commands after the SELECT; empty for the basic-data path.
std::vector<std::vector<BYTE>> gSignCommands;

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
                 Transmit(card, protocol, select);
            if (gSignCommands.empty()) {
                ok = ok && Transmit(card, protocol, read11) && Transmit(card, protocol, read24);
            } else {
                for (const auto &command : gSignCommands) ok = ok && Transmit(card, protocol, command);
            }
            ok = SCardDisconnect(card, SCARD_UNPOWER_CARD) == SCARD_S_SUCCESS && ok;
        }
    }
    SCardReleaseContext(context);
    return ok;
}

double Seconds(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

int main(int argc, char *argv[]) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    int lock = -1;
    if (argc > 3 && std::string(argv[2]) == "sign") {
        std::vector<BYTE> auth = {0x00, 0x82, 0x11, 0x12, 0x20};
        const std::string hex = argv[3];
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            auth.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        auth.push_back(0x10);
        gSignCommands = {{0x00, 0xCA, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, {0x00, 0x84, 0x00, 0x00, 0x08}, auth};
    } else if (argc > 2) {
        lock = open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0) {
            std::perror(argv[2]);
            return 1;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (lock >= 0 && flock(lock, LOCK_EX) != 0) {
            std::perror("flock");
            return 1;
        }
        const bool ok = OneSequence();
        if (lock >= 0) flock(lock, LOCK_UN);
        if (!ok) {
            std::fprintf(stderr, "sequence %d failed\n", i);
            return 1;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    std::printf("%.1f %.6f %.6f\n", count / std::chrono::duration<double>(end - start).count(), Seconds(start),
                Seconds(end));
    return 0;
}
