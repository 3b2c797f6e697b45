// The HTTP and WebSocket sessions on real loopback connections, with a stand-in for the card
// worker: answers keep their order even when a card job's answer comes back before the handler
// that queued the job has returned, and a client that resets while its jobs wait is released
// at once, while one that only half-closed still gets every answer.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "GlobalConfigure.h"
#include "WebSession.h"
#include "WebsocketSession.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;

namespace {

const char kOrigin[] = "https://www.allowed.test";

// No PC/SC service can be reached, so every card job ends at once. The client library reads
// this once per process, before the first card call.
const bool kNoPcsc = setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm", 1) == 0;

// A 2048-bit key and a self-signed certificate for the TLS side.
void UseTestCertificate(net::ssl::context &context) {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(context.native_handle(), cert);
    SSL_CTX_use_PrivateKey(context.native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// Ends the client's blocking reads with an error if the service has not answered in time
// (a socket receive timeout does not: Asio waits again after it).
class Watchdog {
public:
    explicit Watchdog(tcp::socket &socket) : fd_(socket.native_handle()) {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, std::chrono::seconds(20), [this] { return finished_; })) {
                ::shutdown(fd_, SHUT_RDWR);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    int fd_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

// The stand-in card worker. `Run` runs each job at once on a thread of its own and waits for
// it, inside Post: the job's answer is posted from that thread while the session's handler is
// still running, which is the order a fast job takes on the real worker only sometimes.
// `Hold` keeps the jobs until Release.
class StandInWorker {
public:
    enum class Mode { Run, Hold };

    explicit StandInWorker(Mode mode) : mode_(mode) {}

    PostCardJob Post() {
        return [this](std::function<void()> job) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++posted_;
            if (mode_ == Mode::Run) {
                std::thread(job).join();
            } else {
                held_.push_back(std::move(job));
            }
        };
    }

    int Posted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted_;
    }

    void Release() {
        std::vector<std::function<void()>> jobs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs.swap(held_);
        }
        for (auto &job : jobs) job();
    }

private:
    std::mutex mutex_;
    Mode mode_;
    int posted_ = 0;
    std::vector<std::function<void()>> held_;
};

template <class Predicate>
bool WaitUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One I/O thread as the service runs them (concurrency hint 1, so that a post made on the
// thread waits in its private queue until the running handler returns), a listening port,
// and the client's side.
class Rig {
public:
    Rig() : io_(1), work_(net::make_work_guard(io_)), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}),
            ssl_(net::ssl::context::tlsv12) {
        EXPECT_TRUE(kNoPcsc);
        UseTestCertificate(ssl_);
        configure_ = std::make_shared<GlobalConfigure>();
        configure_->SetCorsRegex("*.allowed.test");
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Rig() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    // Connects the client and builds the session for the accepted socket; returns a weak
    // reference, so that a test sees when the session is gone.
    template <class Session>
    std::weak_ptr<Session> Connect(tcp::socket &client, StandInWorker &worker) {
        client.connect(acceptor_.local_endpoint());
        tcp::socket accepted = acceptor_.accept(io_);
        std::shared_ptr<Session> session = Make<Session>(std::move(accepted), worker);
        session->Run();
        return session;
    }

    net::io_context client_io;
    net::ssl::context clientSsl{net::ssl::context::tlsv12_client};

private:
    template <class Session>
    std::shared_ptr<Session> Make(tcp::socket &&socket, StandInWorker &worker);

    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    tcp::acceptor acceptor_;
    net::ssl::context ssl_;
    std::shared_ptr<GlobalConfigure> configure_;
    std::thread thread_;
};

template <>
std::shared_ptr<WebSession> Rig::Make<WebSession>(tcp::socket &&socket, StandInWorker &worker) {
    return std::make_shared<WebSession>(std::move(socket), configure_, worker.Post());
}

template <>
std::shared_ptr<WebsocketSession> Rig::Make<WebsocketSession>(tcp::socket &&socket, StandInWorker &worker) {
    return std::make_shared<WebsocketSession>(std::move(socket), ssl_, configure_, worker.Post());
}

// Every second message needs the card; the others are answered at once, so that an answer in
// the wrong place shows.
std::vector<std::string> Messages(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(i % 2 == 0 ? "GetBasic" : "GetVersion");
    return out;
}

// A client of one kind of session: connects, sends every message without waiting, then
// reads one answer after the other (an empty string once none comes).
struct HttpClient {
    using Session = WebSession;

    explicit HttpClient(Rig &rig) : socket(rig.client_io) {}

    void Open() {}

    void SendAll(const std::vector<std::string> &messages) {
        std::string requests;
        for (const std::string &m : messages) requests += "GET /api/" + m + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        net::write(socket, net::buffer(requests));
    }

