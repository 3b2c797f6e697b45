#include "WebsocketReply.h"

#include <algorithm>
#include <exception>

#include "LogManager.h"
#include "StringUtil.h"

namespace {

const char *const kNotConfigured = "4021";
const char *const kOriginRefused = "4041";
const char *const kFailed = "9999";

// Backstop: whatever escapes the router or an operation is logged here; the operations' own
// catches answer with result codes before this.
template <class Step, class Failed>
auto Contained(Step step, Failed failed) -> decltype(step()) {
    try {
        return step();
    } catch (const std::exception &e) {
        LOG_WARNING << "error:" << e.what();
    } catch (...) {
        LOG_WARNING << "error:unknown";
    }
    return failed();
}

}  // namespace

std::shared_ptr<const std::string> WebsocketRefusal(bool originCheckConfigured) {
    return std::make_shared<const std::string>(originCheckConfigured ? kOriginRefused : kNotConfigured);
}

WebApplication::WebsocketCall WebsocketPrepare(const WebApplication &app, std::string_view message) {
    return Contained([&] { return app.Prepare(message); }, [] { return WebApplication::WebsocketCall{}; });
}

std::shared_ptr<const std::string> WebsocketReply(const WebApplication::WebsocketCall &call) {
    return Contained([&] { return call.Run(); }, [] { return std::make_shared<const std::string>(kFailed); });
}

void WebsocketName::Add(std::string_view piece) {
    if (complete_) return;
    const auto mark = piece.find('?');
    complete_ = mark != std::string_view::npos;
    piece = piece.substr(0, mark);
    length_ += piece.size();
    // The record shows at most kLogPieceLimit bytes; one more tells it where a character ends.
    const std::size_t room = StringUtil::kLogPieceLimit + 1 - std::min(start_.size(), StringUtil::kLogPieceLimit + 1);
    start_.append(piece.substr(0, room));
}

void WebsocketName::Log() {
    LOG_DEBUG << StringUtil::log_piece(start_, length_, StringUtil::kLogPieceLimit);
    start_.clear();
    length_ = 0;
    complete_ = false;
}
