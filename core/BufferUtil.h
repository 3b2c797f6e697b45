#pragma once

#include <string>

#include "Buffer.h"

// Hex dumps into the log, big-endian integer fields and their decimal texts, hex text.
class BufferUtil {
public:
    static void LogBuffer(const std::string &title, const Buffer &data);
    static void LogBuffer(const std::string &title, const Buffer::const_iterator &first,
                          const Buffer::const_iterator &last);
    static void LogBufferWarning(const std::string &title, const Buffer &data);

    static int GetIntValue(const Buffer::const_iterator &first, const Buffer::const_iterator &last);
    static void PutIntValue(int value, Buffer &out);

    // The flag is one of the printf flags '0', ' ', '+', '#' and '-'; any other raises
    // std::invalid_argument.
    static std::string NumberToStringLeft(const Buffer::const_iterator &start, int width, char flag, int count);
    static void InsertNumberToStringLeft(Buffer &out, const Buffer::const_iterator &start, int width, char flag,
                                         int count);
    static std::string NumberToStringRight(const Buffer::const_iterator &start, int width, char flag, int count);
    static void InsertNumberToStringRight(Buffer &out, const Buffer::const_iterator &start, int width, char flag,
                                          int count);

    static void CopyToCBuffer(const Buffer &data, char *&destination, int *&length);
    static std::string ToHexString(const Buffer::const_iterator &first, const Buffer::const_iterator &last);
};
