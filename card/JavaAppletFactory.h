#pragma once

#include <memory>

#include "Buffer.h"

class JavaApplet;
class PcscJavaCard;

// Builds the applet object for the application it answers for.
class JavaAppletFactory {
public:
    JavaAppletFactory();
    virtual ~JavaAppletFactory() = default;

    virtual const Buffer &GetAID();
    virtual std::shared_ptr<JavaApplet> CreateJavaApplet(std::shared_ptr<PcscJavaCard> card);

private:
    static const Buffer AID_;
};
