/*
 * Tests StringUtil's trimming, wildcard matching, query parameter splitting and bounded log
 * excerpts. Matching is checked three ways: a fixed table, agreement on random inputs with a plain
 * recursive matcher kept here as the reference, and a time bound on a long host built to force
 * heavy backtracking.
 */
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StringUtil.h"

namespace {

// The six C whitespace characters, passed as the set of characters to strip.
const std::string kWhite = "\t\n\v\f\r ";

// The matching rules written the plain recursive way, as the reference for the real matcher.
bool ReferenceMatch(const char *p, const char *t) {
    // '*' matches any run, the empty run included, '?' matches exactly one character and any other
    // character matches only itself, case included; trying every split point makes this
    // exponential on patterns with many stars, so it only suits short inputs.
    if (*p == '\0') return *t == '\0';
    if (*p == '*') {
        if (p[1] == '\0') return true;
        // Tries the rest of the pattern at t, t+1 and onward, the terminating '\0' included, which
        // is how "a*c" matches "ac".
        for (const char *s = t;; ++s) {
            if (ReferenceMatch(p + 1, s)) return true;
            if (*s == '\0') return false;
        }
    }
    if (*t == '\0') return false;
    if (*p == '?' || *p == *t) return ReferenceMatch(p + 1, t + 1);
    return false;
}

}  // namespace

TEST(StringUtil, Trim) {
    struct Case {
        std::string in, trimmed, left, right;
    };
    const Case cases[] = {
        {"\t abc \r\n", "abc", "abc \r\n", "\t abc"},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {" a ", "a", "a ", " a"},
        {"\va\fb\v", "a\fb", "a\fb\v", "\va\fb"},
    };
    for (const Case &c : cases) {
        // Each function gets its own copy because trim changes its argument in place, as the check
        // on t shows.
        std::string t = c.in, l = c.in, r = c.in;
        EXPECT_EQ(c.trimmed, StringUtil::trim(t, kWhite)) << c.in;
        EXPECT_EQ(c.trimmed, t);
        EXPECT_EQ(c.left, StringUtil::ltrim(l, kWhite));
        EXPECT_EQ(c.right, StringUtil::rtrim(r, kWhite));
    }
}

TEST(StringUtil, MatchTable) {
    struct Case {
        const char *pattern, *text;
        bool match;
    };
    // The rows pin case sensitivity and runs of stars acting as one. They also pin that
    // "*.example.com" needs at least one character before the dot, so it refuses both the bare
    // domain and a name without that dot, and that "*?" needs one character.
    const Case cases[] = {
        {"", "", true},          {"", "a", false},         {"*", "", true},         {"*", "anything", true},
        {"?", "", false},        {"?", "x", true},         {"abc", "ABC", false},   {"abc", "abc", true},
        {"a*", "a", true},       {"a**", "a", true},       {"a****", "a", true},    {"**", "", true},
        {"a*c", "ac", true},     {"a*c", "abbc", true},    {"a*c", "acb", false},   {"*.b", "a.b", true},
        {"*.b", "a.bc", false},  {"a?c", "abc", true},     {"a?c", "ac", false},    {"*a*a*b", "aaaa", false},
        {"*.example.com", "www.example.com", true},        {"*.example.com", "evil-example.com", false},
        {"*.example.com", "example.com", false},           {"localhost", "localhost", true},
        {"*b*", "abc", true},    {"a*b*c", "aXbYbZc", true}, {"*?", "", false},      {"?*", "a", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.match, StringUtil::match(c.pattern, c.text)) << c.pattern << " vs " << c.text;
        EXPECT_EQ(c.match, StringUtil::match(std::string(c.pattern), std::string(c.text)));
        EXPECT_EQ(c.match, ReferenceMatch(c.pattern, c.text)) << "reference " << c.pattern << " vs " << c.text;
    }
}

