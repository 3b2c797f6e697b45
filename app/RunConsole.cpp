#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <openssl/err.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include "CardWorker.h"
#include "Const.h"
#include "GlobalConfigure.h"
#include "InstanceLock.h"
#include "IoContextPool.h"
#include "LogManager.h"
#include "ProcessLimits.h"
#include "Run.h"
#include "StartupNotice.h"
#include "StopSignals.h"
#include "WebListener.h"
#include "WhiteSiteLoader.h"

namespace asio = boost::asio;

namespace {

// How long a stop waits for the card job that runs: the whole stop must take under 2 s.
constexpr std::chrono::milliseconds kCardWorkerWait{1000};

// OpenSSL 3 reports a file it cannot open as a system error, to which it gives no reason text
// (the message reads only "asio.ssl error"): the errno it carries says what went wrong.
std::string TlsFileReason(const boost::system::error_code &ec) {
    const unsigned long code = static_cast<unsigned int>(ec.value());
    if (ec.category() == asio::error::get_ssl_category() && ERR_SYSTEM_ERROR(code)) {
        return std::strerror(ERR_GET_REASON(code));
    }
    return ec.message();
}

void ReportTlsFile(const char *what, const char *option, const std::string &file, const boost::system::error_code &ec) {
    std::error_code ignored;
    const std::filesystem::path path = std::filesystem::absolute(file, ignored);
    StartupNotice::Print(std::string(what) + " " + (path.empty() ? file : path.string()) + " (" + option +
                         ") cannot be loaded: " + TlsFileReason(ec));
}

// With the log at its defaults the listener's warnings show nowhere: each port that could not be
// opened gets its line here. A service with no port at all serves nobody, so then one line names
// them all and the start fails (false).
bool ReportUnopenedPorts(const WebListener &listener) {
    if (listener.AnyOpen()) {
        for (const auto &unopened : listener.Unopened()) {
            StartupNotice::Print(unopened.port + " cannot be opened: " + unopened.reason +
                                 "; the service runs without it");
        }
        return true;
    }
    std::string ports;
    for (const auto &unopened : listener.Unopened()) {
        ports += (ports.empty() ? "" : "; ") + unopened.port + ": " + unopened.reason;
    }
    LOG_ERROR << "open ports:0";
    StartupNotice::Print("no port can be opened, so the service ends: " + ports);
    return false;
}

// The process or user limit can refuse a thread. The system's reason alone ("Resource
// temporarily unavailable") does not tell the person who started the service what failed, so the
// line names the thread; the start then fails.
template <class Start>
bool StartThread(const char *thread, Start &&start) {
    try {
        start();
        return true;
    } catch (const std::exception &e) {
        LOG_ERROR << "thread:" << thread << ",error:" << e.what();
        StartupNotice::Print(std::string("cannot start the ") + thread + ": " + e.what());
        return false;
    }
}

}  // namespace

int RunConsole(std::shared_ptr<GlobalConfigure> configure) {
    boost::system::error_code ec;
    asio::ip::make_address(configure->GetListenerIP(), ec);
    if (ec) {
        StartupNotice::Print("ListenerIP is not a numeric IPv4 or IPv6 address: " + configure->GetListenerIP());
        return kExitBadStart;
    }

    pid_t holder = 0;
    std::string withoutLock;
    const int lockFd = InstanceLock::Take(&holder, &withoutLock);
    if (lockFd == InstanceLock::kHeldElsewhere) {
        StartupNotice::Print("another instance is running (" +
                             (holder > 0 ? "pid " + std::to_string(holder) + ", " : std::string()) + "lock " +
                             Const::C_TAVOLU_PID + "); stop it first, with Ctrl-C or --kill");
        return -9;
    }
    // The start goes on (a lock file of another user must not keep this user's service from
    // running), but nothing then keeps a second instance out, and --kill finds none to stop.
    if (lockFd == InstanceLock::kWithoutLock) {
        StartupNotice::Print(std::string("the lock ") + Const::C_TAVOLU_PID + " cannot be taken: " + withoutLock +
                             "; the service runs without the single-instance lock, and --kill cannot stop it");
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
    asio::ssl::context ssl(asio::ssl::context::tlsv12);

    if (configure->GetEnableSSL() || configure->GetEnableWebsocket()) {
        ssl.use_certificate_file(configure->GetCertFile(), asio::ssl::context::pem, ec);
        if (ec) {
            LOG_ERROR << "ec:" << ec << ",message:" << ec.message();
            ReportTlsFile("certificate", "CertFile", configure->GetCertFile(), ec);
            return -1;
        }
        ssl.use_rsa_private_key_file(configure->GetPrivateKeyFile(), asio::ssl::context::pem, ec);
        if (ec) {
            LOG_ERROR << "ec:" << ec << ",message:" << ec.message();
            ReportTlsFile("private key", "PrivateFileKey", configure->GetPrivateKeyFile(), ec);
            return -2;
        }
    }

    // Stopped and joined below once the I/O threads are done; its destructor does the same on
    // an early exit.
    std::optional<WhiteSiteLoader> loader;
    if (!StartThread("allowed-site loader thread", [&] { loader.emplace(configure); })) return kExitBadStart;

    {
        const auto listener = std::make_shared<WebListener>(pool, ssl, configure);
        // The loader stops with its destructor, and the lock goes with the process.
        if (!ReportUnopenedPorts(*listener)) return kExitBadStart;
        listener->Run();
    }

    // Started before the I/O threads, which hand it every card operation.
    if (!StartThread("card worker thread", [] { CardWorker::GetInstance(); })) return kExitBadStart;

    try {
        pool.Start();
    } catch (const std::exception &e) {
        // The process or user limit can refuse threads: a service with fewer threads than asked
        // for is not what was configured, so the ones that did start have been taken down again.
        LOG_ERROR << "io threads started:" << pool.Started() << " of " << threadCount << ",error:" << e.what();
        StartupNotice::Print("cannot start " + std::to_string(threadCount) + " I/O threads (" +
                             std::to_string(pool.Started()) + " started): " + e.what());
        return kExitBadStart;
    }
    // A stop that came during start-up has been held back until now (see StopSignals.h); the
    // signal set takes it, and the I/O threads act on it. Every thread has been started with the
    // stop signals held, so the main thread alone takes them from here on.
    AcceptStopSignals();
    pool.Join();
    // The stop has begun: any further stop signal stays pending until the process has ended.
    HoldStopSignals();
    loader->Stop();
    // A signing exchange that waits on the back-end hears the worker's stop and gives up. The
    // card worker may still be stuck in a PC/SC call that never returns: it is left behind only
    // with the process ending at once, and no destructor may run under it.
    if (!CardWorker::GetInstance().Stop(kCardWorkerWait)) {
        LogManager::Flush();
        std::_Exit(0);
    }
    return 0;
}
