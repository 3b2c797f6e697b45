/*
 * Declares static formatters and parsers between Boost gregorian dates or posix times and the
 * digit forms yyyyMMdd and yyyyMMddHHmmss. Special values turn into empty text, and input too
 * short to parse turns into not-a-date-time.
 */
#pragma once

#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

using Date = boost::gregorian::date;
using DateTime = boost::posix_time::ptime;

// Compact digit texts of dates (yyyyMMdd) and date-times (yyyyMMddHHmmss), and their parsers.
class DateTimeUtil {
public:
    DateTimeUtil() = default;
    virtual ~DateTimeUtil() = default;

    static std::string ToNonMaskDateTime(const DateTime &value);
    static std::string ToNonMaskDate(const DateTime &value);
    static std::string ToNonMaskDate(const Date &value);
    static Date ParseNonMaskDate(const std::string &text);
    static DateTime ParseNonMaskDateTime(const std::string &text);
};
