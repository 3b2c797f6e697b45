#pragma once

#include <string>
#include <vector>

// What the person who started the service must learn even when every log setting is at its
// default (no console sink, LogLevel 6 lets nothing through): why the start failed, or that a
// setting cannot work. Each is one plain "tavolu: ..." line on standard error, written beside
// the log records and never instead of them.
class StartupNotice {
public:
    static void Print(const std::string &text);

    // The patterns of a comma-separated allowed-site list that no page can ever match: the
    // router compares them with the host of the Origin header, which a browser sends in lower
    // case and without scheme, port or path.
    static std::vector<std::string> UnmatchablePatterns(const std::string &corsRegex);

    // One warning line for each such pattern; the list itself stays as it was given.
    static void WarnUnmatchablePatterns(const std::string &corsRegex);
};
