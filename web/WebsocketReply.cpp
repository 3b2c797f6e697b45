#include "WebsocketReply.h"

#include <exception>
#include <string_view>

#include "LogManager.h"
#include "StringUtil.h"
#include "WebApplication.h"

namespace {

const char *const kNotConfigured = "4021";
const char *const kOriginRefused = "4041";
const char *const kFailed = "9999";

}  // namespace

namespace {

// Parameters carry passwords (EnCrypt?Pwd=...): only the action name is logged. The name is
// whatever comes before the first '?', up to a whole 16 MiB message: only a piece of it goes
// into the log record, escaped, so that no record grows with it and no line break forges a line.
void LogActionName(const std::string &message) {
    LOG_DEBUG << StringUtil::log_piece(std::string_view(message).substr(0, message.find('?')));
}

// Backstop: whatever escapes the router or an operation becomes the failed reply, so that the
// connection goes on; the operations' own catches answer with result codes before this.
template <class Reply>
std::shared_ptr<const std::string> Contained(Reply reply) {
    try {
        return reply();
    } catch (const std::exception &e) {
        LOG_WARNING << "error:" << e.what();
    } catch (...) {
        LOG_WARNING << "error:unknown";
    }
    return std::make_shared<const std::string>(kFailed);
}

}  // namespace

std::shared_ptr<const std::string> WebsocketReply(WebApplication &app, bool originCheckConfigured, bool originAllowed,
                                                  const std::shared_ptr<const std::string> &message) {
    return Contained([&] {
        LogActionName(*message);
        if (!originCheckConfigured) return std::make_shared<const std::string>(kNotConfigured);
        if (!originAllowed) return std::make_shared<const std::string>(kOriginRefused);
        return app.Execute(message);
    });
}

bool WebsocketNeedsCard(const WebApplication &app, bool originCheckConfigured, bool originAllowed,
                        const std::string &message) {
    if (!originCheckConfigured || !originAllowed) return false;
    try {
        if (!app.NeedsCard(message)) return false;
        LogActionName(message);
    } catch (...) {
        // Backstop: a message whose routing throws goes the card worker's way, whose reply
        // (Contained) answers it.
    }
    return true;
}

std::shared_ptr<const std::string> WebsocketCardReply(WebApplication &app,
                                                      const std::shared_ptr<const std::string> &message) {
    return Contained([&] { return app.Execute(message); });
}
