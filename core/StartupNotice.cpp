#include "StartupNotice.h"

#include <cctype>
#include <iostream>

#include "GlobalConfigure.h"

void StartupNotice::Print(const std::string &text) {
    // One write per line: a line must not be split by the log of another thread.
    const std::string line = "tavolu: " + text + "\n";
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

std::vector<std::string> StartupNotice::UnmatchablePatterns(const std::string &corsRegex) {
    std::vector<std::string> unmatchable;
    // Split as the router's list is, so that the warning names the patterns it will compare.
    for (const std::string &pattern : GlobalConfigure::SplitCorsRegex(corsRegex)) {
        bool never = pattern.find_first_of(":/") != std::string::npos;
        for (unsigned char c : pattern) never = never || std::isupper(c);
        if (never) unmatchable.push_back(pattern);
    }
    return unmatchable;
}

void StartupNotice::WarnUnmatchablePatterns(const std::string &corsRegex) {
    for (const std::string &pattern : UnmatchablePatterns(corsRegex)) {
        Print("warning: CorsRegex pattern '" + pattern +
              "' never matches: it is compared with the host of a page's Origin, which has no scheme, port, path "
              "or upper-case letter");
    }
}
