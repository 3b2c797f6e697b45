/*
 * Formats Boost dates and date-times as bare digit strings and parses such strings back. Special
 * values format as empty text, and input too short to parse gives not-a-date-time. The parsers cut
 * fixed-width fields with Field, and MakeDate checks their sign before the date library checks
 * their range. Bad fields therefore surface as the library's exceptions or as std::stoi's.
 */
#include "DateTimeUtil.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "LogManager.h"

namespace {

// Reads a field the way std::stoi reads decimal text; a negative value is out of range for
// every date field, and reaches the date library as such.
int Field(const std::string &text, size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); }

// The check comes before the cast to unsigned short, which would turn -1 into 65535. The date
// constructor then rejects too-large values such as month 13.
Date MakeDate(int year, int month, int day) {
    if (year < 0) throw boost::gregorian::bad_year();
    if (month < 0) throw boost::gregorian::bad_month();
    if (day < 0) throw boost::gregorian::bad_day_of_month();
    return Date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                static_cast<unsigned short>(day));
}

}  // namespace

std::string DateTimeUtil::ToNonMaskDateTime(const DateTime &value) {
    LOG_TRACE_FUNCTION();
    // Not-a-date-time and the two infinities have no digits to show.
    if (value.is_special()) return std::string();
    const Date date = value.date();
    const auto time = value.time_of_day();
    char text[32];
    // The widest output is 14 digits, well inside the 32-byte buffer.
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<int>(date.month()), static_cast<int>(date.day()), static_cast<int>(time.hours()),
                  static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
    LOG_DEBUG << "result:" << text;
    return text;
}

std::string DateTimeUtil::ToNonMaskDate(const DateTime &value) {
    LOG_TRACE_FUNCTION();
    if (value.is_special()) return std::string();
    return ToNonMaskDate(value.date());
}

std::string DateTimeUtil::ToNonMaskDate(const Date &value) {
    LOG_TRACE_FUNCTION();
    if (value.is_special()) return std::string();
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", static_cast<int>(value.year()), static_cast<int>(value.month()),
                  static_cast<int>(value.day()));
    LOG_DEBUG << "result:" << text;
    return text;
}

Date DateTimeUtil::ParseNonMaskDate(const std::string &text) {
    LOG_TRACE_FUNCTION_MSG(text);
    // Characters past the eighth are ignored. Field throws std::invalid_argument for a piece
    // without leading digits, such as "ab".
    if (text.size() < 8) return Date(boost::date_time::not_a_date_time);
    const Date date = MakeDate(Field(text, 0, 4), Field(text, 4, 2), Field(text, 6, 2));
    LOG_DEBUG << date;
    return date;
}

DateTime DateTimeUtil::ParseNonMaskDateTime(const std::string &text) {
    LOG_TRACE_FUNCTION_MSG(text);
    if (text.size() < 14) return DateTime(boost::date_time::not_a_date_time);
    const Date date = MakeDate(Field(text, 0, 4), Field(text, 4, 2), Field(text, 6, 2));
    const int hours = Field(text, 8, 2);
    const int minutes = Field(text, 10, 2);
    const int seconds = Field(text, 12, 2);
    // If any time field is negative, the span of the absolute values is subtracted: hours -1 and
    // minutes 30 give midnight minus 1:30. Hours up to 99 are accepted and carry into later days,
    // because the span is added, not validated.
    const boost::posix_time::time_duration span(std::abs(hours), std::abs(minutes), std::abs(seconds));
    const bool negative = hours < 0 || minutes < 0 || seconds < 0;
    const DateTime result = negative ? DateTime(date) - span : DateTime(date) + span;
    LOG_DEBUG << result;
    return result;
}
