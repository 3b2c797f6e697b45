// Allowed-site exchanges (connect, hello, message 90, close) per second against a back-end at
// 127.0.0.1:PORT, next to bare 1024-bit RSA key generations, which every hello makes once, in
// the same program and run. Prints, for each round, "exchange" and "keygen" with the rate per
// second of wall time and the rate per second of this process's CPU time (what is left of an
// exchange's wall time is spent waiting for the server); asserts nothing.
//
//   link_exchange KEYFILE PORT COUNT ROUNDS
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "BusinessUtil.h"
#include "CoRSA.h"
#include "GlobalConfigure.h"
#include "IccServerProtocol.h"
#include "LogManager.h"

namespace {

struct Rates {
    double wall;
    double cpu;
};

template <typename Fn>
Rates PerSecond(int count, Fn fn) {
    const std::clock_t cpuStart = std::clock();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) fn();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    return {count / took.count(), count / cpu};
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s KEYFILE PORT COUNT ROUNDS\n", argv[0]);
        return 2;
    }
    try {
        auto configure = std::make_shared<GlobalConfigure>();  // LogLevel 6: nothing is logged
        LogManager::Init(configure);
        BusinessUtil::LoadKeyFile(argv[1]);
        configure->SetServerDomain("127.0.0.1");
        configure->SetServerPort(static_cast<uint16_t>(std::atoi(argv[2])));
        const int count = std::atoi(argv[3]);
        const int rounds = std::atoi(argv[4]);
        for (int round = 0; round < rounds; ++round) {
            // Alternated, so that drift on a shared machine hits both alike.
            const Rates exchanges = PerSecond(count, [&] {
                if (IccServerProtocol(configure).GetWhiteSiteList().empty()) throw std::runtime_error("empty list");
            });
            const Rates keys = PerSecond(count, [] { CoRSA key(1024); });
            std::printf("exchange %.2f %.2f\nkeygen %.2f %.2f\n", exchanges.wall, exchanges.cpu, keys.wall, keys.cpu);
            std::fflush(stdout);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "link_exchange: %s\n", e.what());
        return 1;
    }
    return 0;
}
