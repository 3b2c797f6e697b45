/*
 * Connects a back-end client and runs the RSA hello that yields its session key. Connect resolves
 * on a throwaway context, starts an async connect on the socket's context and lets RunUntilDone
 * bound it, and ConnectServer maps its system_error to ApiException 4061. ExecuteHello generates a
 * client key and sends "Hello " and its PEM under the BusinessUtil::LKey key. It reads the reply
 * and takes the server's public key and part from fixed offsets, then sends random digits
 * encrypted to the server key through SendBuffer, which is given no key. ParseHelloMsg undoes the
 * framing of a received hello frame.
 */
#include "ServerProtocol.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "ApiException.h"
#include "BusinessUtil.h"
#include "GlobalConfigure.h"
#include "LogManager.h"
#include "PemUtil.h"
#include "RunUntilDone.h"
#include "TripleDES.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr int CONNECT_FAILED = 4061;
constexpr int HELLO_REPLY_INVALID = 8302;
constexpr int HELLO_C_NOT_BUILT = 8303;
constexpr int HELLO_C_NOT_SENT = 8304;
constexpr int HELLO_REPLY_NOT_RECEIVED = 8305;
constexpr int HELLO_A_NOT_SENT = 8306;

constexpr int CLIENT_KEY_BITS = 1024;
// The value is passed as OpenSSL's padding argument, where 1 is RSA_PKCS1_PADDING.
constexpr int PKCS1_PADDING = 1;

const std::string HELLO_A_HEAD = "Hello ";
// It has no trailing space, so only these five bytes of the reply are compared.
const std::string HELLO_B_HEAD = "Hello";
const std::string END_MARK = "<E>";
// Layout of the server's hello reply.
constexpr std::size_t PEM_OFFSET = 6;
constexpr std::size_t PEM_LENGTH = 272;
constexpr std::size_t PART_OFFSET = 283;
// 128 bytes is RSA_size of the 1024-bit client key, so Decrypt gets exactly one block.
constexpr std::size_t PART_LENGTH = 128;
// 283 + 128 = 411 bytes, the end of the server part; bytes 278 to 282, between the PEM and the
// part, are never read.
constexpr std::size_t REPLY_MINIMUM = PART_OFFSET + PART_LENGTH;

}  // namespace

// Gives the constant storage for builds before C++17, where converting it to the nanoseconds
// parameter binds it to a reference.
constexpr std::chrono::seconds ServerProtocol::CONNECT_TIMEOUT;

ServerProtocol::ServerProtocol(std::shared_ptr<GlobalConfigure> configure, const std::atomic<bool> *stop)
    : configure_(std::move(configure)), stop_(stop) {}

