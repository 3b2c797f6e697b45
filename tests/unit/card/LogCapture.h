#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>

// Collects the log records written while it exists, as (severity, message) pairs.
class LogCapture {
public:
    using Record = std::pair<boost::log::trivial::severity_level, std::string>;

    LogCapture();
    ~LogCapture();

    std::vector<Record> Records() const;
    // The messages at debug and above, in order.
    std::vector<std::string> Messages() const;
    bool Contains(const std::string &message) const;

private:
    struct Backend;
    boost::shared_ptr<Backend> backend_;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<Backend>> sink_;
};
