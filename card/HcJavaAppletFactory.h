#pragma once

#include "JavaAppletFactory.h"

// The factory of the health-card application.
class HcJavaAppletFactory : public JavaAppletFactory {
public:
    HcJavaAppletFactory();

    // The identifier the card operations select.
    static const Buffer &AID();

    const Buffer &GetAID() override;
    std::shared_ptr<JavaApplet> CreateJavaApplet(std::shared_ptr<PcscJavaCard> card) override;

private:
    static const Buffer AID_;
};
