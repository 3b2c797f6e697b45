/*
 * Keeps the run-time key tables in static buffers that start as built-in tables. LoadKeyFile can
 * replace them whole, but only after it has parsed and checked every entry. LKey, LKey1 and
 * DateKey build keys by indexing those tables. The file also draws random digits and group bytes
 * from boost's random_device, wraps text as a one-row bitmap, compares card data with an identity
 * and computes an age from two dates. It also runs the loop that fetches the allowed-site list
 * until it succeeds or is stopped.
 */
#include "BusinessUtil.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/random/random_device.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "GlobalConfigure.h"
#include "IccServerProtocol.h"
#include "LoaderStop.h"
#include "LogManager.h"
#include "StringUtil.h"

namespace {

// Indexes into this string are drawn uniformly, so every digit is equally likely whatever their
// order.
const std::string DIGITS = "1234567890";
constexpr int RANDOM_DIGITS = 16;
// Seven data bytes plus one random byte make eight, one triple-DES block.
constexpr std::size_t GROUP = 7;
constexpr int ASSIGN_IV_MIN = 1;
constexpr int ASSIGN_IV_MAX = 98;

// Exact sizes a key file must match; box entries must be below BKEY_SIZE, so each index fits a
// uint8_t.
constexpr std::size_t BKEY_SIZE = 170;
constexpr std::size_t BOX_SIZE = 32;
constexpr std::size_t BOX1_SIZE = 24;
constexpr std::size_t LKEY_PICKS = 16;
constexpr std::size_t KEY_SIZE = 24;
constexpr std::size_t PASSWORD_TAIL_SIZE = 4;
// Positions into the eight digits yyyyMMdd of a date.
constexpr std::size_t DATE_DIGITS = 8;

// 58 bytes are written before the text although the data offset field says 54; BITMAP_PADDING is
// added to every data area.
constexpr std::size_t BITMAP_HEADER = 58;
constexpr uint32_t BITMAP_DATA_OFFSET = 54;
constexpr std::size_t BITMAP_PADDING = 128;
constexpr uint32_t BITMAP_RESOLUTION = 3780;

// The identity is compared with data bytes 5 to 14, so data needs at least 15 bytes.
constexpr std::size_t RESTRICTION_START = 5;
constexpr std::size_t IDENTITY_LENGTH = 10;
constexpr int RESTRICTION_MATCH = 1000;
constexpr int RESTRICTION_DIFFERS = -1;
constexpr int RESTRICTION_NONE = 0;

constexpr int AGE_FIRST_YEAR = 1911;
constexpr int AGE_BEFORE_FIRST_YEAR = 71;

// Development key tables. A deployment that talks to a real back-end server gives its own
// tables in the key file.
const char DEVELOPMENT_BKEY[] =
    "9399483952977843141765832549975462876976307583274057697524065450231388508130153843433411439924"
    "6804291738986798557735735688262568315201142759710267668451738664864593902920";
// sizeof counts the terminating zero, so the table itself is exactly BKEY_SIZE digits and the
// members copy no terminator.
static_assert(sizeof DEVELOPMENT_BKEY == BKEY_SIZE + 1, "the key table holds 170 digits");
const uint8_t DEVELOPMENT_BOX[BOX_SIZE] = {46,  41,  75, 131, 91,  87, 13, 10,  30,  2,  148, 53, 63, 116, 137, 76,
                                           103, 22, 108, 106, 136, 70, 53, 97,  70,  137, 160, 99, 113, 15, 105, 169};
const uint8_t DEVELOPMENT_BOX1[BOX1_SIZE] = {82,  19, 99,  31,  164, 73,  14, 106, 137, 42, 138, 67,
                                             168, 15, 162, 61, 87,  54, 112, 58,  38,  113, 143, 112};

// The four bytes that close the password key.
const uint8_t DEVELOPMENT_PASSWORD_TAIL[PASSWORD_TAIL_SIZE] = {0x5A, 0x3C, 0x9E, 0x71};
// MMddyyyy three times.
const uint8_t DEVELOPMENT_DATE_BOX[KEY_SIZE] = {4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3};

// Appends the low width bytes of value, lowest first: 54 with width 4 gives 0x36, 0, 0, 0, and
// width 2 keeps only the two low bytes.
void PutLittleEndian(std::string &out, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Key file: "name = value" lines; blank lines and lines starting with '#' are skipped.
struct KeyTables {
    Buffer bkey;
    Buffer box;
    Buffer box1;
    Buffer pwdtail;
    Buffer datekey;
};

// Every refusal goes through here, so each error text starts with the file path.
[[noreturn]] void KeyFileError(const std::string &path, const std::string &fault) {
    throw std::runtime_error("KeyFile " + path + ": " + fault);
}

// Keeps the digits as their ASCII bytes, not their numeric values, since the keys are built from
// these bytes directly.
Buffer ParseDigits(const std::string &path, const std::string &name, const std::string &value, std::size_t size) {
    if (value.size() != size || value.find_first_not_of("0123456789") != std::string::npos) {
        KeyFileError(path, name + " must be " + std::to_string(size) + " ASCII digits");
    }
    return Buffer(value.begin(), value.end());
}

// Two hex characters per byte, either case; the size and character checks come first, so stoul
// never sees a bad pair. For example "0aFF" with size 2 gives 0x0A, 0xFF.
Buffer ParseHex(const std::string &path, const std::string &name, const std::string &value, std::size_t size) {
    if (value.size() != 2 * size || value.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
        KeyFileError(path, name + " must be " + std::to_string(2 * size) + " hexadecimal digits");
    }
    Buffer bytes;
    for (std::size_t i = 0; i < value.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(value.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Splits on commas and trims each item. Items over three digits are refused before stoul, so it
// cannot overflow, and each index below limit (at most 170) fits a byte.
Buffer ParseIndexes(const std::string &path, const std::string &name, const std::string &value, std::size_t size,
                    std::size_t limit) {
    const std::string fault =
        name + " must be " + std::to_string(size) + " comma-separated indexes below " + std::to_string(limit);
    Buffer indexes;
    std::istringstream in(value);
    std::string item;
    while (std::getline(in, item, ',')) {
        StringUtil::trim(item, " \t");
        if (item.empty() || item.size() > 3 || item.find_first_not_of("0123456789") != std::string::npos) {
            KeyFileError(path, fault);
        }
        const unsigned long index = std::stoul(item);
        if (index >= limit) {
            KeyFileError(path, fault);
        }
        indexes.push_back(static_cast<uint8_t>(index));
    }
    // getline yields no empty last item after a trailing comma, so that case is caught here; an
    // empty value yields no items and fails the count.
    if (indexes.size() != size || (!value.empty() && value.back() == ',')) {
        KeyFileError(path, fault);
    }
    return indexes;
}

// Fills a local KeyTables and throws on the first fault, so nothing outside changes until the
// whole file has passed.
KeyTables ReadKeyFile(const std::string &path) {
    std::ifstream file(path);
    if (!file) {
        KeyFileError(path, "cannot be read");
    }
    KeyTables tables;
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        ++number;
        StringUtil::trim(line, " \t\r");
        // Trimming first lets an indented '#' count as a comment and strips a CRLF line's trailing
        // carriage return.
        if (line.empty() || line[0] == '#') continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            KeyFileError(path, where + "not a name = value line");
        }
        std::string name = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        StringUtil::trim(name, " \t");
        StringUtil::trim(value, " \t");
        // KeyFileError never returns, so target is set whenever the code after the name chain
        // runs.
        Buffer *target = nullptr;
        if (name == "bkey") {
            target = &tables.bkey;
        } else if (name == "box") {
            target = &tables.box;
        } else if (name == "box1") {
            target = &tables.box1;
        } else if (name == "pwdtail") {
            target = &tables.pwdtail;
        } else if (name == "datekey") {
            target = &tables.datekey;
        } else {
            // The name is not echoed: a damaged line may hold key digits.
            KeyFileError(path, where + "unknown name");
        }
        // Every parser returns a non-empty buffer on success, so an empty target means the name
        // has not been seen yet.
        if (!target->empty()) {
            KeyFileError(path, where + name + " given twice");
        }
        // box and box1 index into bkey, so their entries must be below 170; datekey entries pick
        // from the eight date digits.
        if (name == "bkey") {
            *target = ParseDigits(path, name, value, BKEY_SIZE);
        } else if (name == "pwdtail") {
            *target = ParseHex(path, name, value, PASSWORD_TAIL_SIZE);
        } else if (name == "datekey") {
            *target = ParseIndexes(path, name, value, KEY_SIZE, DATE_DIGITS);
        } else {
            *target = ParseIndexes(path, name, value, name == "box" ? BOX_SIZE : BOX1_SIZE, BKEY_SIZE);
        }
    }
    // bad() separates a read failure from the normal end of file, which stops getline with only
    // eof and fail set.
    if (file.bad()) {
        KeyFileError(path, "cannot be read");
    }
    // A deployment's keys come whole from its file: a forgotten line must not leave a
    // development key in service.
    if (tables.bkey.empty() || tables.box.empty() || tables.box1.empty() || tables.pwdtail.empty() ||
        tables.datekey.empty()) {
        KeyFileError(path, "bkey, box, box1, pwdtail and datekey must all be given");
    }
    return tables;
}

}  // namespace

// The built-in tables serve until LoadKeyFile replaces them.
Buffer BusinessUtil::bkey_(DEVELOPMENT_BKEY, DEVELOPMENT_BKEY + BKEY_SIZE);
Buffer BusinessUtil::box_(DEVELOPMENT_BOX, DEVELOPMENT_BOX + BOX_SIZE);
Buffer BusinessUtil::box1_(DEVELOPMENT_BOX1, DEVELOPMENT_BOX1 + BOX1_SIZE);
Buffer BusinessUtil::pwdTail_(DEVELOPMENT_PASSWORD_TAIL, DEVELOPMENT_PASSWORD_TAIL + PASSWORD_TAIL_SIZE);
Buffer BusinessUtil::dateBox_(DEVELOPMENT_DATE_BOX, DEVELOPMENT_DATE_BOX + KEY_SIZE);

// A new random_device per call; each of the 16 draws picks an index 0 to 9 into DIGITS, so the
// result always has 16 characters and may start with zeros.
std::string BusinessUtil::GetRandom() {
    boost::random::random_device device;
    boost::random::uniform_int_distribution<std::size_t> index(0, DIGITS.size() - 1);
    std::string digits;
    for (int i = 0; i < RANDOM_DIGITS; ++i) {
        digits.push_back(DIGITS[index(device)]);
    }
    return digits;
}

int BusinessUtil::GetRandomForAssignIV() {
    boost::random::random_device device;
    boost::random::uniform_int_distribution<int> value(ASSIGN_IV_MIN, ASSIGN_IV_MAX);
    return value(device);
}

// Rounds up to whole groups: 10 bytes give 2 groups, are zero-filled to 14 and come out as 16
// bytes, with random bytes at positions 7 and 15. Empty data gives an empty result.
Buffer BusinessUtil::AppendAssignIV(const Buffer &data) {
    const std::size_t groups = (data.size() + GROUP - 1) / GROUP;
    Buffer filled = data;
    filled.resize(groups * GROUP, 0);
    Buffer result;
    result.reserve(groups * (GROUP + 1));
    for (std::size_t g = 0; g < groups; ++g) {
        result.insert(result.end(), filled.begin() + g * GROUP, filled.begin() + (g + 1) * GROUP);
        result.push_back(static_cast<uint8_t>(GetRandomForAssignIV()));
    }
    return result;
}

// Only the first 16 of box_'s 32 entries are used, so bytes 16 to 23 stay zero. Each pick is an
// ASCII digit of bkey_, and a key file's box entries are checked to be below 170.
Buffer BusinessUtil::LKey() {
    Buffer key(KEY_SIZE, 0);
    for (std::size_t i = 0; i < LKEY_PICKS; ++i) {
        key[i] = bkey_[box_[i]];
    }
    return key;
}

// Uses all 24 entries of box1_, each an index into bkey_.
Buffer BusinessUtil::LKey1() {
    Buffer key(KEY_SIZE);
    for (std::size_t i = 0; i < KEY_SIZE; ++i) {
        key[i] = bkey_[box1_[i]];
    }
    return key;
}

Buffer BusinessUtil::PasswordKeyTail() { return pwdTail_; }

// Each key byte is the ASCII digit at the position dateBox_ gives; at() throws std::out_of_range
// if the date text is shorter than a position needs.
Buffer BusinessUtil::DateKey(const Date &day) {
    const std::string digits = DateTimeUtil::ToNonMaskDate(day);
    Buffer key(KEY_SIZE);
    for (std::size_t i = 0; i < KEY_SIZE; ++i) {
        key[i] = static_cast<uint8_t>(digits.at(dateBox_[i]));
    }
    return key;
}

// ReadKeyFile throws before any move, so a refused file leaves all five tables as they were.
void BusinessUtil::LoadKeyFile(const std::string &path) {
    KeyTables tables = ReadKeyFile(path);
    bkey_ = std::move(tables.bkey);
    box_ = std::move(tables.box);
    box1_ = std::move(tables.box1);
    pwdTail_ = std::move(tables.pwdtail);
    dateBox_ = std::move(tables.datekey);
}

// Rounds the length down to a multiple of four and adds 128: length 10 gives 8 + 128 = 136.
std::size_t BusinessUtil::BitmapDataSize(std::size_t textLength) {
    // The file-size field holds the data size plus 54 in 32 bits.
    constexpr std::size_t limit = std::numeric_limits<uint32_t>::max() - BITMAP_DATA_OFFSET - BITMAP_PADDING;
    if (textLength > limit) {
        throw std::length_error("bitmap text too long");
    }
    return textLength / 4 * 4 + BITMAP_PADDING;
}

// The header is 58 bytes: the usual 14-byte file header and 40-byte info header and one more
// zero word, while the fields still say 54. Pages that read the status back rely on this exact
// layout, so every field is written as it stands.
std::string BusinessUtil::ConvertBitmap(const std::string &text) {
    // dataSize always exceeds the text length, so the final append adds at least one zero: a
    // 10-byte text gives 136 data bytes (10 of text, 126 zeros) and a 194-byte result.
    const std::size_t dataSize = BitmapDataSize(text.size());
    const auto size32 = static_cast<uint32_t>(dataSize);
    std::string out;
    out.reserve(BITMAP_HEADER + dataSize);
    out += "BM";
    PutLittleEndian(out, size32 + BITMAP_DATA_OFFSET, 4);
    PutLittleEndian(out, 0, 4);
    PutLittleEndian(out, BITMAP_DATA_OFFSET, 4);
    PutLittleEndian(out, 40, 4);
    // The width field is the data size over four, so 136 data bytes give a width of 34.
    PutLittleEndian(out, size32 / 4, 4);
    PutLittleEndian(out, 1, 4);
    PutLittleEndian(out, 1, 2);
    PutLittleEndian(out, 24, 2);
    PutLittleEndian(out, 0, 4);
    PutLittleEndian(out, 0, 4);
    PutLittleEndian(out, size32, 4);
    PutLittleEndian(out, BITMAP_RESOLUTION, 4);
    PutLittleEndian(out, BITMAP_RESOLUTION, 4);
    PutLittleEndian(out, 0, 4);
    PutLittleEndian(out, 0, 4);
    out += text;
    out.append(BITMAP_HEADER + dataSize - out.size(), '\0');
    return out;
}

// Checks run in this order: data length, identity length, first identity byte, comparison. So an
// identity of the wrong length gives 1000 before the data's content is looked at.
int BusinessUtil::TreatmentRestriction(const Buffer &data, const std::string identity) {
    LOG_TRACE_FUNCTION();
    if (data.size() < RESTRICTION_START + IDENTITY_LENGTH) {
        return RESTRICTION_NONE;
    }
    if (identity.size() != IDENTITY_LENGTH) {
        return RESTRICTION_MATCH;
    }
    const uint8_t first = data[RESTRICTION_START];
    if (!((first >= '0' && first <= '9') || (first >= 'A' && first <= 'Z'))) {
        return RESTRICTION_NONE;
    }
    // Compares as unsigned bytes, so a char above 127 matches the equal data byte.
    const bool same = std::equal(identity.begin(), identity.end(), data.begin() + RESTRICTION_START,
                                 [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
    return same ? RESTRICTION_MATCH : RESTRICTION_DIFFERS;
}

// Days are not compared. For example, a year difference of 10 with first month 3 and second month
// 5 gives 3 - 5 = -2, so monthTerm is 1 and the age 11. With the months swapped it is 10; equal
// months also add 1.
int BusinessUtil::GetAge(const Date &first, const Date &second) {
    LOG_TRACE_FUNCTION();
    if (first.year() < AGE_FIRST_YEAR) {
        return AGE_BEFORE_FIRST_YEAR;
    }
    const int monthTerm = first.month().as_number() - second.month().as_number() <= 0 ? 1 : 0;
    const int age = second.year() - first.year() + monthTerm;
    // A negative total, from a second date in an earlier year, becomes 1.
    if (age < 0) {
        return 1;
    }
    LOG_DEBUG << "age:" << age;
    return age;
}

// Out-of-class definition of the constexpr member, needed before C++17 when it is odr-used, as
// sleep_for's reference parameter does.
constexpr std::chrono::seconds BusinessUtil::LOADER_PAUSE;

// flag goes to every IccServerProtocol so a waiting request sees the stop. stopped() is checked
// again after each attempt, so a stop that lands during a request stores and logs nothing.
void BusinessUtil::LoadWhiteSiteList(std::shared_ptr<GlobalConfigure> configure, std::shared_ptr<LoaderStop> stop) {
    const std::atomic<bool> *flag = stop ? &stop->Flag() : nullptr;
    auto stopped = [&stop] { return stop && stop->IsStopped(); };
    while (!stopped()) {
        try {
            // A new protocol object per attempt; a throw falls through to the pause and the next
            // attempt.
            const std::string list = IccServerProtocol(configure, flag).GetWhiteSiteList();
            if (stopped()) return;
            LOG_DEBUG << "white site list:" << list;
            configure->SetCorsRegex(list);
            return;
        } catch (const std::exception &e) {
            if (stopped()) return;
            LOG_ERROR << "ex:" << e.what();
        } catch (...) {
            // Nothing may leave a thread body: it would end the process.
            if (stopped()) return;
            LOG_ERROR << "ex:";
        }
        // With a LoaderStop the pause is WaitFor, whose true result ends the loop at once; without
        // one it is a plain sleep that nothing interrupts.
        if (stop) {
            if (stop->WaitFor(LOADER_PAUSE)) return;
        } else {
            std::this_thread::sleep_for(LOADER_PAUSE);
        }
    }
}
