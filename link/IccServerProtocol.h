#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "CoProtocol.h"
#include "Message.h"
#include "ServerProtocol.h"

// The allowed-site client: one connection, the hello, message 90, the list from tag "ls".
class IccServerProtocol : public ServerProtocol {
public:
    explicit IccServerProtocol(std::shared_ptr<GlobalConfigure> configure, const std::atomic<bool> *stop = nullptr);

    // The allowed-site list as the server sent it. ApiException 4061 on any failure.
    std::string GetWhiteSiteList();
    // Message 90 and its reply under the session key; the data of the first "ls" tag.
    // ApiException 8003, 8004 or 8005.
    Buffer GetWhiteSiteListStep1(CoProtocol &protocol, const Buffer &sessionKey);
    MessagePtr GetStep1Msg();
};