TEST(StringUtil, MatchAgreesWithTheBacktrackingRulesOnRandomInputs) {
    // The fixed seed gives the same 20000 inputs on every run, so a failure repeats.
    std::mt19937 random(12345);
    const char patternChars[] = "ab*?";
    const char textChars[] = "abc";
    for (int i = 0; i < 20000; ++i) {
        std::string pattern, text;
        // Patterns have up to 6 characters and texts up to 7; 'c' appears only in texts, so
        // literal mismatches occur, and ASSERT stops at the first disagreement to print it.
        for (int n = random() % 7; n > 0; --n) pattern += patternChars[random() % 4];
        for (int n = random() % 8; n > 0; --n) text += textChars[random() % 3];
        ASSERT_EQ(ReferenceMatch(pattern.c_str(), text.c_str()), StringUtil::match(pattern, text))
            << pattern << " vs " << text;
    }
}

TEST(StringUtil, MatchStaysFastOnHostileHosts) {
    // Each pattern here fails only at its final 'b', so a matcher that retries every star position
    // would take time growing with a power of the length; 2 seconds is a wide margin for a matcher
    // that avoids that.
    const std::string host(20000, 'a');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(StringUtil::match("*a*a*b", host));
    EXPECT_FALSE(StringUtil::match("*a*a*a*a*a*b", host));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 2.0);
}

TEST(StringUtil, GetParams) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string text;
        Pairs want;
    };
    // The rows show that only the first '?' splits and pieces split on '&', with empty pieces
    // skipped. A piece with no '=' or with two is dropped, while empty keys and values are kept.
    // Percent escapes and '+' stay undecoded, and results come sorted by key, with repeated keys
    // in input order. Text without '?' is read whole, so "a=1" yields a pair while "GetX" yields
    // none.
    const Case cases[] = {
        {"GetX?a=1&b=2&a=3", {{"a", "1"}, {"a", "3"}, {"b", "2"}}},
        {"a=1", {{"a", "1"}}},
        {"GetX?", {}},
        {"GetX", {}},
        {"", {}},
        {"x?a&b=&=c&d=e=f", {{"", "c"}, {"b", ""}}},
        {"x?a=1?b", {{"a", "1?b"}}},
        // Two '=' in one piece: the piece is dropped, as d=e=f is.
        {"x?a=1?b=2", {}},
        {"x?a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
        {"x?Pwd=a%20b+c", {{"Pwd", "a%20b+c"}}},
    };
    for (const Case &c : cases) {
        const auto params = StringUtil::get_params(c.text);
        EXPECT_EQ(c.want, Pairs(params.begin(), params.end())) << c.text;
    }
}

TEST(StringUtil, LogPieceIsBoundedAndCannotBreakTheLine) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string piece;
    };
    // 15 << 20 is 15728640 bytes, the count the suffix must report.
    const std::string big(15 << 20, 'G');
    // Control bytes become \xHH in upper case and a backslash is doubled, so logged text can't
    // fake an escape or break the line; bytes from 0x80 up pass unchanged. A text over the limit
    // keeps its first limit input bytes, escaped, followed by "...(N bytes)" with the full length:
    // "ab\ncdefg" at limit 3 keeps "ab\n" and reports 8.
    const Case cases[] = {
        {"GetVersion", 64, "GetVersion"},
        {"", 64, ""},
        {"Get\nVersion\r\x01\x7f", 64, "Get\\x0AVersion\\x0D\\x01\\x7F"},
        {"a\\x0Ab", 64, "a\\\\x0Ab"},
        {"\xe7\x8e\x8b", 64, "\xe7\x8e\x8b"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef...(7 bytes)"},
        {"ab\ncdefg", 3, "ab\\x0A...(8 bytes)"},
        // A cut never splits a UTF-8 character.
        {"ab\xe7\x8e\x8b", 4, "ab...(5 bytes)"},
        {"ab\xe7\x8e\x8b", 5, "ab\xe7\x8e\x8b"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(StringUtil::log_piece(c.text, c.limit), c.piece) << c.text.substr(0, 80);
        // From only the start of the text and its length.
        const std::string_view start = std::string_view(c.text).substr(0, c.limit + 1);
        EXPECT_EQ(StringUtil::log_piece(start, c.text.size(), c.limit), c.piece) << c.text.substr(0, 80);
    }
    // The one-argument form uses kLogPieceLimit and keeps the output bounded however large the
    // input is.
    EXPECT_EQ(StringUtil::log_piece(big), std::string(StringUtil::kLogPieceLimit, 'G') + "...(15728640 bytes)");
}
