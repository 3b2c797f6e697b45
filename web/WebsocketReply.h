#pragma once

#include <memory>
#include <string>

class WebApplication;

// The reply to one WebSocket message, given what the upgrade decided about the page: "4021"
// when no allowed-site list was in force, "4041" when the page's Origin was missing or refused,
// otherwise the router's reply. Never throws for a failing operation: that is answered "9999",
// so that one broken call neither ends the connection nor the process.
std::shared_ptr<const std::string> WebsocketReply(WebApplication &app, bool originCheckConfigured, bool originAllowed,
                                                  const std::shared_ptr<const std::string> &message);

// Whether the reply to the message needs the card, so that it must come from the card worker
// (WebsocketCardReply there) instead; logs the action name when it does. An error while deciding
// sends the message to the card worker too, which answers everything in order.
bool WebsocketNeedsCard(const WebApplication &app, bool originCheckConfigured, bool originAllowed,
                        const std::string &message);

// The router's reply to a message that WebsocketNeedsCard sent to the card worker, with the same
// "9999" for a failing operation.
std::shared_ptr<const std::string> WebsocketCardReply(WebApplication &app,
                                                      const std::shared_ptr<const std::string> &message);
