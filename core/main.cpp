#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/program_options/errors.hpp>

#include "BusinessUtil.h"
#include "CardWorker.h"
#include "Const.h"
#include "GlobalConfigure.h"
#include "IoContextPool.h"
#include "LogManager.h"
#include "ProgramOptions.h"
#include "WebListener.h"
#include "WhiteSiteLoader.h"

namespace asio = boost::asio;

namespace {

constexpr int kExitBadStart = 1;
// How long a stop waits for the card job that runs: the whole stop must take under 2 s.
constexpr std::chrono::milliseconds kCardWorkerWait{1000};

// Takes the single-instance lock. Returns the descriptor (kept open for the life of the process
// so that the lock lasts), -1 when the service must run without the lock, or -2 when another
// instance holds it.
int TakeInstanceLock() {
    // A planted link or special file in /tmp must not make the service write where someone
    // else chose: no links, a regular file only, and not readable into other programs.
    int fd = ::open(Const::C_TAVOLU_PID, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    int rc = -1;
    int error = 0;
    if (fd < 0) {
        error = errno;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = errno;
        } else if (!S_ISREG(st.st_mode)) {
            error = EINVAL;
        }
        if (error != 0) {
            ::close(fd);
            fd = -1;
        } else {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
            if (rc != 0) error = errno;
        }
    }
    LOG_DEBUG << "flock rc:" << rc;
    if (rc == 0) {
        const pid_t pid = ::getpid();
        if (::pwrite(fd, &pid, sizeof pid, 0) != static_cast<ssize_t>(sizeof pid)) {
            LOG_DEBUG << "pid write errno:" << errno;
        }
        return fd;
    }
    LOG_DEBUG << "flock errno:" << error << "," << EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    return error == EWOULDBLOCK ? -2 : -1;
}

// Until the service's signal set exists, a SIGINT or SIGTERM would end the process by its
// default action (status -15 for a stop that is no failure). They are held pending instead, and
// threads started meanwhile inherit the mask.
void HoldStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void AcceptStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

}  // namespace

int RunConsole(std::shared_ptr<GlobalConfigure> configure) {
    boost::system::error_code ec;
    asio::ip::make_address(configure->GetListenerIP(), ec);
    if (ec) {
        std::cerr << "ListenerIP is not a numeric IPv4 or IPv6 address: " << configure->GetListenerIP() << std::endl;
        return kExitBadStart;
    }

    const int lockFd = TakeInstanceLock();
    if (lockFd == -2) {
        return -9;
    }

    int threadCount = configure->GetMaxThreads() - 1;
    if (threadCount < 1) {
        LOG_WARNING << "MaxThreads:" << configure->GetMaxThreads() << " is below 2, running one I/O thread";
        threadCount = 1;
    }

    IoContextPool pool(static_cast<size_t>(threadCount));

    asio::signal_set signals(pool.Main(), SIGINT, SIGTERM);
    signals.async_wait([&pool](const boost::system::error_code &, int) {
        LOG_DEBUG << "signal begin";
        pool.Stop();
        LOG_DEBUG << "signal end";
    });
    // A stop that came while the key file, the lock or the address were dealt with has been
    // held back until now; from here on the signal set takes it, and the I/O threads act on it
    // as soon as they run.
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
    // The card worker may be stuck in a PC/SC call that never returns. It is left behind only
    // with the process ending at once: no destructor may run under it.
    if (!CardWorker::GetInstance().Stop(kCardWorkerWait)) {
        LogManager::Flush();
        std::_Exit(0);
    }
    return 0;
}

int RunKill(std::shared_ptr<GlobalConfigure>) {
    pid_t pid = 0;
    bool complete = false;
    bool held = false;
    // Only a regular file of our own user counts, and only while an instance still holds its
    // lock: the file keeps the last id after that instance ended, and the id may by now belong
    // to any process.
    const int fd = ::open(Const::C_TAVOLU_PID, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            complete = ::pread(fd, &pid, sizeof pid, 0) == static_cast<ssize_t>(sizeof pid);
            if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
                // Nobody holds it; let go at once so that a service starting now is not refused.
                ::flock(fd, LOCK_UN);
            } else {
                held = errno == EWOULDBLOCK;
            }
        }
        ::close(fd);
    }
    if (!complete) pid = 0;
    LOG_DEBUG << "kill pid:" << pid;
    if (complete && pid > 0 && held) {
        return ::kill(pid, SIGTERM) == 0 ? 0 : 1;
    }
    return 1;
}

int main(int argc, char *argv[]) {
    HoldStopSignals();
    try {
        std::shared_ptr<GlobalConfigure> configure;
        try {
            configure = ProgramOptions::LoadConfigure(argc, argv);
        } catch (const boost::program_options::error &e) {
            std::cerr << e.what() << std::endl;
            return kExitBadStart;
        }
        LogManager::Init(configure);

        if (!configure->GetWorkPath().empty() && ::chdir(configure->GetWorkPath().c_str()) != 0) {
            std::cerr << "WorkPath cannot be entered: " << configure->GetWorkPath() << ": " << std::strerror(errno)
                      << std::endl;
            return kExitBadStart;
        }

        const std::string &action = configure->GetAction();
        if (action == "console") {
            // Before the lock: a service that cannot have its keys does not start (the refusal
            // reaches the catch below, which prints it and exits with 1).
            if (!configure->GetKeyFile().empty()) BusinessUtil::LoadKeyFile(configure->GetKeyFile());
            return RunConsole(configure);
        }
        if (action == "kill") return RunKill(configure);
        return -1;
    } catch (const std::exception &e) {
        std::cerr << "tavolu: " << e.what() << std::endl;
        return kExitBadStart;
    }
}
