/*
 * Sets up Boost.Log for the whole process. Init stores the settings, adds the common attributes, a
 * severity filter and an exception suppressor, and, when enabled, a console sink with a short
 * pipe-separated format. ResetLogFilePattern then rebuilds the global attributes, binding the two
 * identifiers held in Sinks, and adds a rotating file sink whose records FormatFileRecord writes
 * as one JSON object per line. NextTransactionID, SetOrvActionID and ClearTransactionID replace
 * those identifiers, and every later file record shows the new values. Without an earlier Init,
 * ResetLogFilePattern finds no settings and adds no file sink.
 */
#include "LogManager.h"

#include <cstdio>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/mutable_constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "GlobalConfigure.h"

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;
namespace attrs = boost::log::attributes;
namespace trivial = boost::log::trivial;

// Defines the global logger that the header declares. It is default-constructed on the first
// my_logger::get(), which LOG_SEV and getLogger both call.
BOOST_LOG_GLOBAL_LOGGER_DEFAULT(my_logger, Logger)

struct LogManager::Sinks {
    using FileSink = logging::sinks::synchronous_sink<logging::sinks::text_file_backend>;
    using ConsoleSink = logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>;
    using StringAttribute = attrs::mutable_constant<std::string>;

    boost::shared_ptr<FileSink> fileSink;
    boost::shared_ptr<ConsoleSink> consoleSink;
    // A single value shared by every record that carries the attribute, replaced by set. It starts
    // empty, so the file records show "" until an identifier is set.
    StringAttribute transactionID{std::string()};
    StringAttribute actionID{std::string()};
};

LogManager LogManager::_instance;

namespace {

// The innermost traced function, with "..." in front when others enclose it.
logging::formatter ScopeFormatter() {
    return expr::stream << expr::format_named_scope("Scope", keywords::format = "%c", keywords::depth = 1,
                                                    keywords::iteration = expr::forward);
}

std::string FormatScope(const logging::record_view &rec) {
    // Built once, on the first call, and reused for every record after that.
    static const logging::formatter formatter = ScopeFormatter();
    std::string text;
    logging::formatting_ostream out(text);
    formatter(rec, out);
    // Moves what the stream still holds into text before it is returned; without it the scope
    // could come out short or empty.
    out.flush();
    return text;
}

// Escapes a value for a JSON string, so that every file record stays one line of valid JSON
// whatever a message holds.
void AppendJsonEscaped(std::string &out, const std::string &value) {
    // Bytes are read as unsigned char so that UTF-8 bytes of 0x80 and above compare above 0x20 and
    // pass through unchanged. As signed values they would be negative and would be escaped.
    for (unsigned char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

// A missing attribute, or one of another type, gives "". Every key is still written to the record.
std::string StringAttributeValue(const logging::record_view &rec, const char *name) {
    auto value = logging::extract<std::string>(name, rec);
    return value ? *value : std::string();
}

std::string FormatFileTime(const logging::record_view &rec) {
    auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", rec);
    // No time stamp, or a special one such as not-a-date-time, gives an empty LogDateTime instead
    // of garbage digits.
    if (!stamp || stamp->is_special()) return std::string();
    const auto date = stamp->date();
    const auto time = stamp->time_of_day();
    // Room for the widest text any int gives each field, so nothing is ever cut off.
    char text[96];
    // Gives, for example, 2024-01-02 03:04:05.000123. %06d pads the fraction, so 123 becomes
    // 000123.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()),
                  static_cast<int>(time.fractional_seconds()));
    return text;
}

std::string FormatProcessID(const logging::record_view &rec) {
    auto pid = logging::extract<attrs::current_process_id::value_type>("ProcessID", rec);
    if (!pid) return std::string();
    char text[24];
    // Eight hex digits at least, for example process 4242 gives 0x00001092.
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(pid->native_id()));
    return text;
}

std::string SeverityText(const logging::record_view &rec) {
    auto severity = logging::extract<trivial::severity_level>("Severity", rec);
    if (!severity) return std::string();
    // to_string returns null for a level outside the enum, which then gives an empty LogLevel.
    const char *text = trivial::to_string(*severity);
    return text ? text : std::string();
}

void FormatFileRecord(const logging::record_view &rec, logging::formatting_ostream &strm) {
    // The keys appear in this fixed order in every record, and each one is present even when its
    // value is empty.
    const std::pair<const char *, std::string> entries[] = {
        {"LogDateTime", FormatFileTime(rec)},
        {"LogLevel", SeverityText(rec)},
        {"ProcessID", FormatProcessID(rec)},
        {"Message", StringAttributeValue(rec, "Message")},
        {"TransactionID", StringAttributeValue(rec, "TransactionID")},
        {"OrvSystemID", StringAttributeValue(rec, "OrvSystemID")},
        {"OrvActionID", StringAttributeValue(rec, "OrvActionID")},
        {"Scope", FormatScope(rec)},
        {"Daemon", StringAttributeValue(rec, "Daemon")},
    };
    // Keys are literals and need no escaping; only the values go through AppendJsonEscaped. The
    // result has the form { "LogDateTime":"...", "LogLevel":"info", ... }.
    std::string line = "{ ";
    bool first = true;
    for (const auto &entry : entries) {
        if (!first) line += ", ";
        first = false;
        line += '"';
        line += entry.first;
        line += "\":\"";
        AppendJsonEscaped(line, entry.second);
        line += '"';
    }
    line += " }";
    strm << line;
}

}  // namespace

