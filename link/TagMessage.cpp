/*
 * Renders a tag as one line of text: its name, data length and pairs, then the data itself only
 * when every byte lies in 0x20..0x7E.
 */
#include "TagMessage.h"

#include <algorithm>

namespace {
constexpr uint8_t PRINTABLE_FIRST = 0x20;
constexpr uint8_t PRINTABLE_LAST = 0x7E;
}  // namespace

std::string TagMessage::toString() const {
    std::string out = "<" + tag_ + "=" + std::to_string(data_.size());
    for (const auto &pair : values_) {
        out += "," + pair.first + "=" + pair.second;
    }
    // Empty data counts as not printable, so a tag without data ends in ">...".
    const bool printable = !data_.empty() && std::all_of(data_.begin(), data_.end(), [](uint8_t b) {
        return b >= PRINTABLE_FIRST && b <= PRINTABLE_LAST;
    });
    if (printable) {
        out += ">";
        out.append(data_.begin(), data_.end());
    } else {
        out += ">...";
    }
    return out;
}
