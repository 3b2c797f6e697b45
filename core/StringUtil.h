#pragma once

#include <map>
#include <string>

// Trimming, wildcard matching of host names, and query-parameter splitting.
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
};
