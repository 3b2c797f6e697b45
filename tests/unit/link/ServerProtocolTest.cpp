/*
 * Tests ServerProtocol's hello handling and its TCP connect. The parsing and message-building
 * tests build their input with helpers and check the ApiException status codes through CodeOf,
 * plus the warning lines captured by LogCapture. Each fixture test gets a fresh GlobalConfigure
 * and protocol. The connect tests use local acceptors: one that accepts, one closed to cause
 * refusal, and one with a full accept queue that makes a connect hang. With these they check
 * no-delay, refusal, the deadline and the stop flag.
 */
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "ApiException.h"
#include "BusinessUtil.h"
#include "CoRSA.h"
#include "GlobalConfigure.h"
#include "LogCapture.h"
#include "PemUtil.h"
#include "ServerProtocol.h"
#include "TestSupport.h"
#include "TripleDES.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int PKCS1_PADDING = 1;

// A public key whose modulus is 26 bytes: too small for 16 digits under PKCS#1 v1.5 padding
// (which needs the data length plus 11).
const std::string TINY_KEY_PEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MDYwDQYJKoZIhvcNAQEBBQADJQAwIgIbAIqVhOCTuMwcGab4O5vlvJHazyGMyA72\n"
    "ZbQHAgMBAAE=\n"
    "-----END PUBLIC KEY-----\n";

// Returns the status code of an ApiException, or 0 if fn returns normally. Other exception types
// propagate to the test.
int CodeOf(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const ApiException &e) {
        return e.GetStatusCode();
    }
    return 0;
}

// Builds the ciphertext ParseHelloMsg expects: padded 3DES in ECB mode under the key
// BusinessUtil::LKey gives.
Buffer HelloEncrypt(const Buffer &plain) {
    TripleDES des;
    des.setKey(BusinessUtil::LKey());
    des.SetMode(SymmetricAlgorithm::MODE_ECB);
    des.setPadding(true);
    return des.Encrypt(plain);
}

class ServerProtocolTest : public ::testing::Test {
protected:
    std::shared_ptr<GlobalConfigure> configure_ = std::make_shared<GlobalConfigure>();
    ServerProtocol protocol_{configure_};
};

// ParseHelloMsg requires "<E>" at the very end. It strips the marker from the caller's buffer in
// place before decrypting, and reports every failure as 8305.
TEST_F(ServerProtocolTest, ParseHelloMsgNeedsTheMarkerAndTheHelloKey) {
    Buffer good = HelloEncrypt(Bytes("Hello there"));
    const std::size_t cipherLength = good.size();
    const Buffer end = Bytes("<E>");
    good.insert(good.end(), end.begin(), end.end());
    EXPECT_EQ(protocol_.ParseHelloMsg(good), Bytes("Hello there"));
    EXPECT_EQ(good.size(), cipherLength) << "the marker is removed from the caller's buffer";

    struct Case {
        std::string name;
        Buffer received;
        std::string warning;
    };
    // Eight bytes form one whole 3DES block, so only the padding check can reject this input.
    Buffer undecryptable = Hex("0011223344556677");
    undecryptable.insert(undecryptable.end(), end.begin(), end.end());
    // The first three cases lack a trailing marker and log "not found eof.". The rest have the
    // marker but fail to decrypt, and the test only requires that some warning is logged.
    const Case cases[] = {
        {"empty", {}, "not found eof."},
        {"two bytes", Bytes("<E"), "not found eof."},
        {"marker not at the end", Bytes("abcdefgh<E>x"), "not found eof."},
        {"only the marker", Bytes("<E>"), ""},
        {"not a whole block", Bytes("abc<E>"), ""},
        {"wrong padding", undecryptable, ""},
    };
    for (const Case &c : cases) {
        LogCapture log(0);
        // A copy, because ParseHelloMsg changes the buffer it is given.
        Buffer received = c.received;
        EXPECT_EQ(CodeOf([&] { protocol_.ParseHelloMsg(received); }), 8305) << c.name;
        if (!c.warning.empty()) {
            EXPECT_TRUE(HasLine(log, "warning", c.warning)) << c.name << "\n" << log.Text();
        } else {
            EXPECT_NE(log.Text().find("|warning|"), std::string::npos) << c.name;
        }
    }
}

TEST_F(ServerProtocolTest, CombineKeyPutsTheSecondFirst) {
    // The second argument comes first: "1234567890123456" followed by "PART". An empty first part
    // leaves only the second.
    EXPECT_EQ(protocol_.CombineKey(Bytes("PART"), Bytes("1234567890123456")), Bytes("1234567890123456PART"));
    EXPECT_EQ(protocol_.CombineKey(Buffer(), Bytes("12")), Bytes("12"));
}

