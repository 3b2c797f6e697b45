#pragma once

// The router of one connection, and `WebApplication::Action`, the interface every card operation
// implements. The operations include this header, so it carries only the HTTP message types
// their signatures need; the request handling itself is in WebApplicationImpl.h, which only the
// sessions include.

#include <map>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/utility/string_view.hpp>

class GlobalConfigure;

class WebApplication {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // One card operation. An object is owned only by the shared pointer in a router table,
    // which was made by std::make_shared of the concrete class and therefore destroys it as
    // that class; the destructor is protected so that nothing can delete one through this base.
    class Action {
    public:
        Action() = default;

        // HTTP: the request in, the complete answer out.
        virtual Response operator()(Request &request) = 0;

        // WebSocket: the message text in ("Name" or "Name?params"), the reply text out. The
        // router hands over the name and, after a '?', what WebsocketParameters kept.
        virtual std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string> /*message*/) {
            return std::make_shared<const std::string>("9999");
        }

        // WebSocket, on the connection's own thread: the parameters of the whole message that
        // the form above reads ("a=1&b=2"), cut to what decides its reply, so that the form
        // answers "Name?" and these exactly as it answers the whole message. A page may send
        // 16 MiB where a form reads a few short values, and a card job waits in the worker's
        // queue with what it keeps. The base's form reads none.
        virtual std::string WebsocketParameters(std::string_view /*message*/) const { return {}; }

    protected:
        ~Action() = default;
    };

    using ActionPtr = std::shared_ptr<Action>;

    // A table entry: the operation, and whether it needs the card. Card operations run on the
    // card worker, one at a time; all others are answered at once on the I/O thread.
    struct ActionEntry {
        ActionEntry(ActionPtr actionPtr, bool needsCard = false) : action(std::move(actionPtr)), card(needsCard) {}
        ActionPtr action;
        bool card;
    };
    // Looked up by views as well: a WebSocket name may be a whole message of 16 MiB.
    using ActionTable = std::map<std::string, ActionEntry, std::less<>>;

    // WebSocket: the call that answers one message, made on the connection's thread. It holds its
    // operation and, of the message, only the name and the parameters the operation reads, so a
    // card job keeps a few bytes whatever the page sent.
    struct WebsocketCall {
        ActionPtr action;  // none for a name without an operation
        std::shared_ptr<const std::string> message;
        bool card = false;

        // The operation's reply; "9999" for a name without an operation.
        std::shared_ptr<const std::string> Run() const;
    };

    struct Answer;
    struct CardCall;

    explicit WebApplication(std::shared_ptr<GlobalConfigure> configure);
    ~WebApplication();
    WebApplication(const WebApplication &) = delete;
    WebApplication &operator=(const WebApplication &) = delete;

    // Puts exactly one answer into send (a string, empty or file response), or throws when not
    // even an error answer could be built. A request for a card operation is handed over as a
    // CardCall instead (send.Later), whose Run gives the answer on the card worker. Defined in
    // WebApplicationImpl.h.
    template <class Send>
    void Execute(Request &&request, Send &send);

    // WebSocket: the reply to one whole message (Prepare, then Run).
    std::shared_ptr<const std::string> Execute(std::shared_ptr<const std::string> message);

    // WebSocket: the call for one whole message; the name is the text before its first '?'.
    WebsocketCall Prepare(std::string_view message) const;

    static std::string CatPath(boost::string_view base, boost::string_view path);
    static boost::string_view GetMimeType(boost::string_view path);

    // The host part of an Origin header value, and whether the allowed-site list, as split
    // once when it was set (GlobalConfigure::CorsList), lets it in. The WebSocket upgrade uses
    // these too.
    static std::string GetOriginHost(boost::string_view origin);
    static bool IsOriginAllowed(const std::string &host, const std::vector<std::string> &corsPatterns);

protected:
    std::shared_ptr<GlobalConfigure> configure_;
    ActionTable httpActions_;
    ActionTable websocketActions_;

private:
    Answer Route(Request &&request);
    Answer RouteRequest(Request &request);
    static Answer RunAction(Action &action, Request &request);
    static void KeepHeadOnly(bool head, Answer &answer);
    Answer ServeFile(const Request &request, const std::string &docRoot);
    bool IsHostAllowed(boost::string_view hostHeader, const std::vector<std::string> &corsPatterns) const;
};
