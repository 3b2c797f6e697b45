#pragma once

#include "WebApplication.h"

// The API version inside a status bitmap, for pages that load it like a picture.
class GetStatusAction : public WebApplication::Action {
public:
    GetStatusAction() = default;
    WebApplication::Response operator()(WebApplication::Request &request) override;
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string> message) override;
};
