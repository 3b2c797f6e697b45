#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CardSearch.h"
#include "WebApplication.h"

// How every operation answers: the JSON text of its members, the HTTP answer around it, and
// the WebSocket reply. Pages parse these answers byte by byte, so there is exactly one builder.
class ActionAnswer {
public:
    using Members = std::vector<std::pair<std::string, std::string>>;

    // A status code as the four-digit result code.
    static std::string ResultCode(int statusCode);

    // The members in the given order, as pretty JSON text values.
    static std::string Json(const Members &members);

    // The card's fields in the order pages read them, and "result" = "0000" last; the holder's
    // name only where the operation answers it.
    static Members CardFields(const CardSearch::Fields &fields, bool withName);

    // Status 200 whatever the result, in the request's HTTP version, with the headers
    // Server, Content-Type, Access-Control-Allow-Origin (when the request has an Origin) and
    // Connection (when the keep-alive wish differs from the version's default).
    static WebApplication::Response Http(const WebApplication::Request &request, const Members &members);

    // The same answer with the JSON text wrapped into a status bitmap, never cached.
    static WebApplication::Response Bitmap(const WebApplication::Request &request, const Members &members);

    static std::shared_ptr<const std::string> Reply(std::string text);

private:
    static WebApplication::Response Make(const WebApplication::Request &request, std::string body,
                                         const char *contentType, bool noCache);
};
