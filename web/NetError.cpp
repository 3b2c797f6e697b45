/*
 * Logs network failures while skipping the ordinary ends of a connection, and tells a real socket
 * failure from a wake for urgent data: it reads the pending socket error first, then polls the
 * socket's state without waiting.
 */
#include "NetError.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "LogManager.h"

void LogNetError(const boost::system::error_code &ec) { LOG_WARNING << "ec:" << ec << ",message:" << ec.message(); }

void LogNetFailure(const boost::system::error_code &ec) {
    if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
        ec == boost::asio::error::operation_aborted || ec == boost::asio::ssl::error::stream_truncated) {
        return;
    }
    LogNetError(ec);
}

bool SocketHasFailed(int socket, boost::system::error_code &ec) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        ec.assign(errno, boost::system::system_category());
        return true;
    }
    if (error != 0) {
        ec.assign(error, boost::system::system_category());
        return true;
    }
    // The pending error is read only once; the closed state stays.
    pollfd state{socket, POLLPRI, 0};
    // A zero timeout makes poll only report the state; POLLERR or POLLHUP here means the socket is
    // broken or closed, even though its pending error was already read.
    if (::poll(&state, 1, 0) < 0 || (state.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
    char urgent;
    (void)::recv(socket, &urgent, 1, MSG_OOB | MSG_DONTWAIT);
    return false;
}
