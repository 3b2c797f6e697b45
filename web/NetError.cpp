#include "NetError.h"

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
