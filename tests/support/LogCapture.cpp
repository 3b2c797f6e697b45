/*
 * Collects Boost.Log records for tests through a sink whose backend stores (severity, message)
 * pairs, and in the configured form also redirects std::cout to read the service's console lines.
 * At load a sink that drops everything is added, which turns off the default console output. The
 * configured constructor runs LogManager::Init before adding its record sink; the destructor
 * removes that sink and, when configured, restores a default set-up, the quiet sink and std::cout.
 */
#include "LogCapture.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/utility/value_ref.hpp>
#include <boost/make_shared.hpp>

#include "GlobalConfigure.h"
#include "LogManager.h"

namespace logging = boost::log;

struct LogCapture::Backend : logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
    void consume(const logging::record_view &record) {
        // Missing attributes become trace and an empty message, so such a record is still stored.
        const auto severity = logging::extract<logging::trivial::severity_level>("Severity", record);
        const auto message = logging::extract<std::string>("Message", record);
        std::lock_guard<std::mutex> lock(mutex);
        records.emplace_back(severity ? *severity : logging::trivial::trace, message ? *message : std::string());
    }

    mutable std::mutex mutex;
    std::vector<Record> records;
};

namespace {

// Any sink switches off Boost.Log's default console output, which would bury the test report
// under every record of every test. The records still pass, so every log statement runs.
struct Quiet : logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
    void consume(const logging::record_view &) {}
};

void AddQuietSink() {
    logging::core::get()->add_sink(boost::make_shared<logging::sinks::synchronous_sink<Quiet>>());
}

// Runs during static initialisation, before any test, so a test program prints no records by
// default.
const bool kQuiet = [] {
    AddQuietSink();
    return true;
}();

}  // namespace

LogCapture::LogCapture() {
    AddRecordSink();
}

// std::cout is taken over with the console sink off too: nothing may reach it then.
LogCapture::LogCapture(int level, bool console) : configured_(true), old_(std::cout.rdbuf(out_.rdbuf())) {
    auto configure = std::make_shared<GlobalConfigure>();
    configure->SetLogLevel(level);
    configure->SetEnableConsoleLog(console);
    LogManager::Init(configure);
    // After the set-up, which removes every sink it did not make.
    AddRecordSink();
}

LogCapture::~LogCapture() {
    const auto core = logging::core::get();
    // Flushing first lets records still in the core reach the backend before its sink is removed.
    core->flush();
    core->remove_sink(sink_);
    if (configured_) {
        LogManager::Init(std::make_shared<GlobalConfigure>());
        // Resetting the filter after the default Init lets every severity pass again, as at
        // program start.
        core->reset_filter();
        AddQuietSink();
        std::cout.rdbuf(old_);
    }
}

void LogCapture::AddRecordSink() {
    backend_ = boost::make_shared<Backend>();
    sink_ = boost::make_shared<logging::sinks::synchronous_sink<Backend>>(backend_);
    logging::core::get()->add_sink(sink_);
}

std::vector<LogCapture::Record> LogCapture::Records() const {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    return backend_->records;
}

std::vector<std::string> LogCapture::Messages() const {
    std::vector<std::string> messages;
    for (const auto &record : Records()) {
        // Drops trace records, including any whose severity was missing.
        if (record.first >= logging::trivial::debug) {
            messages.push_back(record.second);
        }
    }
    return messages;
}

bool LogCapture::Contains(const std::string &message) const {
    const auto messages = Messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

std::string LogCapture::Text() {
    logging::core::get()->flush();
    return out_.str();
}

std::vector<std::string> LogCapture::Lines() {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line.size() > 16 ? line.substr(16) : line);
    return lines;
}
