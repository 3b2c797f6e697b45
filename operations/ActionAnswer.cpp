/*
 * Builds every answer an operation sends: result codes, JSON text, HTTP responses and WebSocket
 * replies. Http and Bitmap both go through Make, which wraps a body in the common headers; Http
 * passes it the JSON from Json, and Bitmap first converts that JSON with
 * BusinessUtil::ConvertBitmap. CardFields lays out a card's fields in a fixed order for Json.
 */
#include "ActionAnswer.h"

#include <cstdio>
#include <sstream>

#include <boost/beast/http/field.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "BusinessUtil.h"
#include "Const.h"

namespace http = boost::beast::http;
namespace pt = boost::property_tree;

std::string ActionAnswer::ResultCode(int statusCode) {
    char text[16];
    // %04d pads to at least four digits: 8009 gives "8009" and 5 gives "0005"; 16 bytes hold any
    // int with its sign.
    std::snprintf(text, sizeof text, "%04d", statusCode);
    return text;
}

std::string ActionAnswer::Json(const Members &members) {
    pt::ptree tree;
    // push_back keeps the order and never reads a key as a path, as put would.
    for (const auto &member : members) tree.push_back(pt::ptree::value_type(member.first, pt::ptree(member.second)));
    std::ostringstream out;
    // The true flag pretty-prints the output, and every value is written as a JSON string.
    pt::write_json(out, tree, true);
    return out.str();
}

ActionAnswer::Members ActionAnswer::CardFields(const CardSearch::Fields &f, bool withName) {
    Members members{{"card_no", f.card_no},
                    {"name", f.name},
                    {"as_id", f.as_id},
                    {"birthday", f.birthday},
                    {"sex", f.sex},
                    {"date_issue", f.date_issue},
                    {"card_termination", f.card_termination},
                    {"card_validity", f.card_validity},
                    {"result", "0000"}};
    // Index 1 is "name" in the list above; erasing it keeps every other member in its order.
    if (!withName) members.erase(members.begin() + 1);
    return members;
}

WebApplication::Response ActionAnswer::Make(const WebApplication::Request &request, std::string body,
                                            const char *contentType, bool noCache) {
    WebApplication::Response response{http::status::ok, request.version()};
    response.set(http::field::server, Const::SERVER_HEADER);
    response.set(http::field::content_type, contentType);
    if (noCache) response.set(http::field::cache_control, "no-cache, no-store, must-revalidate");
    const auto origin = request.find(http::field::origin);
    // Echoing the request's Origin lets the browser give the answer to the page that sent the
    // request.
    if (origin != request.end()) response.set(http::field::access_control_allow_origin, origin->value());
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    // Sets the body's length header and the Connection header from the keep-alive flag, so it must
    // run after the body is in place.
    response.prepare_payload();
    return response;
}

WebApplication::Response ActionAnswer::Http(const WebApplication::Request &request, const Members &members) {
    return Make(request, Json(members), "application/json", false);
}

WebApplication::Response ActionAnswer::Bitmap(const WebApplication::Request &request, const Members &members) {
    return Make(request, BusinessUtil::ConvertBitmap(Json(members)), "image/bmp", true);
}

std::shared_ptr<const std::string> ActionAnswer::Reply(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}
