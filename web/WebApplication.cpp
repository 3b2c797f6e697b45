#include "WebApplicationImpl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>

#include "Const.h"
#include "EncryptPwdAction.h"
#include "GetBasicAction.h"
#include "GetCardStatusAction.h"
#include "GetEncryptBasicAction.h"
#include "GetRandomAction.h"
#include "GetStatusAction.h"
#include "GetVersionAction.h"
#include "GlobalConfigure.h"
#include "HSignAction.h"
#include "LogManager.h"
#include "StringUtil.h"

namespace beast = boost::beast;
namespace http = beast::http;
using boost::string_view;

namespace {

// The longest name DNS can carry. A longer Host or Origin host names no site at all; it is
// refused before the wildcard patterns see it, because matching costs grow with its length.
constexpr std::size_t kMaxHostLength = 253;

constexpr bool kCard = true;

std::string LogPiece(string_view text) { return StringUtil::log_piece(std::string_view(text.data(), text.size())); }

struct MimeType {
    const char *extension;
    const char *type;
};

const MimeType kMimeTypes[] = {
    {".htm", "text/html"},
    {".html", "text/html"},
    {".php", "text/html"},
    {".css", "text/css"},
    {".txt", "text/plain"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".swf", "application/x-shockwave-flash"},
    {".flv", "video/x-flv"},
    {".png", "image/png"},
    {".jpe", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".tiff", "image/tiff"},
    {".tif", "image/tiff"},
    {".svg", "image/svg+xml"},
    {".svgz", "image/svg+xml"},
};
const char *const kDefaultMimeType = "application/text";

// The error bodies are text/html and quote what the page sent (its Origin, its target) or an
// error text: escaped, so that a crafted target cannot put markup into the service's answer.
std::string HtmlEscape(string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The host of a Host header value: without the port, and without the brackets of an IPv6
// literal.
std::string HostOfHostHeader(string_view value) {
    if (!value.empty() && value.front() == '[') {
        const auto close = value.find(']');
        return std::string(value.substr(1, close == string_view::npos ? string_view::npos : close - 1));
    }
    return std::string(value.substr(0, value.find(':')));
}

bool IsLoopback(const boost::asio::ip::address &address) {
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

WebApplication::Response TextAnswer(const WebApplication::Request &request, http::status status,
                                    std::string body) {
    WebApplication::Response answer{status, request.version()};
    answer.set(http::field::server, Const::SERVER_HEADER);
    answer.set(http::field::content_type, "text/html");
    answer.keep_alive(request.keep_alive());
    answer.body() = std::move(body);
    answer.prepare_payload();
    return answer;
}

WebApplication::Response BadRequest(const WebApplication::Request &request, const char *reason) {
    return TextAnswer(request, http::status::bad_request, reason);
}

WebApplication::Response NotFound(const WebApplication::Request &request) {
    return TextAnswer(request, http::status::not_found,
                      "The resource '" + HtmlEscape(request.target()) + "' was not found.");
}

WebApplication::Response ServerError(const WebApplication::Request &request, string_view message) {
    return TextAnswer(request, http::status::internal_server_error,
                      "An error occurred: '" + HtmlEscape(message) + "'");
}

WebApplication::Response Preflight(const WebApplication::Request &request, string_view allowHeaders,
                                   string_view allowOrigin) {
    WebApplication::Response answer{http::status::ok, request.version()};
    answer.set(http::field::server, Const::SERVER_HEADER);
    answer.set(http::field::access_control_allow_headers, allowHeaders);
    if (!allowOrigin.empty()) answer.set(http::field::access_control_allow_origin, allowOrigin);
    answer.set(http::field::access_control_allow_methods, "POST, OPTIONS");
    answer.set(http::field::access_control_max_age, "86400");
    answer.keep_alive(request.keep_alive());
    answer.prepare_payload();
    return answer;
}

}  // namespace

WebApplication::WebApplication(std::shared_ptr<GlobalConfigure> configure) : configure_(std::move(configure)) {
    // The only place that connects API names to operations; every entry has an object of its own,
    // and an entry that talks to the card says so.
    httpActions_.emplace("/api/GetVersion", std::make_shared<GetVersionAction>());
    httpActions_.emplace("/api/GetRandom", std::make_shared<GetRandomAction>());
    httpActions_.emplace("/api/GetBasic", ActionEntry{std::make_shared<GetBasicAction>(), kCard});
    httpActions_.emplace("/api/SignHC", ActionEntry{std::make_shared<HSignAction>(configure_), kCard});
    httpActions_.emplace("/api/GetStatus.bmp", std::make_shared<GetStatusAction>());
    httpActions_.emplace("/api/GetCardStatus.bmp", ActionEntry{std::make_shared<GetCardStatusAction>(), kCard});
    httpActions_.emplace("/api/GetEncryptBasic", ActionEntry{std::make_shared<GetEncryptBasicAction>(), kCard});
    httpActions_.emplace("/api/EncryptPwd", ActionEntry{std::make_shared<EncryptPwdAction>(), kCard});

    websocketActions_.emplace("GetVersion", std::make_shared<GetVersionAction>());
    websocketActions_.emplace("GetRandom", std::make_shared<GetRandomAction>());
    websocketActions_.emplace("GetBasic", ActionEntry{std::make_shared<GetBasicAction>(), kCard});
    websocketActions_.emplace("H_Sign", ActionEntry{std::make_shared<HSignAction>(configure_), kCard});
    websocketActions_.emplace("SecureGetBasicWithParam", ActionEntry{std::make_shared<GetEncryptBasicAction>(), kCard});
    websocketActions_.emplace("EnCrypt", ActionEntry{std::make_shared<EncryptPwdAction>(), kCard});
}

WebApplication::~WebApplication() {
    websocketActions_.clear();
    httpActions_.clear();
    configure_.reset();
}

std::shared_ptr<const std::string> WebApplication::Execute(std::shared_ptr<const std::string> message) {
    return Prepare(*message).Run();
}

WebApplication::WebsocketCall WebApplication::Prepare(std::string_view message) const {
    const std::string_view name = message.substr(0, message.find('?'));
    const auto found = websocketActions_.find(name);
    if (found == websocketActions_.end()) return {};
    const ActionEntry &entry = found->second;
    std::string kept(name);
    const std::string parameters = entry.action->WebsocketParameters(message);
    if (!parameters.empty()) kept += "?" + parameters;
    return {entry.action, std::make_shared<const std::string>(std::move(kept)), entry.card};
}

std::shared_ptr<const std::string> WebApplication::WebsocketCall::Run() const {
    if (!action) return std::make_shared<const std::string>("9999");
    return (*action)(message);
}

std::string WebApplication::CatPath(string_view base, string_view path) {
    if (base.empty()) return std::string(path);
    std::string result(base);
    if (result.back() == '/') result.pop_back();
    result.append(path.data(), path.size());
    return result;
}

string_view WebApplication::GetMimeType(string_view path) {
    const auto dot = path.rfind('.');
    const string_view extension = dot == string_view::npos ? string_view() : path.substr(dot);
    for (const MimeType &mime : kMimeTypes) {
        if (boost::iequals(extension, string_view(mime.extension))) return mime.type;
    }
    return kDefaultMimeType;
}

std::string WebApplication::GetOriginHost(string_view origin) {
    const auto scheme = origin.find("://");
    if (scheme != string_view::npos) origin.remove_prefix(scheme + 3);
    origin = origin.substr(0, origin.find(':'));
    origin = origin.substr(0, origin.find('/'));
    return std::string(origin);
}

bool WebApplication::IsOriginAllowed(const std::string &host, const std::vector<std::string> &patterns) {
    if (host.size() > kMaxHostLength) return false;
    for (const std::string &pattern : patterns) {
        if (StringUtil::match(pattern, host)) return true;
    }
    return false;
}

// A page on a host name that its owner made resolve to 127.0.0.1 (DNS rebinding) talks to the
// service as its own origin and sends no Origin header; its Host header still names that host.
bool WebApplication::IsHostAllowed(string_view hostHeader, const std::vector<std::string> &corsPatterns) const {
    const std::string host = HostOfHostHeader(hostHeader);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (!ec) {
        if (IsLoopback(address)) return true;
        const auto listener = boost::asio::ip::make_address(configure_->GetListenerIP(), ec);
        if (!ec && listener == address) return true;
    } else if (boost::iequals(host, "localhost")) {
        return true;
    }
    return IsOriginAllowed(host, corsPatterns);
}

WebApplication::Answer WebApplication::Route(Request &&request) {
    const bool head = request.method() == http::verb::head;
    Answer answer = RouteRequest(request);
    KeepHeadOnly(head, answer);
    return answer;
}

// A HEAD answer announces what GET would send, body length included, and sends no body: a body
// here would be read as the start of the next answer on the connection.
void WebApplication::KeepHeadOnly(bool head, Answer &answer) {
    if (head) {
        if (auto *text = std::get_if<Response>(&answer.message)) {
            answer.message = Answer::EmptyResponse(std::move(text->base()));
        }
    }
}

WebApplication::Answer WebApplication::CardCall::Run() {
    const bool head = request.method() == http::verb::head;
    Answer answer = RunAction(*action, request);
    KeepHeadOnly(head, answer);
    return answer;
}

WebApplication::Answer WebApplication::RouteRequest(Request &request) {
    switch (request.method()) {
    case http::verb::get:
    case http::verb::post:
    case http::verb::head:
    case http::verb::options: break;
    default: return {BadRequest(request, "Unknown HTTP-method")};
    }

    const string_view target = request.target();
    if (target.empty() || target.front() != '/' || target.find("..") != string_view::npos) {
        return {BadRequest(request, "Illegal request-target")};
    }

    const auto cors = configure_->GetCorsList();
    const auto host = request.find(http::field::host);
    if (host != request.end() && !IsHostAllowed(host->value(), cors->patterns)) {
        return {BadRequest(request, "Illegal request-host")};
    }

    LOG_DEBUG << "req.method:" << request.method_string() << ",req.target:" << LogPiece(target);

    const string_view path = target.substr(0, target.find('?'));

    const auto origin = request.find(http::field::origin);
    if (origin != request.end()) {
        const bool allowed = IsOriginAllowed(GetOriginHost(origin->value()), cors->patterns);
        if (request.method() == http::verb::options) {
            if (!allowed) return {Preflight(request, {}, {})};
            return {Preflight(request, request[http::field::access_control_request_headers], origin->value())};
        }
        if (!allowed) {
            return {TextAnswer(request, http::status::unauthorized,
                               "Origin '" + HtmlEscape(origin->value()) + "' is therefore not allowed access")};
        }
    }

    const auto action = httpActions_.find(std::string(path));
    if (action != httpActions_.end()) {
        if (action->second.card) return {CardCall{action->second.action, std::move(request)}};
        return RunAction(*action->second.action, request);
    }

    return ServeFile(request, configure_->GetDocRoot());
}

// Backstop: an operation's own catch owns its answer and turns failures into result codes;
// anything that still escapes one (a card that cannot be unpowered, an OpenSSL failure) becomes
// a 500 here, so that the connection and every other one go on.
WebApplication::Answer WebApplication::RunAction(Action &action, Request &request) {
    try {
        return {action(request)};
    } catch (const std::exception &e) {
        LOG_WARNING << "req.target:" << LogPiece(request.target()) << ",error:" << e.what();
        return {ServerError(request, e.what())};
    } catch (...) {
        LOG_WARNING << "req.target:" << LogPiece(request.target()) << ",error:unknown";
        return {ServerError(request, "unknown error")};
    }
}

WebApplication::Answer WebApplication::ServeFile(const Request &request, const std::string &docRoot) {
    // Without a document folder the target itself would be the path: any file on the machine.
    if (docRoot.empty()) return {NotFound(request)};

    const string_view target = request.target();
    std::string path = CatPath(docRoot, target);
    if (target.back() == '/') path += "index.html";

    // Only regular files are served. A FIFO would block open() on an I/O thread until a writer
    // came, a device could be read without end: open without waiting, look at what was opened,
    // and answer anything else like a missing file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A target too long for the file system names no file either.
        if (error == ENOENT || error == ENAMETOOLONG) return {NotFound(request)};
        return {ServerError(request, std::generic_category().message(error))};
    }
    beast::file file;
    file.native_handle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {NotFound(request)};

    beast::error_code ec;
    http::file_body::value_type body;
    body.reset(std::move(file), ec);
    if (ec) return {ServerError(request, ec.message())};

    const auto size = body.size();

    auto fill = [&](auto &answer) {
        answer.set(http::field::server, Const::SERVER_HEADER);
        answer.set(http::field::content_type, GetMimeType(path));
        const auto origin = request.find(http::field::origin);
        if (origin != request.end()) answer.set(http::field::access_control_allow_origin, origin->value());
        answer.content_length(size);
        answer.keep_alive(request.keep_alive());
    };
    if (request.method() == http::verb::head) {
        Answer::EmptyResponse answer{http::status::ok, request.version()};
        fill(answer);
        return {std::move(answer)};
    }
    Answer::FileResponse answer{http::status::ok, request.version()};
    fill(answer);
    answer.body() = std::move(body);
    return {std::move(answer)};
}
