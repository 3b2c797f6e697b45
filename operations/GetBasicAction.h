#pragma once

#include "CardSearch.h"
#include "WebApplication.h"

// The card holder's basic data, with the name converted to UTF-8.
class GetBasicAction : public WebApplication::Action {
public:
    GetBasicAction() = default;
    WebApplication::Response operator()(WebApplication::Request &request) override;
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string> message) override;

    CardSession GetHcCardApplet();
    Buffer GetPersonalData(HcJavaApplet &applet);
    Buffer GetCardData(HcJavaApplet &applet);

private:
    // Search, both reads, unpower; the name already converted.
    CardSearch::Fields Read();
};
