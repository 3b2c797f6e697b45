// The listener on real loopback ports, with sessions that fail to be built through the test
// build's seam: a port must go on accepting after a session could not be made.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include "GlobalConfigure.h"
#include "IoContextPool.h"
#include "WebListener.h"

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// The OS picks an unused loopback port for an acceptor bound to port 0. The probe closes on
// return, so the port is only likely to be still free when the listener binds it.
uint16_t FreePort() {
    net::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// Counts the sessions the listener tries to build; the first one of all fails.
class SessionSeam {
public:
    SessionSeam() {
        // Runs under the mutex and notifies before it throws, so WaitFor(1) also sees the failed
        // attempt. Only attempt 1 throws, and every later attempt builds its session normally.
        WebListener::beforeSessionForTest = [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++attempts_;
            changed_.notify_all();
            if (attempts_ == 1) throw std::runtime_error("no memory for a session");
        };
    }
    // Clears the hook so that later tests build their sessions without it.
    ~SessionSeam() { WebListener::beforeSessionForTest = nullptr; }

    // Returns false after 20 s without reaching the count. The test turns that into a failed
    // assertion rather than a hang.
    bool WaitFor(int attempts) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return attempts_ >= attempts; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int attempts_ = 0;
};

class RunningListener {
public:
    explicit RunningListener(const std::shared_ptr<GlobalConfigure> &configure)
        : pool_(2), ssl_(net::ssl::context::tlsv12) {
        std::make_shared<WebListener>(pool_, ssl_, configure)->Run();
        pool_.Start();
    }
    // Stopping and joining the pool in the body means no handler is still running when the
    // members, ssl_ first, are destroyed.
    ~RunningListener() {
        pool_.Stop();
        pool_.Join();
    }

private:
    IoContextPool pool_;
    net::ssl::context ssl_;
};

}  // namespace

TEST(WebListener, APortAcceptsOnAfterASessionCouldNotBeBuilt) {
    struct Case {
        const char *port;
    };
    // Each case has its own configuration, ports, seam and listener, so the first, failing attempt
    // always lands on the port under test.
    for (const Case &c : {Case{"http"}, Case{"https"}, Case{"websocket"}}) {
        SCOPED_TRACE(c.port);
        auto configure = std::make_shared<GlobalConfigure>();
        configure->SetListenerPort(FreePort());
        configure->SetListenerSslPort(FreePort());
        configure->SetListenerWebsocketPort(FreePort());
        const std::string port = c.port;
        const uint16_t number = port == "http"    ? configure->GetListenerPort()
                                : port == "https" ? configure->GetListenerSslPort()
                                                  : configure->GetListenerWebsocketPort();
        // The seam is made before the listener, so the hook is set before any accept. Being
        // destroyed after the listener, it is cleared only once the pool has been joined.
        SessionSeam seam;
        RunningListener listener(configure);

        net::io_context client;
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), number);
        tcp::socket refused(client);
        refused.connect(endpoint);
        ASSERT_TRUE(seam.WaitFor(1));
        // The failed session's socket is closed: the client sees the end, not a hang.
        char byte = 0;
        boost::system::error_code ec;
        // Either EOF or a reset shows that the failed session's socket was closed.
        net::read(refused, net::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();

        tcp::socket served(client);
        served.connect(endpoint);
        // A second attempt proves that the accept loop started again after the failure.
        ASSERT_TRUE(seam.WaitFor(2)) << "the port stopped accepting";
        // Only the plain-HTTP port is sent a request. The https and websocket cases check only
        // that the connection was accepted.
        if (port == "http") {
            const std::string request = "GET /api/GetVersion HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            net::write(served, net::buffer(request));
            std::string answer(12, '\0');
            net::read(served, net::buffer(&answer[0], answer.size()));
            // The request is HTTP/1.0, and exactly 12 bytes are read, enough for the status line's
            // version and code.
            EXPECT_EQ("HTTP/1.0 200", answer);
        }
    }
}