TEST_F(ServerProtocolTest, HelloMessagesHaveTheirLayout) {
    auto clientKey = std::make_shared<CoRSA>(1024);
    const Buffer a = protocol_.GetHelloMsg1(clientKey);
    // The message is "Hello " (6 bytes) followed by the client's 272-byte public PEM, 278 bytes in
    // all.
    ASSERT_EQ(a.size(), 278u);
    EXPECT_EQ(Buffer(a.begin(), a.begin() + 6), Bytes("Hello "));
    EXPECT_EQ(std::string(a.begin() + 6, a.end()), PemUtil::RsaPublicKeyToBuffer(clientKey));

    const Buffer digits = Bytes("0123456789012345");
    struct Case {
        int bits;
        std::string head;
        std::size_t size;
    };
    // The message is " <modulus bytes> ", then one RSA block, then "<E>". For 1024 bits that is 5
    // + 128 + 3 = 136 bytes; for 512 bits it is 4 + 64 + 3 = 71.
    for (const Case &c : {Case{1024, " 128 ", 136}, Case{512, " 64 ", 71}}) {
        auto serverKey = std::make_shared<CoRSA>(c.bits);
        const Buffer m = protocol_.GetHelloMsg2(serverKey, digits);
        ASSERT_EQ(m.size(), c.size) << c.bits;
        EXPECT_EQ(Buffer(m.begin(), m.begin() + c.head.size()), Bytes(c.head)) << c.bits;
        EXPECT_EQ(Buffer(m.end() - 3, m.end()), Bytes("<E>")) << c.bits;
        const Buffer block(m.begin() + c.head.size(), m.end() - 3);
        // Only the server's private half recovers the 16 digits from the block.
        EXPECT_EQ(serverKey->Decrypt(block, PKCS1_PADDING), digits) << c.bits;
    }
}

TEST_F(ServerProtocolTest, DigitsThatDoNotFitTheServerKeyAre8303) {
    LogCapture log(0);
    CoRSAPtr tiny = PemUtil::LoadRsaPublicKeyFromEvp(TINY_KEY_PEM);
    // 16 + 11 = 27 bytes exceeds the 26-byte modulus, so encryption fails and surfaces as 8303
    // with a warning.
    EXPECT_EQ(CodeOf([&] { protocol_.GetHelloMsg2(tiny, Bytes("0123456789012345")); }), 8303);
    EXPECT_NE(log.Text().find("|warning|"), std::string::npos) << log.Text();
}

// ---- the connect ----

TEST(ServerConnectTest, ConnectsToTheFirstAddressAndReportsRefusal) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back on the next line.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t port = acceptor.local_endpoint().port();
    tcp::socket socket(io);
    ServerProtocol::Connect(io, socket, "127.0.0.1", port);
    EXPECT_TRUE(socket.is_open());
    EXPECT_EQ(socket.remote_endpoint().port(), port);
    tcp::no_delay noDelay;
    socket.get_option(noDelay);
    // Connect must set TCP no-delay on the socket it opens.
    EXPECT_TRUE(noDelay.value()) << "the hello's two writes in a row must not wait for a delayed acknowledgement";

    // With the acceptor closed, nothing listens on the port, so the next connect is refused.
    acceptor.close();
    tcp::socket refused(io);
    try {
        ServerProtocol::Connect(io, refused, "127.0.0.1", port);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const boost::system::system_error &e) {
        EXPECT_EQ(e.code(), asio::error::connection_refused);
    }

    auto configure = std::make_shared<GlobalConfigure>();
    configure->SetServerDomain("127.0.0.1");
    configure->SetServerPort(port);
    // ConnectServer takes the address and port from the configuration and reports refusal as 4061
    // without logging it.
    ServerProtocol client(configure);
    tcp::socket viaSettings(io);
    LogCapture log(0);
    EXPECT_EQ(CodeOf([&] { client.ConnectServer(viaSettings); }), 4061);
    EXPECT_EQ(log.Text(), "") << "a failed connect is not logged";
}

// A listener whose accept queue is full drops further SYNs, as a server behind a filter
// would: the connect hangs until its deadline.
class FullListener {
public:
    // A backlog of 0 plus the filler's connection, which is never accepted, fill the accept queue.
    FullListener() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), true), filler_(io_) {
        acceptor_.listen(0);
        filler_.connect(acceptor_.local_endpoint());
    }
    uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket filler_;
};

TEST(ServerConnectTest, ConnectGivesUpAtItsDeadline) {
    FullListener listener;
    asio::io_context io;
    tcp::socket socket(io);
    const auto limit = std::chrono::milliseconds(500);
    const auto start = std::chrono::steady_clock::now();
    try {
        ServerProtocol::Connect(io, socket, "127.0.0.1", listener.Port(), limit);
        ADD_FAILURE() << "connected";
    } catch (const boost::system::system_error &e) {
        EXPECT_EQ(e.code(), asio::error::timed_out);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The connect must last at least the deadline, and no more than five seconds past it.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + std::chrono::seconds(5));
    // After a timeout, Connect leaves the socket closed.
    EXPECT_FALSE(socket.is_open());
}

TEST(ServerConnectTest, StopFlagAbandonsAPendingConnect) {
    FullListener listener;
    asio::io_context io;
    tcp::socket socket(io);
    // The flag is already set before the call, so Connect must abandon the attempt long before its
    // 60-second deadline.
    std::atomic<bool> stop{true};
    const auto start = std::chrono::steady_clock::now();
    try {
        ServerProtocol::Connect(io, socket, "127.0.0.1", listener.Port(), std::chrono::seconds(60), &stop);
        ADD_FAILURE() << "connected";
    } catch (const boost::system::system_error &e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // An abandoned connect also leaves the socket closed.
    EXPECT_FALSE(socket.is_open());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
