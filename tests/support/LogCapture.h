#pragma once

#include <iosfwd>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/log/sinks/sink.hpp>
#include <boost/log/trivial.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

// Catches what the code under test logs while it exists.
//
// LogCapture() collects the records as (severity, message) pairs and leaves the logging set-up
// alone: outside a capture of the other kind, every record passes.
// LogCapture(level, console) sets the logging up as the service does at that level, collects the
// records too, and takes over std::cout, where the service's console sink writes. On the way out
// it leaves the logging as a test program starts: every record passes and none is written.
class LogCapture {
public:
    using Record = std::pair<boost::log::trivial::severity_level, std::string>;

    LogCapture();
    explicit LogCapture(int level, bool console = true);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<Record> Records() const;
    // The messages at debug and above, in order.
    std::vector<std::string> Messages() const;
    bool Contains(const std::string &message) const;

    // What reached std::cout: the console sink's lines.
    std::string Text();
    // Each console line without its time of day ("HH:MM:SS.ffffff|").
    std::vector<std::string> Lines();

private:
    struct Backend;

    void AddRecordSink();

    bool configured_ = false;
    std::ostringstream out_;
    std::streambuf *old_ = nullptr;
    boost::shared_ptr<Backend> backend_;
    boost::shared_ptr<boost::log::sinks::sink> sink_;
};
