#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Buffer.h"
#include "Message.h"

// The framed, encrypted exchange with the back-end server over one connected socket. Frames
// are triple-DES ECB ciphertext followed by "<E>" in clear; the marker is not escaped, so a
// ciphertext that happens to hold it is cut there and the exchange fails.
//
// The socket and its I/O context are borrowed; the calling thread runs the context itself
// while it waits for a receive. Nothing is shared with other threads.
class CoProtocol {
public:
    static constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};
    // A reply larger than this without its end marker is a failed receive: the biggest
    // legitimate reply (the allowed-site list) is far smaller, and the buffer must not grow
    // without bound on a peer's word.
    static constexpr std::size_t MAX_RECEIVE = 1024 * 1024;

    // timeout: the limit of one receive, counted from its start. stop: when given and set,
    // a waiting receive gives up within a fraction of a second (for a prompt shutdown).
    CoProtocol(boost::asio::io_context &ioContext, boost::asio::ip::tcp::socket &socket,
               std::chrono::nanoseconds timeout = DEFAULT_TIMEOUT, const std::atomic<bool> *stop = nullptr);
    virtual ~CoProtocol() = default;

    CoProtocol(const CoProtocol &) = delete;
    CoProtocol &operator=(const CoProtocol &) = delete;

    void SendEncMessage(const Buffer &key, MessagePtr message);
    MessagePtr RecvEncMessage(const Buffer &key);
    void SendEncBuffer(const Buffer &key, const Buffer &data);
    Buffer RecvEncBuffer(const Buffer &key);
    // One blocking send of the whole buffer; boost::system::system_error on failure.
    void SendBuffer(const Buffer &data);
    // The bytes before the next "<E>"; bytes read beyond it are dropped. std::runtime_error
    // with the socket error's text on failure, timeout or a reply over MAX_RECEIVE.
    Buffer RecvBuffer();

    static Buffer ToBuffer(const MessagePtr &message);
    // A plain frame into a message. A frame needs no end marker; bytes after one are ignored.
    static MessagePtr ParseMessage(const Buffer &frame);

private:
    std::string endMark_ = "<E>";
    boost::asio::io_context &ioContext_;
    boost::asio::ip::tcp::socket &socket_;
    std::chrono::nanoseconds timeout_;
    const std::atomic<bool> *stop_;
};
