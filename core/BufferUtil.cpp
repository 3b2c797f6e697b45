/*
 * Renders byte ranges as hex for the log and as plain hex text, reads and writes big-endian
 * integer fields, formats them as padded decimal text, and copies buffers into caller-owned C
 * arrays. The three logging entry points share DumpMessage. Both number-to-text pairs read their
 * value with GetIntValue and format it with FormatNumber, and the Insert variants append that text
 * to an output buffer.
 */
#include "BufferUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "LogManager.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Each byte becomes two upper-case hex digits and a dash, the last one included, so {0x9A, 0x01}
// gives "9A-01-"; three characters per byte are reserved.
std::string DumpText(const Buffer::const_iterator &first, const Buffer::const_iterator &last) {
    std::string dump;
    dump.reserve(static_cast<size_t>(last - first) * 3);
    for (auto it = first; it != last; ++it) {
        dump += kHexDigits[*it >> 4];
        dump += kHexDigits[*it & 0x0F];
        dump += '-';
    }
    return dump;
}

// For a title "rsp" and the two bytes above the message is "rsp,len:2:9A-01-".
std::string DumpMessage(const std::string &title, const Buffer::const_iterator &first,
                        const Buffer::const_iterator &last) {
    return title + ",len:" + std::to_string(last - first) + ":" + DumpText(first, last);
}

// Builds a printf format from alignment, flag and width, so left, '+' and 5 give "%-+5d". The
// first snprintf only measures; the second writes into room for the terminator, which is then cut
// off. strchr finds the string's own terminator when asked for '\0', so that flag needs its own
// test.
std::string FormatNumber(bool left, int value, int width, char flag) {
    // Only the printf flags are allowed into the format: anything else would let the caller
    // build a conversion that reads arguments that are not there.
    if (std::strchr("0 +#-", flag) == nullptr || flag == '\0') {
        throw std::invalid_argument("unsupported number flag");
    }
    const std::string format = std::string(left ? "%-" : "%") + flag + std::to_string(width) + "d";
    // With a null target and size 0 snprintf writes nothing and returns the length the text needs.
    const int length = std::snprintf(nullptr, 0, format.c_str(), value);
    if (length < 0) {
        throw std::invalid_argument("unsupported number format");
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(&text[0], text.size(), format.c_str(), value);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace


void BufferUtil::LogBuffer(const std::string &title, const Buffer &data) {
    LOG_TRACE_FUNCTION();
    const std::string message = DumpMessage(title, data.begin(), data.end());
    LOG_DEBUG << message;
}

void BufferUtil::LogBuffer(const std::string &title, const Buffer::const_iterator &first,
                           const Buffer::const_iterator &last) {
    LOG_TRACE_FUNCTION();
    const std::string message = DumpMessage(title, first, last);
    LOG_DEBUG << message;
}

void BufferUtil::LogBufferWarning(const std::string &title, const Buffer &data) {
    const std::string message = DumpMessage(title, data.begin(), data.end());
    LOG_WARNING << message;
}

// Reads at most the first four bytes, most significant first: {0x6A, 0x82} gives 0x6A82, or 27266.
// An empty range gives 0, and bytes past the fourth are ignored.
int BufferUtil::GetIntValue(const Buffer::const_iterator &first, const Buffer::const_iterator &last) {
    LOG_TRACE_FUNCTION();
    uint32_t value = 0;
    int taken = 0;
    for (auto it = first; it != last && taken < 4; ++it, ++taken) {
        value = (value << 8) | *it;
    }
    const int result = static_cast<int>(value);
    LOG_DEBUG << "GetIntValue:" << result;
    return result;
}

// Always appends four bytes, most significant first, so 27266 becomes 00 00 6A 82. A negative
// value goes as its two's complement bits, and GetIntValue over those four bytes gives it back.
void BufferUtil::PutIntValue(int value, Buffer &out) {
    LOG_TRACE_FUNCTION();
    const uint32_t bits = static_cast<uint32_t>(value);
    out.push_back(static_cast<uint8_t>(bits >> 24));
    out.push_back(static_cast<uint8_t>(bits >> 16));
    out.push_back(static_cast<uint8_t>(bits >> 8));
    out.push_back(static_cast<uint8_t>(bits));
}

// The caller must make sure start + count stays inside the buffer. Value 42 with width 5 and flag
// '+' comes out as "+42  ", padded on the right.
std::string BufferUtil::NumberToStringLeft(const Buffer::const_iterator &start, int width, char flag, int count) {
    LOG_TRACE_FUNCTION();
    const int value = GetIntValue(start, start + count);
    const std::string text = FormatNumber(true, value, width, flag);
    LOG_DEBUG << text;
    return text;
}

// The text's characters are appended as bytes after whatever out already holds.
void BufferUtil::InsertNumberToStringLeft(Buffer &out, const Buffer::const_iterator &start, int width, char flag,
                                          int count) {
    LOG_TRACE_FUNCTION();
    const std::string text = NumberToStringLeft(start, width, flag, count);
    out.insert(out.end(), text.begin(), text.end());
}

// Same reading as the left form, but the padding goes before the number: 42 with width 5 and flag
// '0' gives "00042".
std::string BufferUtil::NumberToStringRight(const Buffer::const_iterator &start, int width, char flag, int count) {
    LOG_TRACE_FUNCTION();
    const int value = GetIntValue(start, start + count);
    const std::string text = FormatNumber(false, value, width, flag);
    LOG_DEBUG << text;
    return text;
}

void BufferUtil::InsertNumberToStringRight(Buffer &out, const Buffer::const_iterator &start, int width, char flag,
                                           int count) {
    LOG_TRACE_FUNCTION();
    const std::string text = NumberToStringRight(start, width, flag, count);
    out.insert(out.end(), text.begin(), text.end());
}

// On entry *length is the room at destination, and on return it is the number of bytes copied. Six
// bytes into room for 4 copy 4 and set *length to 4. Room of zero or less copies nothing and sets
// it to 0. Neither pointer is moved.
void BufferUtil::CopyToCBuffer(const Buffer &data, char *&destination, int *&length) {
    LOG_TRACE_FUNCTION();
    const size_t capacity = *length > 0 ? static_cast<size_t>(*length) : 0;
    const size_t n = std::min(capacity, data.size());
    if (n > 0) {
        std::memcpy(destination, data.data(), n);
    }
    *length = static_cast<int>(n);
}

// The same digits as the log dump, without separators, so {0x9A, 0x01} gives "9A01".
std::string BufferUtil::ToHexString(const Buffer::const_iterator &first, const Buffer::const_iterator &last) {
    LOG_TRACE_FUNCTION();
    std::string text;
    text.reserve(static_cast<size_t>(last - first) * 2);
    for (auto it = first; it != last; ++it) {
        text += kHexDigits[*it >> 4];
        text += kHexDigits[*it & 0x0F];
    }
    return text;
}
