/*
 * Collects Boost.Log records for tests through a sink that exists for the lifetime of a
 * LogCapture. The constructor adds a synchronous sink over a Backend that stores each record's
 * severity and message under a mutex. The destructor removes that sink, and Records, Messages and
 * Contains all read copies of the stored list.
 */
#include "LogCapture.h"

#include <algorithm>
#include <mutex>

#include <boost/log/core.hpp>
#include <boost/log/expressions/keyword.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/utility/value_ref.hpp>

namespace logging = boost::log;

struct LogCapture::Backend
    : logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
    void consume(const logging::record_view &record) {
        const auto severity = logging::extract<logging::trivial::severity_level>("Severity", record);
        const auto message = logging::extract<std::string>("Message", record);
        std::lock_guard<std::mutex> lock(mutex);
        // A record with no severity is stored as trace, which Messages then leaves out; a missing
        // message becomes an empty string.
        records.emplace_back(severity ? *severity : logging::trivial::trace, message ? *message : std::string());
    }

    mutable std::mutex mutex;
    std::vector<Record> records;
};

namespace {

// Any sink switches off Boost.Log's default console output, which would bury the test report
// under every record of every test.
struct Quiet : logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
    void consume(const logging::record_view &) {}
};

// Runs once during static initialisation, so the quiet sink is added a single time per process.
const bool kQuiet = [] {
    logging::core::get()->add_sink(boost::make_shared<logging::sinks::synchronous_sink<Quiet>>());
    return true;
}();

}  // namespace

LogCapture::LogCapture()
    : backend_(boost::make_shared<Backend>()),
      sink_(boost::make_shared<logging::sinks::synchronous_sink<Backend>>(backend_)) {
    logging::core::get()->add_sink(sink_);
}

LogCapture::~LogCapture() {
    logging::core::get()->remove_sink(sink_);
}

std::vector<LogCapture::Record> LogCapture::Records() const {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    // Returns a copy taken under the lock, so callers can iterate while the sink keeps appending.
    return backend_->records;
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> messages;
    for (const auto &record : Records()) {
        // Keeps debug and above; trace records are dropped.
        if (record.first >= logging::trivial::debug) {
            messages.push_back(record.second);
        }
    }
    return messages;
}

bool LogCapture::Contains(const std::string &message) const {
    const auto messages = Messages();
    // Only an exact match of a whole message counts.
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}
