/*
 * Checks the compact date texts: yyyymmdd and yyyymmddHHMMSS formatting, and parsing of both
 * forms, including short, special and out-of-range inputs.
 */
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "DateTimeUtil.h"

using boost::posix_time::time_duration;

TEST(DateTimeUtil, Formatting) {
    const Date june7(2022, 6, 7);
    const DateTime stamp(june7, time_duration(9, 5, 3) + boost::posix_time::milliseconds(750));
    EXPECT_EQ("20220607", DateTimeUtil::ToNonMaskDate(june7));
    EXPECT_EQ("20220607", DateTimeUtil::ToNonMaskDate(stamp));
    // The 750 milliseconds are dropped; the text ends at whole seconds.
    EXPECT_EQ("20220607090503", DateTimeUtil::ToNonMaskDateTime(stamp));
    // 1400 is the earliest year the parser accepts; with the year masked out, the text shows month
    // and day zero-padded.
    EXPECT_EQ("00010101", DateTimeUtil::ToNonMaskDate(Date(1400, 1, 1)).replace(0, 4, "0001"));

    // Not-a-date-time and both infinities give the empty text.
    const Date specialDates[] = {Date(boost::date_time::not_a_date_time), Date(boost::date_time::pos_infin),
                                 Date(boost::date_time::neg_infin)};
    for (const Date &d : specialDates) EXPECT_EQ("", DateTimeUtil::ToNonMaskDate(d));
    const DateTime specialTimes[] = {DateTime(boost::date_time::not_a_date_time),
                                     DateTime(boost::date_time::pos_infin), DateTime(boost::date_time::neg_infin)};
    for (const DateTime &t : specialTimes) {
        EXPECT_EQ("", DateTimeUtil::ToNonMaskDate(t));
        EXPECT_EQ("", DateTimeUtil::ToNonMaskDateTime(t));
    }
}

TEST(DateTimeUtil, ParseDate) {
    // Fewer than eight characters give not-a-date rather than an error, while characters after the
    // eighth are ignored.
    EXPECT_TRUE(DateTimeUtil::ParseNonMaskDate("2022060").is_not_a_date());
    EXPECT_TRUE(DateTimeUtil::ParseNonMaskDate("").is_not_a_date());
    EXPECT_EQ(Date(2022, 6, 7), DateTimeUtil::ParseNonMaskDate("20220607xyz"));
    EXPECT_EQ(Date(2024, 2, 29), DateTimeUtil::ParseNonMaskDate("20240229"));

    struct Bad {
        const char *text;
        const char *message;  // empty: the standard library's invalid-argument error
    };
    // Range errors come out as std::out_of_range with the message given, and a non-digit in a
    // field gives std::invalid_argument. In 2022-101 the month field reads -1.
    const Bad bad[] = {
        {"20220230", "Day of month is not valid for year"},
        {"20221301", "Month number is out of range 1..12"},
        {"20220001", "Month number is out of range 1..12"},
        {"20220132", "Day of month value is out of range 1..31"},
        {"13990101", "Year is out of valid range: 1400..9999"},
        {"2022-101", "Month number is out of range 1..12"},
        {"abcd0607", ""},
        {"2022xx07", ""},
    };
    for (const Bad &b : bad) {
        try {
            DateTimeUtil::ParseNonMaskDate(b.text);
            ADD_FAILURE() << b.text << " parsed";
        } catch (const std::invalid_argument &e) {
            // An invalid-argument error is expected only for the cases whose message is empty.
            EXPECT_STREQ("", b.message) << b.text;
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(b.message, e.what()) << b.text;
        }
    }
}

TEST(DateTimeUtil, ParseDateTime) {
    using boost::gregorian::date;
    struct Case {
        const char *text;
        DateTime want;
    };
    // The hour, minute and second fields are added to the date as a duration, so 25 hours roll
    // into 01:00 the next day and an hour of -1 gives 23:00 the day before; thirteen characters
    // give not-a-date-time.
    const Case cases[] = {
        {"20220607250000", DateTime(date(2022, 6, 8), time_duration(1, 0, 0))},
        {"20220607090503", DateTime(date(2022, 6, 7), time_duration(9, 5, 3))},
        {"20220607000000tail", DateTime(date(2022, 6, 7))},
        {"20220607-10000", DateTime(date(2022, 6, 6), time_duration(23, 0, 0))},
        {"2022060709050", DateTime(boost::date_time::not_a_date_time)},
    };
    for (const Case &c : cases) {
        const DateTime got = DateTimeUtil::ParseNonMaskDateTime(c.text);
        if (c.want.is_not_a_date_time()) {
            EXPECT_TRUE(got.is_not_a_date_time()) << c.text;
        } else {
            EXPECT_EQ(c.want, got) << c.text;
        }
    }
    // A bad month still raises std::out_of_range, and a non-digit time field raises
    // std::invalid_argument.
    EXPECT_THROW(DateTimeUtil::ParseNonMaskDateTime("20221301000000"), std::out_of_range);
    EXPECT_THROW(DateTimeUtil::ParseNonMaskDateTime("20220607xx0000"), std::invalid_argument);
}
