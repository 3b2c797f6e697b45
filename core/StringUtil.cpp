#include "StringUtil.h"

#include <algorithm>
#include <vector>

std::string &StringUtil::ltrim(std::string &text, const std::string &trimSet) {
    const auto first = text.find_first_not_of(trimSet);
    if (first == std::string::npos) {
        text.clear();
    } else {
        text.erase(0, first);
    }
    return text;
}

std::string &StringUtil::rtrim(std::string &text, const std::string &trimSet) {
    const auto last = text.find_last_not_of(trimSet);
    if (last == std::string::npos) {
        text.clear();
    } else {
        text.erase(last + 1);
    }
    return text;
}

std::string &StringUtil::trim(std::string &text, const std::string &trimSet) {
    return ltrim(rtrim(text, trimSet), trimSet);
}

// Hosts come from web pages, so the matcher must stay linear in practice: it remembers only the
// latest '*' and where the text stood when it was reached, and on a mismatch lets that star take
// one more character. An earlier star never needs to be revisited, because the latest star can
// absorb anything an earlier one could, so the result is that of the full backtracking search.
bool StringUtil::match(const char *pattern, const char *text) {
    const char *starPattern = nullptr;
    const char *starText = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (*pattern == '\0') return true;
            starPattern = pattern;
            starText = text;
        } else if (*pattern != '\0' && (*pattern == '?' || *pattern == *text)) {
            ++pattern;
            ++text;
        } else if (starPattern != nullptr) {
            pattern = starPattern;
            text = ++starText;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

bool StringUtil::match(const std::string &pattern, const std::string &text) {
    return match(pattern.c_str(), text.c_str());
}

namespace {

std::vector<std::string> SplitKeepingEmpty(const std::string &text, char separator) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

std::multimap<std::string, std::string> StringUtil::get_params(const std::string &text) {
    std::string query = text;
    const auto mark = query.find('?');
    if (mark != std::string::npos) {
        query = query.substr(mark + 1);
    }
    std::multimap<std::string, std::string> params;
    for (const std::string &piece : SplitKeepingEmpty(query, '&')) {
        const std::vector<std::string> parts = SplitKeepingEmpty(piece, '=');
        if (parts.size() == 2) {
            params.emplace(parts[0], parts[1]);
        }
    }
    return params;
}

std::string StringUtil::log_piece(std::string_view text, std::size_t limit) {
    return log_piece(text, text.size(), limit);
}

std::string StringUtil::log_piece(std::string_view text, std::size_t length, std::size_t limit) {
    std::size_t keep = std::min(text.size(), length);
    if (length > limit && keep > limit) {
        keep = limit;
        // A UTF-8 character has at most three continuation bytes.
        for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back) {
            --keep;
        }
    }
    std::string piece;
    piece.reserve(keep + 24);
    for (std::size_t i = 0; i < keep; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            piece += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            static const char kHex[] = "0123456789ABCDEF";
            piece += "\\x";
            piece += kHex[byte >> 4];
            piece += kHex[byte & 0x0F];
        } else {
            piece += static_cast<char>(byte);
        }
    }
    if (keep < length) piece += "...(" + std::to_string(length) + " bytes)";
    return piece;
}
