/*
 * Reports Const::API_VERSION with result 0000 as JSON over HTTP, and after "GetVersion:" over
 * WebSocket.
 */
#include "GetVersionAction.h"

#include "ActionAnswer.h"
#include "Const.h"

WebApplication::Response GetVersionAction::operator()(WebApplication::Request &request) {
    return ActionAnswer::Http(request, {{"result", "0000"}, {"version", Const::API_VERSION}});
}

std::shared_ptr<const std::string> GetVersionAction::operator()(std::shared_ptr<const std::string>) {
    return ActionAnswer::Reply("GetVersion:" + Const::API_VERSION);
}
