#pragma once

#include <boost/system/error_code.hpp>

// Writes the warning record of a failed network or TLS step: "ec:" with the code as
// Boost.System streams it (category:value), then ",message:" and its text.
void LogNetError(const boost::system::error_code &ec);

// The same, except for the ordinary ends of a connection (the peer closed, with or without a
// TLS close_notify, or the step was cancelled): those are no failure worth a warning.
void LogNetFailure(const boost::system::error_code &ec);

// After the socket's error watch woke: true when the socket has failed (a pending error, put into
// `ec`) or is closed both ways, as after a reset. Otherwise the wake was for a byte of TCP urgent
// data, which a client may send at any time: the byte is taken, so that it cannot wake the watch
// again, and the socket is sound.
bool SocketHasFailed(int socket, boost::system::error_code &ec);
