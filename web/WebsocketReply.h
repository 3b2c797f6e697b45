#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "WebApplication.h"

// The reply to every message of a page that the upgrade did not let in, whatever the message
// holds: "4021" when no allowed-site list was in force, "4041" when the page's Origin was
// missing or refused.
std::shared_ptr<const std::string> WebsocketRefusal(bool originCheckConfigured);

// The router's call for a message of a page that may use the service, made on the connection's
// thread before the message's bytes are given back. A message whose call cannot be made (no
// memory) gets a call without operation, which answers "9999".
WebApplication::WebsocketCall WebsocketPrepare(const WebApplication &app, std::string_view message);

// The reply of a call, at once or on the card worker. Never throws for a failing operation:
// that is answered "9999", so that one broken call neither ends the connection nor the process.
std::shared_ptr<const std::string> WebsocketReply(const WebApplication::WebsocketCall &call);

// The action name of one message (what comes before its first '?') for its debug record,
// gathered from the pieces of the message as they are read. Parameters carry passwords
// (EnCrypt?Pwd=...) and stay out of the log; a name may be a whole message of 16 MiB, of which
// only the bytes that the record can show are kept, so that a message that is not kept still
// names itself in the log with its length.
class WebsocketName {
public:
    // The next bytes of the message.
    void Add(std::string_view piece);
    // Writes the record and starts over for the next message.
    void Log();

private:
    std::string start_;
    std::size_t length_ = 0;
    bool complete_ = false;
};
