#pragma once

#include "WebApplication.h"

// The API version; needs neither card nor server.
class GetVersionAction : public WebApplication::Action {
public:
    GetVersionAction() = default;
    WebApplication::Response operator()(WebApplication::Request &request) override;
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string> message) override;
};
