// The watch that sees a client's reset while nothing is read, on real loopback connections: a
// byte of TCP urgent data, which any client may send, is no reset; a reset is.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "NetError.h"
#include "SessionReplies.h"

namespace net = boost::asio;
using net::ip::tcp;

namespace {

struct Pair {
    net::io_context io;
    tcp::socket client{io};
    tcp::socket server{io};

    Pair() {
        tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }

    void SendUrgent(char byte) { ASSERT_EQ(::send(client.native_handle(), &byte, 1, MSG_OOB), 1); }

    // The client's end as a reset: no FIN, an RST.
    void Reset() {
        client.set_option(net::socket_base::linger(true, 0));
        client.close();
    }

    // Waits until one of `events` shows on the server's socket.
    short Ready(short events) { return Poll(events, 5000); }
    // Whether urgent data waits now.
    bool UrgentPending() { return (Poll(POLLPRI, 0) & POLLPRI) != 0; }

    short Poll(short events, int milliseconds) {
        pollfd state{server.native_handle(), events, 0};
        EXPECT_GE(::poll(&state, 1, milliseconds), 0);
        return state.revents;
    }
};

struct Probe {
    std::vector<boost::system::error_code> wakes;
    void OnWatch(boost::system::error_code ec) { wakes.push_back(ec); }
};

}  // namespace

struct SocketCase {
    const char *name;
    void (*act)(Pair &);
    bool failed;
    int error;  // the pending error reported, 0 for none
};

// What the watch's wake is taken for, after each thing a client can do to its socket.
TEST(SocketHasFailed, TellsAResetFromUrgentData) {
    const SocketCase cases[] = {
        {"urgent byte", [](Pair &p) { p.SendUrgent('!'); }, false, 0},
        {"half-close", [](Pair &p) { p.client.shutdown(tcp::socket::shutdown_send); }, false, 0},
        {"reset", [](Pair &p) { p.Reset(); }, true, ECONNRESET},
        {"closed both ways",
         [](Pair &p) {
             p.client.close();
             p.server.shutdown(tcp::socket::shutdown_send);
         },
         true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        c.act(pair);
        // What the client did has arrived once the server's socket shows it.
        ASSERT_NE(pair.Ready(POLLPRI | POLLIN | POLLRDHUP), 0);
        boost::system::error_code ec;
        EXPECT_EQ(SocketHasFailed(pair.server.native_handle(), ec), c.failed);
        EXPECT_EQ(ec.value(), c.error);
    }
}

// The urgent byte is taken out of band, so it cannot wake the watch again; the ordinary bytes
// around it arrive as they were sent.
TEST(SocketHasFailed, TakesTheUrgentByteAndLeavesTheStream) {
    Pair pair;
    net::write(pair.client, net::buffer(std::string("ab")));
    pair.SendUrgent('!');
    net::write(pair.client, net::buffer(std::string("cd")));
    ASSERT_NE(pair.Ready(POLLPRI) & POLLPRI, 0);
    boost::system::error_code ec;
    EXPECT_FALSE(SocketHasFailed(pair.server.native_handle(), ec));
    EXPECT_FALSE(pair.UrgentPending());
    std::string got(4, '\0');
    net::read(pair.server, net::buffer(got));
    EXPECT_EQ(got, "abcd");
}

// A session's watch reports nothing for urgent data and stays armed: the reset that follows is
// reported, once.
TEST(SessionRepliesWatch, UrgentDataIsNoResetAndTheWatchStaysArmed) {
    Pair pair;
    SessionReplies<int> replies([](std::function<void()>) {});
    auto probe = std::make_shared<Probe>();
    replies.Watch(probe, pair.server);

    pair.SendUrgent('!');
    // The watch woke and took the byte.
    ASSERT_NE(pair.Ready(POLLPRI) & POLLPRI, 0);
    for (int i = 0; i < 100 && pair.UrgentPending(); ++i) pair.io.run_one_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(pair.UrgentPending());
    EXPECT_TRUE(probe->wakes.empty());

    pair.Reset();
    for (int i = 0; i < 100 && probe->wakes.empty(); ++i) pair.io.run_one_for(std::chrono::milliseconds(100));
    ASSERT_EQ(probe->wakes.size(), 1u);
    EXPECT_EQ(probe->wakes[0].value(), ECONNRESET);
}
