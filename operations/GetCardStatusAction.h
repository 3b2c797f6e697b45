#pragma once

#include "CardSearch.h"
#include "WebApplication.h"

// The card's fields without the holder's name, or the failure code, inside a status bitmap.
class GetCardStatusAction : public WebApplication::Action {
public:
    GetCardStatusAction() = default;
    WebApplication::Response operator()(WebApplication::Request &request) override;
    using WebApplication::Action::operator();

    CardSession GetHcCardApplet();
    Buffer GetPersonalData(HcJavaApplet &applet);
    Buffer GetCardData(HcJavaApplet &applet);
};
