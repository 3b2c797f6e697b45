// The query splitter and the wildcard matcher of the allowed-site list. Input: a pattern, a
// newline, a text (without a newline the whole input is both). The matcher is checked against
// a plain dynamic-programming matcher; the splitter's pieces against its own separators.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ActionInput.h"
#include "FuzzSupport.h"
#include "StringUtil.h"

namespace {

// Whole-text match, '*' any run, '?' one byte, computed over all prefixes.
bool ReferenceMatch(const std::string &pattern, const std::string &text) {
    const std::size_t n = text.size();
    std::vector<char> row(n + 1, 0), next(n + 1, 0);
    row[0] = 1;
    for (std::size_t i = 1; i <= n; ++i) row[i] = 0;
    for (char p : pattern) {
        next.assign(n + 1, 0);
        if (p == '*') {
            next[0] = row[0];
            for (std::size_t i = 1; i <= n; ++i) next[i] = row[i] || next[i - 1];
        } else {
            for (std::size_t i = 1; i <= n; ++i) next[i] = row[i - 1] && (p == '?' || p == text[i - 1]);
        }
        row.swap(next);
    }
    return row[n] != 0;
}

// The C-string matcher sees a text only up to its first zero byte.
std::string UpToZero(const std::string &text) { return text.substr(0, text.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const auto newline = input.find('\n');
    const std::string pattern = newline == std::string::npos ? input : input.substr(0, newline);
    const std::string text = newline == std::string::npos ? input : input.substr(newline + 1);

    const bool matched = StringUtil::match(pattern, text);
    const std::string p = UpToZero(pattern), t = UpToZero(text);
    if (p.size() * t.size() <= 1u << 20 && matched != ReferenceMatch(p, t)) {
        fuzz::Fail("match(\"" + p + "\", \"" + t + "\") gave " + (matched ? "true" : "false"));
    }

    std::size_t pieces = 1;
    const auto mark = text.find('?');
    for (std::size_t i = mark == std::string::npos ? 0 : mark + 1; i < text.size(); ++i) pieces += text[i] == '&';
    const auto params = StringUtil::get_params(text);
    if (params.size() > pieces) fuzz::Fail("more pairs than pieces");
    for (const auto &param : params) {
        if ((param.first + param.second).find_first_of("&=") != std::string::npos) {
            fuzz::Fail("a pair holds a separator: " + param.first + "=" + param.second);
        }
    }
    // The one pass over the message gives the last value the split gives.
    for (const std::string name : {"Pwd", "Random"}) {
        std::string last;
        for (const auto &param : params) {
            if (param.first == name) last = param.second;
        }
        if (ActionInput::Parameter(text, name) != last) fuzz::Fail("parameter " + name + " differs from the split");
    }
    return 0;
}
