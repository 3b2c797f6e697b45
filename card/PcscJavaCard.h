#pragma once

#include <memory>

#include "Buffer.h"
#include "PcscCard.h"

class JavaApplet;

// A card that holds applications selected by their identifier.
class PcscJavaCard : public PcscCard {
public:
    PcscJavaCard(PcscHandle handle, PcscWord protocol);
    ~PcscJavaCard() override = default;

    // Throws SmartCardException when the card refuses the selection, PcscException when the
    // exchange fails, std::invalid_argument for an identifier that does not fit one Lc byte.
    std::shared_ptr<JavaApplet> SelectApplet(const Buffer &aid);
};