    std::string Read() {
        http::response<http::string_body> answer;
        beast::error_code ec;
        http::read(socket, buffer, answer, ec);
        return ec ? std::string() : answer.body();
    }

    tcp::socket &Lowest() { return socket; }

    tcp::socket socket;
    beast::flat_buffer buffer;
};

struct WebsocketClient {
    using Session = WebsocketSession;

    explicit WebsocketClient(Rig &rig) : stream(rig.client_io, rig.clientSsl) {}

    void Open() {
        stream.next_layer().handshake(net::ssl::stream_base::client);
        stream.set_option(websocket::stream_base::decorator(
            [](websocket::request_type &request) { request.set(http::field::origin, kOrigin); }));
        stream.handshake("127.0.0.1", "/");
    }

    void SendAll(const std::vector<std::string> &messages) {
        for (const std::string &m : messages) stream.write(net::buffer(m));
    }

    std::string Read() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        stream.read(buffer, ec);
        return ec ? std::string() : beast::buffers_to_string(buffer.data());
    }

    tcp::socket &Lowest() { return stream.next_layer().next_layer(); }

    websocket::stream<net::ssl::stream<tcp::socket>> stream;
};

// Checks that the answers came in the order of the messages: every card answer alike, every
// other one alike, and the two kinds different.
void ExpectInOrder(const std::vector<std::string> &messages, const std::vector<std::string> &answers) {
    ASSERT_EQ(messages.size(), answers.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE("answer " + std::to_string(i));
        ASSERT_FALSE(answers[i].empty()) << "no answer";
        EXPECT_EQ(answers[i % 2], answers[i]);
    }
    EXPECT_NE(answers[0], answers[1]);
    EXPECT_NE(std::string::npos, answers[1].find("1001")) << answers[1];
}

template <class Client>
void AnswersKeepTheirOrder() {
    Rig rig;
    StandInWorker worker(StandInWorker::Mode::Run);
    Client client(rig);
    rig.Connect<typename Client::Session>(client.Lowest(), worker);
    Watchdog watchdog(client.Lowest());
    client.Open();
    // More than the queue holds, so that reading also pauses and resumes.
    const auto messages = Messages(40);
    client.SendAll(messages);
    std::vector<std::string> answers;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        answers.push_back(client.Read());
        if (answers.back().empty()) break;
    }
    ExpectInOrder(messages, answers);
    EXPECT_EQ(20, worker.Posted());
}

enum class Leave { Reset, HalfClose };

// The client fills the queue with card calls and leaves while every job still waits.
template <class Client>
void ClientLeavesWithJobsQueued(Leave leave) {
    Rig rig;
    StandInWorker worker(StandInWorker::Mode::Hold);
    Client client(rig);
    std::weak_ptr<typename Client::Session> session = rig.Connect<typename Client::Session>(client.Lowest(), worker);
    Watchdog watchdog(client.Lowest());
    client.Open();
    const std::vector<std::string> messages(12, "GetBasic");
    client.SendAll(messages);
    // Reading pauses at the limit: the rest stays unread.
    ASSERT_TRUE(WaitUntil([&] { return worker.Posted() == 8; }));
    if (leave == Leave::Reset) {
        client.Lowest().set_option(net::socket_base::linger(true, 0));
        client.Lowest().close();
        // Noticed while nothing is read: the session and its socket go at once, although
        // every job is still queued.
        EXPECT_TRUE(WaitUntil([&] { return session.expired(); })) << "the session outlived its client";
        worker.Release();
        EXPECT_EQ(8, worker.Posted());
        return;
    }
    client.Lowest().shutdown(tcp::socket::shutdown_send);
    worker.Release();
    // The unread messages behind the pause are read once the first answers have left.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE("answer " + std::to_string(i));
        if (i >= 8) {
            ASSERT_TRUE(WaitUntil([&] { return worker.Posted() > static_cast<int>(i); }));
        }
        worker.Release();
        EXPECT_NE("", client.Read());
    }
}

}  // namespace

TEST(SessionReplyOrder, AnAnswerFasterThanItsHandlerKeepsItsPlace) {
    {
        SCOPED_TRACE("http");
        AnswersKeepTheirOrder<HttpClient>();
    }
    {
        SCOPED_TRACE("websocket");
        AnswersKeepTheirOrder<WebsocketClient>();
    }
}

TEST(SessionReplyOrder, AClientThatLeavesWithJobsQueued) {
    struct Case {
        const char *name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"http reset", [] { ClientLeavesWithJobsQueued<HttpClient>(Leave::Reset); }},
        {"http half-close", [] { ClientLeavesWithJobsQueued<HttpClient>(Leave::HalfClose); }},
        {"websocket reset", [] { ClientLeavesWithJobsQueued<WebsocketClient>(Leave::Reset); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}
