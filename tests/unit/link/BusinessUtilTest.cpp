/*
 * Tests BusinessUtil's random digit and IV helpers, its key tables and their replacement from a
 * key file, the bitmap wrapping of text, the identity check in TreatmentRestriction, and GetAge.
 * The key file tests replace process-wide tables that other tests read. So a global environment
 * captures the built-in tables before any test runs, and each key file test compares either
 * against those copies or against what it loaded itself. The bitmap checks read header fields at
 * fixed offsets with LittleEndian.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "BusinessUtil.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

// Reads width bytes from offset with the last byte as the most significant; for example, bytes
// 0x10, 0x01 with width 2 give 0x0110.
uint32_t LittleEndian(const std::string &bytes, std::size_t offset, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

bool IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }

TEST(BusinessUtil, RandomDigitsAreUniform) {
    // 2000 calls of 16 digits each.
    constexpr int calls = 2000;
    std::array<std::array<int, 10>, 16> perPosition{};
    std::array<int, 10> total{};
    for (int i = 0; i < calls; ++i) {
        const std::string digits = BusinessUtil::GetRandom();
        ASSERT_EQ(digits.size(), 16u);
        for (std::size_t p = 0; p < digits.size(); ++p) {
            ASSERT_TRUE(IsDigit(static_cast<uint8_t>(digits[p]))) << digits;
            ++perPosition[p][digits[p] - '0'];
            ++total[digits[p] - '0'];
        }
    }
    // 32000 digits: 3200 expected per digit, standard deviation about 54.
    for (int d = 0; d < 10; ++d) {
        // A tolerance of 400 is about seven standard deviations, so a fair generator fails this
        // only by extreme chance while a skewed digit is caught.
        EXPECT_NEAR(total[d], calls * 16 / 10, 400) << "digit " << d;
        // Each position gets 2000 draws, about 200 per digit, so a zero count means that position
        // never produced that digit.
        for (std::size_t p = 0; p < 16; ++p) EXPECT_GT(perPosition[p][d], 0) << "digit " << d << " position " << p;
    }
}

TEST(BusinessUtil, AssignIvValuesCoverOneTo98) {
    // Indexed by the value itself, so 0..99 holds any result; 3000 uniform draws make missing
    // either end of 1..98 very unlikely.
    std::array<int, 100> seen{};
    for (int i = 0; i < 3000; ++i) {
        const int value = BusinessUtil::GetRandomForAssignIV();
        ASSERT_GE(value, 1);
        ASSERT_LE(value, 98);
        ++seen[value];
    }
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[98], 0);
}

TEST(BusinessUtil, AppendAssignIvGroupsSevenPlusOne) {
    struct Case {
        std::size_t in;
        std::size_t out;
    };
    // Every 7 input bytes take 8 output bytes, the eighth being an IV byte, and a partial last
    // group is filled with zeros. For example, 10 bytes make two groups and 16 bytes out, the
    // second group holding 3 data bytes and 4 zeros. An empty input gives an empty output.
    const Case cases[] = {{0, 0}, {1, 8}, {7, 8}, {8, 16}, {10, 16}, {14, 16}, {15, 24}};
    for (const auto &c : cases) {
        SCOPED_TRACE("input of " + std::to_string(c.in) + " bytes");
        Buffer data(c.in);
        // The distinct values 0xA0, 0xA1, ... show whether the data bytes keep their order.
        for (std::size_t i = 0; i < c.in; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
        const Buffer result = BusinessUtil::AppendAssignIV(data);
        ASSERT_EQ(result.size(), c.out);
        std::size_t taken = 0;
        for (std::size_t i = 0; i < result.size(); ++i) {
            // Positions 7, 15, 23 hold IV bytes; every other position holds the next input byte
            // or, past the input, zero.
            if (i % 8 == 7) {
                EXPECT_GE(result[i], 1) << i;
                EXPECT_LE(result[i], 98) << i;
            } else {
                EXPECT_EQ(result[i], taken < c.in ? data[taken] : 0) << i;
                ++taken;
            }
        }
    }
}

// The built-in tables as the program starts, taken before any test runs: the key-file tests
// replace them for the rest of the program, and the tests may run in any order.
struct BuiltInTables : ::testing::Environment {
    // Runs once before the first test, while the tables are still the built-in ones.
    void SetUp() override {
        hello = BusinessUtil::LKey();
        password = BusinessUtil::LKey1();
        dateKey = BusinessUtil::DateKey(Date(2024, 3, 7));
        passwordTail = BusinessUtil::PasswordKeyTail();
    }
    Buffer hello, password, dateKey, passwordTail;
};
// gtest owns the environment for the whole run, so the pointer stays valid; this static
// initialisation registers it before the tests start.
BuiltInTables *const builtIn =
    static_cast<BuiltInTables *>(::testing::AddGlobalTestEnvironment(new BuiltInTables));

TEST(BusinessUtil, BuiltInKeys) {
    const Buffer &hello = builtIn->hello;
    // The hello key is 16 digits followed by 8 zero bytes.
    ASSERT_EQ(hello.size(), 24u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_TRUE(IsDigit(hello[i])) << i;
    EXPECT_EQ(Buffer(hello.begin() + 16, hello.end()), Buffer(8, 0));
    // The same tables give the same keys every time.
    EXPECT_EQ(BusinessUtil::LKey(), BusinessUtil::LKey());

    const Buffer &password = builtIn->password;
    ASSERT_EQ(password.size(), 24u);
    for (uint8_t b : password) EXPECT_TRUE(IsDigit(b));
    EXPECT_EQ(BusinessUtil::LKey1(), BusinessUtil::LKey1());

    // The development date template is MMddyyyy three times.
    EXPECT_EQ(builtIn->dateKey, Bytes("030720240307202403072024"));
    // Only the length of the password tail is fixed here, not its content.
    EXPECT_EQ(builtIn->passwordTail.size(), 4u);
}

class KeyFileTest : public ::testing::Test {
protected:
    // Deletes every file the test wrote, whether the test passed or failed.
    void TearDown() override {
        for (const auto &path : written_) std::remove(path.c_str());
    }
    std::string Write(const std::string &text) {
        // The process id and a per-test counter keep file names apart across parallel runs and
        // between the files of one test.
        const std::string path = ::testing::TempDir() + "keyfile_" + std::to_string(::getpid()) + "_" +
                                 std::to_string(written_.size()) + ".txt";
        std::ofstream(path) << text;
        written_.push_back(path);
        return path;
    }

    // bkey[i] is the digit i mod 10, so each index shows in the key it picks.
    static std::string Digits() {
        std::string digits;
        // 170 digits; the row "bkey of 169 digits" shows that one fewer is refused.
        for (int i = 0; i < 170; ++i) digits.push_back(static_cast<char>('0' + (i + 3) % 10));
        return digits;
    }
    static std::string Indexes(int first, int step, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += (i ? ", " : "") + std::to_string(first + i * step);
        return text;
    }
    static std::string GoodFile() {
        // Also exercises a comment line, a blank line, spaces around '=' or none, and a CRLF line
        // ending, all of which a valid file may contain.
        return "# development keys\n\nbkey = " + Digits() + "\nbox=" + Indexes(0, 1, 32) + "\r\nbox1 = " +
               Indexes(169, -1, 24) + "\n" + PwdTail() + DateKey();
    }
    static std::string PwdTail() { return "pwdtail = 01a2B3fF\n"; }
    // yyyyMMdd backwards, day and month, the year twice, then every second digit backwards.
    static std::string DateKey() { return "datekey = 7,6,5,4,3,2,1,0, 6,7,4,5, 0,1,2,3,0,1,2,3, 7,5,3,1\n"; }

    std::vector<std::string> written_;
};

TEST_F(KeyFileTest, ReplacesTheKeyTables) {
    // The expected values follow from Digits(). box counts up from 0, and the hello key takes the
    // digits at its first 16 indexes, "3456789012345678", then 8 zero bytes. box1 counts down from
    // 169, giving 2, 1, 0, 9 and onward. The pwdtail hex is read regardless of case.
    BusinessUtil::LoadKeyFile(Write(GoodFile()));
    EXPECT_EQ(BusinessUtil::LKey(), Bytes(std::string("3456789012345678") + std::string(8, '\0')));
    EXPECT_EQ(BusinessUtil::LKey1(), Bytes("210987654321098765432109"));
    EXPECT_EQ(BusinessUtil::PasswordKeyTail(), Hex("01A2B3FF"));
    // The date reads as 20240307: positions 7..0 give 70304202, then 6,7,4,5 give 0703, 0..3 twice
    // give 20242024, and 7,5,3,1 give 7340.
    EXPECT_EQ(BusinessUtil::DateKey(Date(2024, 3, 7)), Bytes("703042020703202420247340"));
}

TEST_F(KeyFileTest, RefusesBadFilesAndKeepsTheTables) {
    // The good file is loaded first, so the tables that must survive are known values rather than
    // the built-in ones.
    BusinessUtil::LoadKeyFile(Write(GoodFile()));
    const Buffer hello = BusinessUtil::LKey();
    const Buffer password = BusinessUtil::LKey1();
    const Buffer tail = BusinessUtil::PasswordKeyTail();
    const Buffer dateKey = BusinessUtil::DateKey(Date(2024, 3, 7));
    const std::string box = "box = " + Indexes(0, 1, 32) + "\n";
    const std::string box1 = "box1 = " + Indexes(0, 1, 24) + "\n";
    const std::string bkey = "bkey = " + Digits() + "\n";
    const std::string rest = PwdTail() + DateKey();
    struct Case {
        const char *name;
        std::string text;
    };
    // Each row breaks one rule. The rules are bkey length and characters; exactly 32 box and 24
    // box1 indexes, each at most 169 (139 + 31 = 170 is refused); numeric, non-empty items with no
    // trailing comma; every entry present exactly once; only known names and lines with '=';
    // pwdtail exactly 4 hexadecimal bytes; and datekey holding 24 positions, none above 7.
    const Case cases[] = {
        {"bkey of 169 digits", "bkey = " + Digits().substr(1) + "\n" + box + box1 + rest},
        {"bkey with a letter", "bkey = A" + Digits().substr(1) + "\n" + box + box1 + rest},
        {"box of 31 indexes", bkey + "box = " + Indexes(0, 1, 31) + "\n" + box1 + rest},
        {"box of 33 indexes", bkey + "box = " + Indexes(0, 1, 33) + "\n" + box1 + rest},
        {"box index 170", bkey + "box = " + Indexes(139, 1, 32) + "\n" + box1 + rest},
        {"box1 index not a number", bkey + box + "box1 = x," + Indexes(0, 1, 23) + "\n" + rest},
        {"box1 empty item", bkey + box + "box1 = 1,," + Indexes(0, 1, 22) + "\n" + rest},
        {"box1 trailing comma", bkey + box + "box1 = " + Indexes(0, 1, 24) + ",\n" + rest},
        {"box1 missing", bkey + box + rest},
        {"given twice", bkey + box + box1 + rest + box},
        {"unknown name", bkey + box + box1 + rest + "pkey = 1\n"},
        {"no equals sign", bkey + box + box1 + rest + "box2\n"},
        {"pwdtail missing", bkey + box + box1 + DateKey()},
        {"pwdtail of 3 bytes", bkey + box + box1 + "pwdtail = 01a2B3\n" + DateKey()},
        {"pwdtail not hexadecimal", bkey + box + box1 + "pwdtail = 01a2B3fG\n" + DateKey()},
        {"datekey missing", bkey + box + box1 + PwdTail()},
        {"datekey position 8", bkey + box + box1 + PwdTail() + "datekey = 8," + Indexes(0, 0, 23) + "\n"},
        {"datekey of 23 positions", bkey + box + box1 + PwdTail() + "datekey = " + Indexes(0, 0, 23) + "\n"},
        {"empty file", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            BusinessUtil::LoadKeyFile(Write(c.text));
            // Reached only if the file was accepted; a refused file must throw std::runtime_error.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            const std::string message = e.what();
            // Each message starts with "KeyFile ", and neither the key digits nor the pwdtail text
            // may appear in it, so error output carries no key material.
            EXPECT_EQ(message.rfind("KeyFile ", 0), 0u) << message;
            EXPECT_EQ(message.find(Digits().substr(0, 20)), std::string::npos) << message;
            EXPECT_EQ(message.find("01a2B3"), std::string::npos) << message;
        }
        // A refused file must leave all four tables as the good file set them, so loading is all
        // or nothing.
        EXPECT_EQ(BusinessUtil::LKey(), hello);
        EXPECT_EQ(BusinessUtil::LKey1(), password);
        EXPECT_EQ(BusinessUtil::PasswordKeyTail(), tail);
        EXPECT_EQ(BusinessUtil::DateKey(Date(2024, 3, 7)), dateKey);
    }
    // A missing file is refused the same way and also leaves the tables as they were.
    EXPECT_THROW(BusinessUtil::LoadKeyFile(::testing::TempDir() + "no such key file"), std::runtime_error);
    EXPECT_EQ(BusinessUtil::LKey(), hello);
}

// The layout pages decode: 58 header bytes whose fields still announce a 54-byte header.
TEST(BusinessUtil, BitmapHeaderBytes) {
    // Even an empty text yields the full header, so its first 58 bytes can be compared on their
    // own.
    const std::string header = BusinessUtil::ConvertBitmap("").substr(0, 58);
    const Buffer expected = Hex(
        "424D"
        "B6000000"
        "00000000"
        "36000000"
        "28000000"
        "20000000"
        "01000000"
        "0100"
        "1800"
        "00000000"
        "00000000"
        "80000000"
        "C40E0000"
        "C40E0000"
        "00000000"
        "00000000");
    EXPECT_EQ(Bytes(header), expected);
}

TEST(BusinessUtil, BitmapSizes) {
    struct Case {
        std::size_t text;
        uint32_t data;
    };
    // The data size is 128 plus the text length rounded down to a multiple of 4: 35 bytes give 128
    // + 32 = 160, while 36 give 164.
    const Case cases[] = {{0, 128}, {3, 128}, {4, 132}, {35, 160}, {36, 164}};
    for (const auto &c : cases) {
        SCOPED_TRACE("text of " + std::to_string(c.text) + " bytes");
        std::string text(c.text, 'x');
        for (std::size_t i = 0; i < c.text; ++i) text[i] = static_cast<char>('A' + i % 26);
        const std::string bitmap = BusinessUtil::ConvertBitmap(text);
        ASSERT_EQ(bitmap.size(), 58u + c.data);
        // For 160 data bytes, the fields read 214 at offset 2, 40 at offset 18 and 160 at offset
        // 38.
        EXPECT_EQ(LittleEndian(bitmap, 2, 4), c.data + 54);
        EXPECT_EQ(LittleEndian(bitmap, 18, 4), c.data / 4);
        EXPECT_EQ(LittleEndian(bitmap, 38, 4), c.data);
        // The text starts right after the 58 header bytes, and the rest of the data area is zero.
        EXPECT_EQ(bitmap.substr(58, c.text), text);
        EXPECT_EQ(bitmap.substr(58 + c.text), std::string(c.data - c.text, '\0'));
    }
}

TEST(BusinessUtil, BitmapRefusesTextsItsFieldsCannotHold) {
    // Texts up to this size must still produce field values that fit in 32 bits.
    const std::size_t largest = std::numeric_limits<uint32_t>::max() - 54 - 128;
    EXPECT_LE(BusinessUtil::BitmapDataSize(largest) + 54, std::numeric_limits<uint32_t>::max());
    EXPECT_THROW(BusinessUtil::BitmapDataSize(largest + 1), std::length_error);
    // Even the largest size_t must be refused with length_error rather than yield a size.
    EXPECT_THROW(BusinessUtil::BitmapDataSize(std::numeric_limits<std::size_t>::max()), std::length_error);
}

TEST(BusinessUtil, TreatmentRestriction) {
    const std::string identity = "A123456789";
    // Makes a buffer of '#' with the text written from offset 5, cut at length.
    auto data = [](const std::string &tail, std::size_t length) {
        Buffer d(length, '#');
        for (std::size_t i = 0; i < tail.size() && 5 + i < length; ++i) d[5 + i] = static_cast<uint8_t>(tail[i]);
        return d;
    };
    struct Case {
        const char *name;
        Buffer data;
        std::string identity;
        int expected;
    };
    // Fewer than 15 bytes gives 0, and an identity that isn't 10 characters gives 1000. A byte at
    // offset 5 that is neither a capital nor a digit gives 0. Otherwise the result is 1000 when
    // the 10 bytes equal the identity exactly and -1 when any byte differs, case included.
    const Case cases[] = {
        {"14 bytes", data(identity, 14), identity, 0},
        {"14 bytes, short identity", data(identity, 14), "A12", 0},
        {"9-character identity", data(identity, 15), "A12345678", 1000},
        {"11-character identity", data(identity, 15), "A1234567890", 1000},
        {"lower-case first byte", data("a123456789", 15), "a123456789", 0},
        {"other first byte", data("#123456789", 15), "#123456789", 0},
        {"capital, equal", data(identity, 15), identity, 1000},
        {"digit, equal, longer data", data("0123456789", 30), "0123456789", 1000},
        {"capital, last byte differs", data("A123456780", 15), identity, -1},
        {"capital, case differs", data("ABCDEFGHIJ", 15), "Abcdefghij", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(BusinessUtil::TreatmentRestriction(c.data, c.identity), c.expected) << c.name;
    }
}

TEST(BusinessUtil, GetAge) {
    using boost::gregorian::date;
    struct Case {
        const char *name;
        date first;
        date second;
        int expected;
    };
    // The rows pin the result for a birth year before 1911, for the birth month reached, in the
    // same month and not reached, for a second date earlier than the first, and for both dates in
    // 1911.
    const Case cases[] = {
        {"born before 1911", date(1900, 5, 1), date(2020, 1, 1), 71},
        {"month reached", date(1980, 5, 10), date(2020, 6, 1), 41},
        {"same month", date(1980, 6, 30), date(2020, 6, 1), 41},
        {"month not reached", date(1980, 7, 1), date(2020, 6, 30), 40},
        {"second date two years earlier", date(2000, 1, 1), date(1998, 12, 1), 1},
        {"second date one year earlier, month reached", date(2000, 1, 1), date(1999, 3, 1), 0},
        {"1911 counts", date(1911, 1, 1), date(1911, 1, 1), 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(BusinessUtil::GetAge(c.first, c.second), c.expected) << c.name;
    }
    // Captures log lines while in scope, so the debug line with the computed age can be checked.
    LogCapture log(0);
    BusinessUtil::GetAge(date(1980, 5, 10), date(2020, 6, 1));
    EXPECT_TRUE(HasLine(log, "debug", "age:41"));
}

}  // namespace