LogManager::LogManager() : sinks_(std::make_unique<Sinks>()) {}

// Defined here, where Sinks is complete, because the unique_ptr needs the full type to destroy it.
LogManager::~LogManager() {}

void LogManager::Init(std::shared_ptr<GlobalConfigure> configure) {
    _instance.configure_ = configure;
    auto core = logging::core::get();

    logging::add_common_attributes();
    core->add_global_attribute("Scope", attrs::named_scope());

    const int level = configure->GetLogLevel();
    // Records without a Severity are dropped. Otherwise the trivial level number is compared with
    // LogLevel: LogLevel 3 keeps warning (3), error and fatal, and 6 keeps nothing.
    core->set_filter([level](const logging::attribute_value_set &values) {
        auto severity = values["Severity"].extract<trivial::severity_level>();
        return severity && static_cast<int>(*severity) >= level;
    });

    // A sink that cannot write must never turn a log statement into an exception.
    core->set_exception_handler(logging::make_exception_suppressor());

    // A repeated Init starts from no sinks, so the console sink is never added twice. The file
    // sink is dropped as well, and only a later ResetLogFilePattern adds it back.
    core->remove_all_sinks();
    _instance.sinks_->consoleSink.reset();
    _instance.sinks_->fileSink.reset();
    if (!configure->GetEnableConsoleLog()) {
        return;
    }
    // Record by record: a console sent to a file or a pipe is otherwise block-buffered and holds
    // the last records back, or ends mid-line, until the process exits.
    _instance.sinks_->consoleSink = logging::add_console_log(std::cout, keywords::auto_flush = true);
    // A console line reads time|severity|innermost scope|message, for example
    // 12:03:04.000123|info|Run|started.
    _instance.sinks_->consoleSink->set_formatter(
        expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%H:%M:%S.%f") << "|"
                     << trivial::severity << "|"
                     << expr::format_named_scope("Scope", keywords::format = "%c", keywords::depth = 1,
                                                 keywords::iteration = expr::forward)
                     << "|" << expr::smessage);
}

void LogManager::ResetLogFilePattern(const std::string &pattern) {
    LOG_TRACE_FUNCTION();
    auto core = logging::core::get();

    // Works on a copy, and each name is erased before it is inserted again, because insert leaves
    // an attribute that already exists unchanged.
    logging::attribute_set globals = core->get_global_attributes();
    globals.erase("ThreadID");
    globals.erase("ProcessID");
    globals.erase("Scope");
    globals.erase("TransactionID");
    globals.erase("OrvActionID");
    globals.insert("ThreadID", attrs::current_thread_id());
    globals.insert("ProcessID", attrs::current_process_id());
    globals.insert("Scope", attrs::named_scope());
    // The two identifiers reach the file records through attributes of the same names.
    globals.insert("TransactionID", _instance.sinks_->transactionID);
    globals.insert("OrvActionID", _instance.sinks_->actionID);
    core->set_global_attributes(globals);

    // The old file sink goes first, so a new pattern never leaves records written to two files.
    if (_instance.sinks_->fileSink) {
        core->remove_sink(_instance.sinks_->fileSink);
    }
    if (!_instance.configure_ || !_instance.configure_->GetEnableFileLog()) {
        return;
    }
    const std::string fileName = _instance.configure_->GetLogPath() + "/" + pattern;
    // Appends to an existing file. It rotates at 10 MiB (10,485,760 bytes) or at midnight,
    // whichever comes first, and auto_flush writes each record out as it is made.
    _instance.sinks_->fileSink = logging::add_file_log(
        keywords::file_name = fileName, keywords::open_mode = std::ios_base::out | std::ios_base::app,
        keywords::auto_flush = true, keywords::rotation_size = 10 * 1024 * 1024,
        keywords::time_based_rotation = logging::sinks::file::rotation_at_time_point(0, 0, 0));
    _instance.sinks_->fileSink->set_formatter(&FormatFileRecord);
}

Logger &LogManager::getLogger() {
    LOG_TRACE_FUNCTION();
    return my_logger::get();
}

void LogManager::ClearTransactionID() {
    LOG_TRACE_FUNCTION();
    // Both identifiers go back to empty, so the records that follow carry "" for each of them.
    _instance.sinks_->transactionID.set(std::string());
    _instance.sinks_->actionID.set(std::string());
}

void LogManager::NextTransactionID() {
    LOG_TRACE_FUNCTION();
    // A fresh random UUID on each call, in its usual 36-character text form.
    boost::uuids::random_generator generator;
    _instance.sinks_->transactionID.set(boost::uuids::to_string(generator()));
}

void LogManager::SetOrvActionID(const std::string &actionID) {
    LOG_TRACE_FUNCTION();
    _instance.sinks_->actionID.set(actionID);
}

// Flushes the sinks first, then the C++ standard streams, then every C stdio stream (fflush with
// nullptr).
void LogManager::Flush() {
    logging::core::get()->flush();
    std::cout.flush();
    std::clog.flush();
    std::fflush(nullptr);
}
