#pragma once

#include "WebApplication.h"

// Sixteen fresh random decimal digits on every call; needs neither card nor server.
class GetRandomAction : public WebApplication::Action {
public:
    GetRandomAction() = default;
    WebApplication::Response operator()(WebApplication::Request &request) override;
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string> message) override;
};
