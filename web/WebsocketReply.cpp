#include "WebsocketReply.h"

#include <exception>

#include "LogManager.h"
#include "WebApplication.h"

namespace {

const char *const kNotConfigured = "4021";
const char *const kOriginRefused = "4041";
const char *const kFailed = "9999";

}  // namespace

std::shared_ptr<const std::string> WebsocketReply(WebApplication &app, bool originCheckConfigured, bool originAllowed,
                                                  const std::shared_ptr<const std::string> &message) {
    try {
        // Parameters carry passwords (EnCrypt?Pwd=...): only the action name is logged.
        LOG_DEBUG << message->substr(0, message->find('?'));
        if (!originCheckConfigured) return std::make_shared<const std::string>(kNotConfigured);
        if (!originAllowed) return std::make_shared<const std::string>(kOriginRefused);
        return app.Execute(message);
    } catch (const std::exception &e) {
        LOG_WARNING << "error:" << e.what();
    } catch (...) {
        LOG_WARNING << "error:unknown";
    }
    return std::make_shared<const std::string>(kFailed);
}
