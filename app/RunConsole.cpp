#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "CardWorker.h"
#include "GlobalConfigure.h"
#include "InstanceLock.h"
#include "IoContextPool.h"
#include "LogManager.h"
#include "ProcessLimits.h"
#include "Run.h"
#include "StopSignals.h"
#include "WebListener.h"
#include "WhiteSiteLoader.h"

namespace asio = boost::asio;

namespace {

// How long a stop waits for the card job that runs: the whole stop must take under 2 s.
constexpr std::chrono::milliseconds kCardWorkerWait{1000};

}  // namespace

int RunConsole(std::shared_ptr<GlobalConfigure> configure) {
    boost::system::error_code ec;
    asio::ip::make_address(configure->GetListenerIP(), ec);
    if (ec) {
        std::cerr << "ListenerIP is not a numeric IPv4 or IPv6 address: " << configure->GetListenerIP() << std::endl;
        return kExitBadStart;
    }

    const int lockFd = InstanceLock::Take();
    if (lockFd == InstanceLock::kHeldElsewhere) {
        return -9;
    }

    int threadCount = configure->GetMaxThreads() - 1;
    if (threadCount < 1) {
        LOG_WARNING << "MaxThreads:" << configure->GetMaxThreads() << " is below 2, running one I/O thread";
        threadCount = 1;
    }

    RaiseOpenFilesLimit();
    IoContextPool pool(static_cast<size_t>(threadCount));

    asio::signal_set signals(pool.Main(), SIGINT, SIGTERM);
    signals.async_wait([&pool](const boost::system::error_code &, int) {
        LOG_DEBUG << "signal begin";
        pool.Stop();
        LOG_DEBUG << "signal end";
    });
    // A stop that came while the key file, the lock or the address were dealt with has been
    // held back until now (main blocks SIGINT and SIGTERM first thing); from here on the signal
    // set takes it, and the I/O threads act on it as soon as they run.
    AcceptStopSignals();

    asio::ssl::context ssl(asio::ssl::context::tlsv12);

    if (configure->GetEnableSSL() || configure->GetEnableWebsocket()) {
        ssl.use_certificate_file(configure->GetCertFile(), asio::ssl::context::pem, ec);
        if (ec) {
            LOG_ERROR << "ec:" << ec << ",message:" << ec.message();
            return -1;
        }
        ssl.use_rsa_private_key_file(configure->GetPrivateKeyFile(), asio::ssl::context::pem, ec);
        if (ec) {
            LOG_ERROR << "ec:" << ec << ",message:" << ec.message();
            return -2;
        }
    }

    // Stopped and joined below once the I/O threads are done; its destructor does the same on
    // an early exit.
    WhiteSiteLoader loader(configure);

    std::make_shared<WebListener>(pool, ssl, configure)->Run();

    // Started before the I/O threads, which hand it every card operation.
    CardWorker::GetInstance();

    try {
        pool.Start();
    } catch (const std::exception &e) {
        // The process or user limit can refuse threads: a service with fewer threads than asked
        // for is not what was configured, so the ones that did start have been taken down again.
        LOG_ERROR << "io threads started:" << pool.Started() << " of " << threadCount << ",error:" << e.what();
        std::cerr << "tavolu: cannot start " << threadCount << " I/O threads (" << pool.Started()
                  << " started): " << e.what() << std::endl;
        return kExitBadStart;
    }
    pool.Join();
    loader.Stop();
    // A signing exchange that waits on the back-end hears the worker's stop and gives up. The
    // card worker may still be stuck in a PC/SC call that never returns: it is left behind only
    // with the process ending at once, and no destructor may run under it.
    if (!CardWorker::GetInstance().Stop(kCardWorkerWait)) {
        LogManager::Flush();
        std::_Exit(0);
    }
    return 0;
}
