/*
 * Helpers that turn hex or plain text into byte buffers and search captured console lines for a
 * severity and message.
 */
#pragma once

#include <string>

#include "Buffer.h"

inline Buffer Hex(const std::string &text) {
    Buffer out;
    // Reads two hex digits at a time; an odd last digit is dropped, so "9000A" gives 90 00.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Buffer Bytes(const std::string &text) { return Buffer(text.begin(), text.end()); }

// Whether the console log holds a record of this severity with exactly this message.
template <typename Capture>
bool HasLine(Capture &log, const std::string &severity, const std::string &message) {
    for (const std::string &line : log.Lines()) {
        if (line.rfind(severity + "|", 0) == 0 && line.size() >= message.size() + 1 &&
            line.compare(line.size() - message.size() - 1, std::string::npos, "|" + message) == 0) {
            return true;
        }
    }
    return false;
}