void ServerProtocol::Connect(asio::io_context &ioContext, tcp::socket &socket, const std::string &host, uint16_t port,
                             std::chrono::nanoseconds timeout, const std::atomic<bool> *stop) {
    tcp::endpoint endpoint;
    {
        // A context of its own: the lookup blocks in the system resolver either way, and the
        // connection's context must not inherit anything from it.
        asio::io_context resolveContext;
        tcp::resolver resolver(resolveContext);
        // This overload throws system_error on a failed lookup; the empty check covers a lookup
        // that succeeds with nothing.
        const auto results = resolver.resolve(host, std::to_string(port));
        if (results.empty()) {
            boost::throw_exception(boost::system::system_error(asio::error::host_not_found, "resolve"));
        }
        endpoint = *results.begin();
    }

    boost::system::error_code result;
    bool done = false;
    // The handler writes to result and done on this stack frame, which stays valid because
    // RunUntilDone returns only after the handler has run or no work is left.
    socket.async_connect(endpoint, [&](const boost::system::error_code &ec) {
        result = ec;
        done = true;
    });
    const boost::system::error_code abandoned = RunUntilDone(ioContext, socket, done, timeout, stop);
    // Checked before result, because after an abandon the handler typically carries the close's
    // operation_aborted rather than the real cause.
    if (abandoned) {
        boost::throw_exception(boost::system::system_error(abandoned, "connect"));
    }
    if (result) {
        boost::throw_exception(boost::system::system_error(result, "connect"));
    }
    // The hello writes twice before it reads (message C, then the first frame): with Nagle's
    // algorithm the second write would wait for the server's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

void ServerProtocol::ConnectServer(tcp::socket &socket) {
    // The cast holds only when the socket was built on an io_context, which is a precondition of
    // this method.
    auto &ioContext =
        static_cast<asio::io_context &>(asio::query(socket.get_executor(), asio::execution::context));
    try {
        Connect(ioContext, socket, configure_->GetServerDomain(), configure_->GetServerPort(), CONNECT_TIMEOUT, stop_);
    } catch (const boost::system::system_error &) {
        throw ApiException(CONNECT_FAILED);
    }
}

Buffer ServerProtocol::ExecuteHello(CoProtocol &protocol) {
    // Each call generates a new pair, whose public half goes out in message A and whose private
    // half decrypts the server part.
    CoRSAPtr clientKey = std::make_shared<CoRSA>(CLIENT_KEY_BITS);
    const Buffer helloKey = BusinessUtil::LKey();

    try {
        protocol.SendEncBuffer(helloKey, GetHelloMsg1(clientKey));
    } catch (const std::exception &e) {
        LOG_WARNING << e.what();
        throw ApiException(HELLO_A_NOT_SENT);
    }

    Buffer reply;
    try {
        reply = protocol.RecvEncBuffer(helloKey);
    } catch (const std::exception &e) {
        LOG_WARNING << e.what();
        throw ApiException(HELLO_REPLY_NOT_RECEIVED);
    }

    // The head check comes first, so a short reply without "Hello" gives 8305, while one with it
    // but under 411 bytes gives 8302.
    if (reply.size() < HELLO_B_HEAD.size() || !std::equal(HELLO_B_HEAD.begin(), HELLO_B_HEAD.end(), reply.begin())) {
        LOG_WARNING << "not found head.";
        throw ApiException(HELLO_REPLY_NOT_RECEIVED);
    }
    if (reply.size() < REPLY_MINIMUM) {
        LOG_WARNING << "hello reply length:" << reply.size();
        throw ApiException(HELLO_REPLY_INVALID);
    }

    CoRSAPtr serverKey;
    Buffer serverPart;
    try {
        const auto pem = reply.begin() + PEM_OFFSET;
        // A failed parse here logs at error level in PemUtil and is then reported as 8302.
        serverKey = PemUtil::LoadRsaPublicKeyFromEvp(std::string(pem, pem + PEM_LENGTH));
        const auto part = reply.begin() + PART_OFFSET;
        // Throws when the block was not PKCS#1-padded to this client key, which also becomes 8302.
        serverPart = clientKey->Decrypt(Buffer(part, part + PART_LENGTH), PKCS1_PADDING);
    } catch (const std::exception &e) {
        LOG_WARNING << e.what();
        throw ApiException(HELLO_REPLY_INVALID);
    }

    // The digits' characters serve both as the encrypted payload and as the front of the session
    // key.
    const std::string digitText = BusinessUtil::GetRandom();
    const Buffer digits(digitText.begin(), digitText.end());

    try {
        protocol.SendBuffer(GetHelloMsg2(serverKey, digits));
    } catch (const std::exception &e) {
        LOG_WARNING << e.what();
        throw ApiException(HELLO_C_NOT_SENT);
    }
    // Example: digits "ABC" and a server part P give the key "ABC" followed by P.
    return CombineKey(serverPart, digits);
}

Buffer ServerProtocol::GetHelloMsg1(CoRSAPtr clientKey) {
    const std::string pem = PemUtil::RsaPublicKeyToBuffer(clientKey);
    Buffer out(HELLO_A_HEAD.begin(), HELLO_A_HEAD.end());
    out.insert(out.end(), pem.begin(), pem.end());
    return out;
}

Buffer ServerProtocol::GetHelloMsg2(CoRSAPtr serverKey, const Buffer &digits) {
    try {
        // PKCS#1 v1.5 limits the digits to the server modulus size minus 11 bytes; longer input
        // throws and becomes 8303.
        const Buffer block = serverKey->Encrypt(digits, PKCS1_PADDING);
        char head[32];
        // Example: a 128-byte block gives the head " 128 ".
        std::snprintf(head, sizeof head, " %d ", static_cast<int>(block.size()));
        Buffer out(head, head + std::char_traits<char>::length(head));
        out.insert(out.end(), block.begin(), block.end());
        out.insert(out.end(), END_MARK.begin(), END_MARK.end());
        return out;
    } catch (const std::exception &e) {
        LOG_WARNING << e.what();
        throw ApiException(HELLO_C_NOT_BUILT);
    } catch (...) {
        throw ApiException(HELLO_C_NOT_BUILT);
    }
}

Buffer ServerProtocol::CombineKey(const Buffer &first, const Buffer &second) {
    // The second buffer goes first.
    Buffer out(second);
    out.insert(out.end(), first.begin(), first.end());
    return out;
}

Buffer ServerProtocol::ParseHelloMsg(Buffer &received) {
    if (received.size() < END_MARK.size() ||
        !std::equal(END_MARK.begin(), END_MARK.end(), received.end() - static_cast<std::ptrdiff_t>(END_MARK.size()))) {
        LOG_WARNING << "not found eof.";
        throw ApiException(HELLO_REPLY_NOT_RECEIVED);
    }
    // The caller's buffer loses its marker here even if the decryption below then fails.
    received.resize(received.size() - END_MARK.size());
    try {
        TripleDES des;
        des.setKey(BusinessUtil::LKey());
        // With ECB no IV is needed, and with padding on a wrongly padded block makes Decrypt
        // throw, which gives 8305.
        des.SetMode(SymmetricAlgorithm::MODE_ECB);
        des.setPadding(true);
        return des.Decrypt(received);
    } catch (const std::exception &e) {
        LOG_WARNING << e.what();
        throw ApiException(HELLO_REPLY_NOT_RECEIVED);
    } catch (...) {
        throw ApiException(HELLO_REPLY_NOT_RECEIVED);
    }
}
