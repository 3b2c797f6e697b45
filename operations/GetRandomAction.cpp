/*
 * Answers both forms with a fresh BusinessUtil::GetRandom value and reads nothing from the
 * request.
 */
#include "GetRandomAction.h"

#include "ActionAnswer.h"
#include "BusinessUtil.h"

WebApplication::Response GetRandomAction::operator()(WebApplication::Request &request) {
    const std::string random = BusinessUtil::GetRandom();
    return ActionAnswer::Http(request, {{"result", "0000"}, {"random", random}});
}

std::shared_ptr<const std::string> GetRandomAction::operator()(std::shared_ptr<const std::string>) {
    // Each form calls GetRandom once, so two answers never share a value.
    return ActionAnswer::Reply("GetRandom:" + BusinessUtil::GetRandom());
}
