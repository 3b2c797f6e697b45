/*
 * Pins down the byte-buffer helpers: log dumps, big-endian integer reads and writes, printf-style
 * number texts, copying into a caller's C array, and hex text.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "BufferUtil.h"
#include "LogCapture.h"

TEST(BufferUtil, LogDumps) {
    // Level 0 lets trace through, so each LogBuffer call shows its trace record with the scope
    // before the debug dump; LogBufferWarning writes a single warning line with an empty scope.
    LogCapture capture(0);
    const Buffer empty;
    const Buffer two = {0x0A, 0xFF};
    const Buffer three = {0x00, 0x11, 0x22};
    BufferUtil::LogBuffer("T", empty);
    BufferUtil::LogBuffer("T", two);
    BufferUtil::LogBufferWarning("T", two);
    // The iterator-range form dumps only the bytes in the range, so the length reads 2.
    BufferUtil::LogBuffer("T", three.begin() + 1, three.end());
    BufferUtil::LogBuffer("SCardTransmit Recv", Buffer{0x90, 0x00});
    const std::vector<std::string> want = {
        "trace|BufferUtil::LogBuffer|",
        "debug|BufferUtil::LogBuffer|T,len:0:",
        "trace|BufferUtil::LogBuffer|",
        "debug|BufferUtil::LogBuffer|T,len:2:0A-FF-",
        "warning||T,len:2:0A-FF-",
        "trace|BufferUtil::LogBuffer|",
        "debug|BufferUtil::LogBuffer|T,len:2:11-22-",
        "trace|BufferUtil::LogBuffer|",
        "debug|BufferUtil::LogBuffer|SCardTransmit Recv,len:2:90-00-",
    };
    EXPECT_EQ(want, capture.Lines());
}

TEST(BufferUtil, GetIntValue) {
    struct Case {
        Buffer bytes;
        int value;
    };
    // Reads are big-endian into a signed int: FF FF FF FF wraps to -1, only the first four of five
    // bytes count (01 02 03 04 is 16909060), an empty range gives 0, and a single FF gives 255
    // without sign extension.
    const Case cases[] = {
        {{0x90, 0x00}, 36864},           {{0x6A, 0x82}, 27266},
        {{0xFF, 0xFF, 0xFF, 0xFF}, -1},  {{0x01, 0x02, 0x03, 0x04, 0x05}, 16909060},
        {{}, 0},                         {{0x7F, 0xFF, 0xFF, 0xFF}, 2147483647},
        {{0x80, 0x00, 0x00, 0x00}, -2147483647 - 1}, {{0xFF}, 255},
    };
    for (const Case &c : cases) EXPECT_EQ(c.value, BufferUtil::GetIntValue(c.bytes.begin(), c.bytes.end()));
}

TEST(BufferUtil, PutIntValue) {
    Buffer out;
    // Appends four big-endian bytes after whatever the buffer already holds.
    BufferUtil::PutIntValue(-2, out);
    EXPECT_EQ((Buffer{0xFF, 0xFF, 0xFF, 0xFE}), out);
    Buffer aa = {0xAA};
    BufferUtil::PutIntValue(1, aa);
    EXPECT_EQ((Buffer{0xAA, 0x00, 0x00, 0x00, 0x01}), aa);
}

TEST(BufferUtil, NumberTexts) {
    struct Case {
        Buffer bytes;
        int width;
        char flag;
        std::string left, right;
    };
    // The bytes are read as one integer and padded to the width: the left form pads on the right
    // and ignores the '0' flag, a too-narrow width never truncates, and the '-' flag makes even
    // the right form left-justify.
    const Case cases[] = {
        {{0x00, 0x00, 0x30, 0x39}, 8, '0', "12345   ", "00012345"},
        {{0x30, 0x39}, 3, '0', "12345", "12345"},
        {{0x2A}, 6, '0', "42    ", "000042"},
        {{0x2A}, 4, ' ', " 42 ", "  42"},
        {{0x2A}, 4, '+', "+42 ", " +42"},
        {{0xFF, 0xFF, 0xFF, 0xFE}, 4, '-', "-2  ", "-2  "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.left, BufferUtil::NumberToStringLeft(c.bytes.begin(), c.width, c.flag, int(c.bytes.size())));
        EXPECT_EQ(c.right, BufferUtil::NumberToStringRight(c.bytes.begin(), c.width, c.flag, int(c.bytes.size())));
    }
    Buffer out = {0x01, 0x02};
    // The two bytes read from the start make 0x0102 = 258, written as six zero-padded digits at
    // the end of the buffer.
    BufferUtil::InsertNumberToStringRight(out, out.begin(), 6, '0', 2);
    EXPECT_EQ((Buffer{0x01, 0x02, '0', '0', '0', '2', '5', '8'}), out);
    Buffer left = {0x07};
    BufferUtil::InsertNumberToStringLeft(left, left.begin(), 3, '0', 1);
    EXPECT_EQ((Buffer{0x07, '7', ' ', ' '}), left);
}

TEST(BufferUtil, NumberTextsRefuseFlagsThatAreNotPrintfFlags) {
    const Buffer b = {0x01};
    for (char flag : {'s', 'n', '%', '*', 'l', '\0', '9'}) {
        EXPECT_THROW(BufferUtil::NumberToStringLeft(b.begin(), 2, flag, 1), std::invalid_argument) << int(flag);
        EXPECT_THROW(BufferUtil::NumberToStringRight(b.begin(), 2, flag, 1), std::invalid_argument) << int(flag);
    }
}

TEST(BufferUtil, CopyToCBuffer) {
    const Buffer five = {1, 2, 3, 4, 5};
    struct Case {
        int capacity, copied;
    };
    // The copy stops at the capacity passed in, the count copied replaces it, and the destination
    // pointer stays where it was; bytes past the count stay zero.
    for (const Case c : {Case{3, 3}, Case{10, 5}, Case{0, 0}}) {
        char array[10] = {};
        char *destination = array;
        int length = c.capacity;
        int *lengthPtr = &length;
        BufferUtil::CopyToCBuffer(five, destination, lengthPtr);
        EXPECT_EQ(c.copied, length);
        EXPECT_EQ(array, destination);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(i < c.copied ? i + 1 : 0, array[i]);
    }
}

TEST(BufferUtil, ToHexString) {
    const Buffer b = {0x00, 0x7F, 0x80, 0xFF};
    EXPECT_EQ("007F80FF", BufferUtil::ToHexString(b.begin(), b.end()));
    EXPECT_EQ("", BufferUtil::ToHexString(b.begin(), b.begin()));
}
