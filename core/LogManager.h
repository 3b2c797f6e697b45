#pragma once

#include <memory>
#include <string>

#include <boost/log/attributes/named_scope.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

class GlobalConfigure;

using Logger = boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>;

BOOST_LOG_GLOBAL_LOGGER(my_logger, Logger)

#define LOG_SEV(level) BOOST_LOG_SEV(my_logger::get(), boost::log::trivial::level)
#define LOG_DEBUG LOG_SEV(debug)
#define LOG_WARNING LOG_SEV(warning)
#define LOG_ERROR LOG_SEV(error)

// Function tracing: a named scope with the full signature, source file and line, and one trace
// record on entry. The message form is for the few operations that put a value into it.
#define LOG_TRACE_FUNCTION_MSG(message) \
    BOOST_LOG_FUNCTION();               \
    LOG_SEV(trace) << message
#define LOG_TRACE_FUNCTION() LOG_TRACE_FUNCTION_MSG("")

// Holds the logging set-up of the process: the console sink, the optional file sink and the
// two record identifiers of the file log. The sink types live in LogManager.cpp only, so a file
// that logs compiles no more of Boost.Log than a log statement needs.
class LogManager {
public:
    LogManager();
    ~LogManager();

    static void Init(std::shared_ptr<GlobalConfigure> configure);
    // Writes out every record still buffered, for a process that ends without destructors.
    static void Flush();

    static void ResetLogFilePattern(const std::string &pattern);
    static Logger &getLogger();
    static void ClearTransactionID();
    static void NextTransactionID();
    static void SetOrvActionID(const std::string &actionID);

private:
    struct Sinks;

    std::shared_ptr<GlobalConfigure> configure_;
    std::unique_ptr<Sinks> sinks_;

    static LogManager _instance;
};
