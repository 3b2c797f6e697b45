#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "Buffer.h"
#include "DateTimeUtil.h"

class GlobalConfigure;
class LoaderStop;

// Helpers that several operations and the back-end link share: random digits, the grouping of
// data before encryption, the run-time keys, the status bitmap, and two checks of card data.
class BusinessUtil {
public:
    // Sixteen decimal digits, each uniform over 0 to 9, from the system's cryptographic source.
    static std::string GetRandom();
    // One uniform draw from 1 to 98.
    static int GetRandomForAssignIV();
    // Each group of seven bytes (the last one filled up with zeros) followed by one random byte
    // from 1 to 98: eight bytes per group, whole triple-DES blocks.
    static Buffer AppendAssignIV(const Buffer &data);

    // The hello key: 16 digits picked from the key table, then eight zero bytes.
    static Buffer LKey();
    // The second password key: 24 digits picked from the key table.
    static Buffer LKey1();
    // The four bytes that close the password key, after the digest of card number and date.
    static Buffer PasswordKeyTail();
    // The date key of the encrypted basic data: 24 digits of the day's yyyyMMdd, arranged by
    // the date template.
    static Buffer DateKey(const Date &day);
    // Replaces the built-in key tables with those of a key file (format in the README). Meant
    // for start-up, before any other thread runs; a file that is refused changes nothing. The
    // error texts name the file and the fault, never a key value.
    static void LoadKeyFile(const std::string &path);

    // The body of the allowed-site loader thread: fetches the list from the back-end server
    // until an attempt succeeds, then stores it as CorsRegex, replacing the start value whole.
    // A stop request ends it between attempts at once and during one within a fraction of a
    // second; a stopped loader stores nothing.
    static void LoadWhiteSiteList(std::shared_ptr<GlobalConfigure> configure, std::shared_ptr<LoaderStop> stop = nullptr);
    static constexpr std::chrono::seconds LOADER_PAUSE{1};

    // A bitmap file of one pixel row whose pixel bytes carry the text.
    static std::string ConvertBitmap(const std::string &text);
    // The size of the bitmap's data area for a text of this length; std::length_error when the
    // bitmap's 32-bit size fields cannot hold it.
    static std::size_t BitmapDataSize(std::size_t textLength);

    // 1000 when bytes 5 to 14 of the data are the 10-character identity, -1 when they differ;
    // 0 for data too short or not starting with a digit or capital there; 1000 for an identity
    // that is not 10 characters long.
    static int TreatmentRestriction(const Buffer &data, const std::string identity);
    // The second date's year minus the first's, plus 1 once the second date's month has reached
    // the first date's month; 71 for a first date before 1911, 1 instead of a negative result.
    static int GetAge(const Date &first, const Date &second);

private:
    // The key table (170 ASCII digits) and the index tables of the two keys into it.
    static Buffer bkey_;
    static Buffer box_;
    static Buffer box1_;
    // The four closing bytes of the password key, and the 24 positions into yyyyMMdd that
    // make the date key.
    static Buffer pwdTail_;
    static Buffer dateBox_;
};
