#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Buffer.h"
#include "CoProtocol.h"
#include "CoRSA.h"

class GlobalConfigure;

// The base of the back-end clients: the connect to ServerDomain:ServerPort and the RSA hello
// that agrees the session key of every later frame.
class ServerProtocol {
public:
    // A server that drops packets would otherwise hold the caller for the kernel's retry time
    // (about two minutes): the connect gives up after this.
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{10};

    // stop: when given and set, a connect or receive of this client gives up within a fraction
    // of a second.
    explicit ServerProtocol(std::shared_ptr<GlobalConfigure> configure, const std::atomic<bool> *stop = nullptr);

    // Resolves host (with a private I/O context of its own; the system resolver bounds that
    // step, it cannot be cut short) and connects the socket, which must belong to ioContext,
    // to the first address found; no other address is tried. The connect runs on ioContext
    // and is abandoned after timeout, or soon after stop is set. Throws
    // boost::system::system_error: the resolver's error, the connect's, or timed_out /
    // operation_aborted when it was abandoned. Every back-end client connects through here.
    static void Connect(boost::asio::io_context &ioContext, boost::asio::ip::tcp::socket &socket,
                        const std::string &host, uint16_t port, std::chrono::nanoseconds timeout = CONNECT_TIMEOUT,
                        const std::atomic<bool> *stop = nullptr);

    // Connect to the configured server (through Connect, on the socket's own I/O context);
    // ApiException 4061 on any failure, nothing logged.
    void ConnectServer(boost::asio::ip::tcp::socket &socket);
    // The hello over a connected protocol; returns the session key (client digits, then the
    // server's part). ApiException 8302, 8304, 8305 or 8306.
    Buffer ExecuteHello(CoProtocol &protocol);

    // "Hello " and the client public key as PEM.
    Buffer GetHelloMsg1(CoRSAPtr clientKey);
    // " <n> ", the digits encrypted to the server key (n bytes), "<E>". ApiException 8303.
    Buffer GetHelloMsg2(CoRSAPtr serverKey, const Buffer &digits);
    // second followed by first.
    Buffer CombineKey(const Buffer &first, const Buffer &second);
    // Checks and strips the end marker of a received hello frame (in place) and decrypts the
    // rest under the hello key. ApiException 8305.
    Buffer ParseHelloMsg(Buffer &received);

protected:
    const std::atomic<bool> *Stop() const { return stop_; }
    std::shared_ptr<GlobalConfigure> configure_;

private:
    const std::atomic<bool> *stop_;
};
