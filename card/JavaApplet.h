#pragma once

#include <memory>

class PcscJavaCard;

// An application selected on a card. It does not keep the card alive: whoever selected it holds
// the card for as long as it uses the applet.
class JavaApplet : public std::enable_shared_from_this<JavaApplet> {
public:
    explicit JavaApplet(std::shared_ptr<PcscJavaCard> card);
    virtual ~JavaApplet() = default;

    // Null once the card object is gone.
    std::shared_ptr<PcscJavaCard> GetCard() const;

protected:
    std::weak_ptr<PcscJavaCard> card_;
};
