/*
 * Reports the API version, inside a status bitmap with result 0000 over HTTP.
 */
#include "GetStatusAction.h"

#include "ActionAnswer.h"
#include "Const.h"

WebApplication::Response GetStatusAction::operator()(WebApplication::Request &request) {
    return ActionAnswer::Bitmap(request, {{"result", "0000"}, {"version", Const::API_VERSION}});
}

std::shared_ptr<const std::string> GetStatusAction::operator()(std::shared_ptr<const std::string>) {
    // The WebSocket reply is the version alone, with no operation-name prefix.
    return ActionAnswer::Reply(Const::API_VERSION);
}
