#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

// Trimming, wildcard matching of host names, query-parameter splitting, and the safe form of
// client text for the log.
class StringUtil {
public:
    static std::string &ltrim(std::string &text, const std::string &trimSet);
    static std::string &rtrim(std::string &text, const std::string &trimSet);
    static std::string &trim(std::string &text, const std::string &trimSet);

    // '*' matches any run of characters, '?' exactly one; everything else matches itself,
    // byte by byte and case-sensitively. The whole text must match the whole pattern.
    static bool match(const char *pattern, const char *text);
    static bool match(const std::string &pattern, const std::string &text);

    // Name/value pairs of the part after the first '?' (or of the whole text without one).
    static std::multimap<std::string, std::string> get_params(const std::string &text);

    // Client text as a log line may hold it: at most `limit` bytes of it (cut where no UTF-8
    // character is split), each control character and backslash written as an escape, so that
    // a client can neither grow a log record with its message nor start a line of its own.
    // A cut text ends with "...(N bytes)", N being the whole text's length.
    static constexpr std::size_t kLogPieceLimit = 64;
    static std::string log_piece(std::string_view text, std::size_t limit = kLogPieceLimit);
    // The same for a text of `length` bytes of which only the start is at hand, as when the
    // text is read in pieces and not kept: `start` holds at least its first limit + 1 bytes
    // (all of them for a shorter text).
    static std::string log_piece(std::string_view start, std::size_t length, std::size_t limit);
};
