// The router without a network: requests go in, and a sink records the one answer each gets,
// as the exact header block a client would read, its body and its body kind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ActionInput.h"
#include "GlobalConfigure.h"
#include <boost/beast/http/write.hpp>

#include "WebApplicationImpl.h"

namespace http = boost::beast::http;

namespace {

using Request = WebApplication::Request;
using Response = WebApplication::Response;

// Answers with its whole target in a JSON-typed body, so that a test sees what reached it.
struct EchoAction final : WebApplication::Action {
    // Builds its answer in a fixed field order: Server, then Content-Type, then the Content-Length
    // that prepare_payload adds. That order is what echoFields expects. For "/api/Echo?x=1" the
    // body is "target=/api/Echo?x=1", which is 7 + 13 = 20 bytes, so the answer carries
    // "Content-Length: 20".
    Response operator()(Request &request) override {
        Response answer{http::status::ok, request.version()};
        answer.set(http::field::server, "Boost.Beast/266");
        answer.set(http::field::content_type, "application/json");
        // Copies the request's keep-alive choice onto the answer. For an HTTP/1.0 request with
        // "Connection: keep-alive", Beast then writes a Connection field; for HTTP/1.1 keep-alive
        // it writes none.
        answer.keep_alive(request.keep_alive());
        answer.body() = "target=" + std::string(request.target());
        answer.prepare_payload();
        return answer;
    }
    // The WebSocket form prefixes "Echo:" to the message it gets. The WebSocket table expects
    // "Echo:Echo?x=1" for "Echo?x=1&y=2", so what reaches here is the name rejoined with only the
    // parameters that WebsocketParameters returns.
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string> message) override {
        return std::make_shared<const std::string>("Echo:" + *message);
    }
    // Over WebSocket it reads "x".
    std::string WebsocketParameters(std::string_view message) const override {
        // Gives "x=" plus whatever ActionInput::Parameter picks, or "x=" alone when there is no x.
        // For "Echo?y=2&x=a?b&x=3&x=4=5" the WebSocket table expects the value 3, not "a?b" or
        // "4=5".
        return "x=" + std::string(ActionInput::Parameter(message, "x"));
    }
};

// An HTTP-only operation: keeps the base's WebSocket form.
struct PlainAction final : WebApplication::Action {
    using WebApplication::Action::operator();
    // Overrides only the HTTP form; the using-declaration keeps the base's WebSocket overloads
    // visible. The WebSocket table expects "9999" for "Plain", the same answer an unknown name
    // gets.
    Response operator()(Request &request) override { return Response{http::status::ok, request.version()}; }
};

// The message holds each character that text/html escaping must change. The "operation throws"
// case expects it quoted back as "card &lt;gone&gt; &amp; &#39;lost&#39;".
struct ThrowingAction final : WebApplication::Action {
    using WebApplication::Action::operator();
    // Throws instead of answering, so the router's handling of errors that escape an operation
    // decides the 500 answer.
    Response operator()(Request &) override { throw std::runtime_error("card <gone> & 'lost'"); }
};

// Throws something that is no std::exception; the table expects the text "unknown error" in its
// 500 answer.
struct ThrowingOtherAction final : WebApplication::Action {
    using WebApplication::Action::operator();
    Response operator()(Request &) override { throw 42; }
};

// The router with test operations in its tables.
class TestApplication : public WebApplication {
public:
    // Registers the test operations under exact keys. "/api/echo" is therefore a 404, because
    // lookup keeps case. Entries built with ActionEntry{..., true} are the card operations: the
    // sink receives their answers through Later, and Prepare reports them with card set.
    explicit TestApplication(std::shared_ptr<GlobalConfigure> configure) : WebApplication(std::move(configure)) {
        httpActions_.emplace("/api/Echo", std::make_shared<EchoAction>());
        httpActions_.emplace("/api/Throw", std::make_shared<ThrowingAction>());
        httpActions_.emplace("/api/ThrowOther", std::make_shared<ThrowingOtherAction>());
        // Same EchoAction as "/api/Echo" but marked for the card. The card test compares the two
        // answers, allowing for the 4 extra bytes of "Card" in the quoted target.
        httpActions_.emplace("/api/CardEcho", ActionEntry{std::make_shared<EchoAction>(), true});
        httpActions_.emplace("/api/CardThrow", ActionEntry{std::make_shared<ThrowingAction>(), true});
        // WebSocket names carry no "/api/" prefix and are matched against the part before '?'.
        websocketActions_.emplace("Echo", std::make_shared<EchoAction>());
        websocketActions_.emplace("CardEcho", ActionEntry{std::make_shared<EchoAction>(), true});
        websocketActions_.emplace("Plain", std::make_shared<PlainAction>());
    }
};

// What one routed request left in the sink. Every test expects exactly one call per request.
struct Recorded {
    int calls = 0;
    int later = 0;  // of them, answers that were handed over as card calls
    std::string kind;
    std::string header;
    std::string body;
};

// Stands in for the connection. The router calls the overload that matches the answer's body type,
// and each overload records a kind tag that Case::kind is compared with.
struct Sink {
    Recorded recorded;

    template <class Body>
    void Record(const char *kind, const http::response<Body> &answer, std::string body) {
        ++recorded.calls;
        recorded.kind = kind;
        std::ostringstream header;
        header << answer.base();
        recorded.header = header.str();
        recorded.body = std::move(body);
    }
    // A string body is recorded as it stands.
    void operator()(http::response<http::string_body> &&answer) { Record("string", answer, answer.body()); }
    // HEAD answers arrive with an empty body; Content-Length still comes from the header, so a
    // test can check it against GET's length.
    void operator()(http::response<http::empty_body> &&answer) { Record("empty", answer, ""); }
    // Reads the opened file through in 4096-byte chunks, so a file answer can be compared by
    // content like a string answer.
    void operator()(http::response<http::file_body> &&answer) {
        std::string body;
        char chunk[4096];
        boost::beast::error_code ec;
        while (true) {
            const auto n = answer.body().file().read(chunk, sizeof chunk, ec);
            // Stops at end of file (a read of 0) or on any error; after an error the body holds
            // only what was read before it.
            if (ec || n == 0) break;
            body.append(chunk, n);
        }
        Record("file", answer, body);
    }
    // A card operation's answer comes from the card worker; here it is made at once.
    void Later(WebApplication::CardCall &&call) {
        // Counts the hand-over, then runs the call at once on this thread instead of on a card
        // worker. The answer is then recorded through the same overloads an inline answer would
        // use.
        ++recorded.later;
        auto answer = call.Run();
        // The message is a variant whose alternatives include a further CardCall. That alternative
        // is discarded at compile time, so a call that hands over again records nothing and calls
        // stays 0.
        std::visit(
            [this](auto &message) {
                // Only body-carrying responses are passed on; std::decay_t strips the reference so
                // the type comparison matches.
                if constexpr (!std::is_same<std::decay_t<decltype(message)>, WebApplication::CardCall>::value) {
                    (*this)(std::move(message));
                }
            },
            answer.message);
    }
};

class DocRoot {
public:
    // Builds a fresh folder whose layout the table relies on. There is an index at the top and in
    // docs/, and an upper-case extension (logo.PNG). There are files with an unmapped extension
    // (data.gz) and with none (noext). zero.txt is a symlink to a device, which must be refused as
    // no regular file.
    DocRoot() {
        char pattern[] = "/tmp/tavolu-web-XXXXXX";
        // mkdtemp replaces the X's in pattern with a unique name and creates the folder, so
        // parallel runs do not share files.
        path_ = ::mkdtemp(pattern);
        ::mkdir((path_ + "/docs").c_str(), 0755);
        Write("index.html", "<p>home</p>");
        Write("docs/index.html", "docs");
        Write("logo.PNG", "png!");
        Write("data.gz", "gz");
        Write("noext", "plain");
        ::symlink("/dev/zero", (path_ + "/zero.txt").c_str());
    }
    // Removes the whole folder, including anything a test left inside it.
    ~DocRoot() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &Path() const { return path_; }

private:
    // The stream is a temporary, so it is flushed and closed before the next file is written.
    void Write(const std::string &name, const std::string &content) {
        std::ofstream(path_ + "/" + name, std::ios::binary) << content;
    }
    // The folder made by mkdtemp; every served path in the tests resolves under it.
    std::string path_;
};

// Function-local static: the folder is made on first use, shared by all tests in the process, and
// removed at exit. A test that adds a file here, such as the FIFO one, must take it out again.
const DocRoot &Root() {
    static DocRoot root;
    return root;
}

// Headers are inserted in the given order. A request gets a Host field only when the list names
// one, and the "no Host" case relies on that.
Request MakeRequest(const std::string &method, const std::string &target, unsigned version,
                    const std::vector<std::pair<std::string, std::string>> &headers) {
    Request request;
    request.method_string(method);
    request.target(target);
    request.version(version);
    for (const auto &header : headers) request.insert(header.first, header.second);
    return request;
}

// Each call builds its own configuration and router, so no state carries over between requests.
// The listener IP defaults to loopback, and only the Host test changes it.
Recorded Route(Request request, const std::string &corsRegex, const std::string &docRoot,
             const std::string &listenerIP = "127.0.0.1") {
    auto configure = std::make_shared<GlobalConfigure>();
    configure->SetCorsRegex(corsRegex);
    configure->SetDocRoot(docRoot);
    configure->SetListenerIP(listenerIP);
    TestApplication app(configure);
    Sink sink;
    app.Execute(std::move(request), sink);
    return sink.recorded;
}

// A 5-character marker in Case::docRoot. The table test swaps those 5 characters for the real
// folder, so "$ROOT/" becomes the folder followed by a slash.
const char *const R = "$ROOT";

// One row per request: the request's parts first, then the answer expected.
struct Case {
    const char *name;
    std::string method;
    std::string target;
    // nullopt sends no Origin field at all, while "" sends an empty one; the router treats the two
    // differently.
    std::optional<std::string> origin;
    std::string corsRegex;
    std::string docRoot;  // "$ROOT" stands for the test folder
    std::vector<std::pair<std::string, std::string>> headers;
    // Beast's encoding, 10 × major + minor: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;

    // The expected answer: status, sink kind, body, then header fields.
    int status;
    const char *kind;
    std::string body;
    std::vector<std::string> fields;  // the header lines after the status line, in order
};

// The Server field each answer in the table starts with.
const std::string S = "Server: Boost.Beast/266";
const std::string Html = "Content-Type: text/html";

std::string Length(size_t n) { return "Content-Length: " + std::to_string(n); }

// The fields of the router's own text/html answers: Server, Content-Type, then Content-Length of
// the body.
std::vector<std::string> TextFields(const std::string &body) { return {S, Html, Length(body.size())}; }

std::vector<Case> Cases() {
    // The three refusal texts are the bodies of the 400 answers for bad methods, targets and Host
    // fields.
    const std::string badMethod = "Unknown HTTP-method";
    const std::string badTarget = "Illegal request-target";
    const std::string badHost = "Illegal request-host";
    const std::string home = "<p>home</p>";
    const std::vector<std::string> homeFields = {S, Html, Length(home.size())};
    const std::string refused = "Origin 'http://localhost:8080' is therefore not allowed access";
    auto notFound = [](const std::string &target) { return "The resource '" + target + "' was not found."; };
    auto echo = [](const std::string &target) { return "target=" + target; };
    auto echoFields = [](const std::string &body) {
        return std::vector<std::string>{S, "Content-Type: application/json", Length(body.size())};
    };
    // Expected bodies after escaping <, >, ", & and ' inside the quoted target and origin.
    const std::string escapedTarget = "The resource '/&lt;script&gt;&quot;&amp;&#39;' was not found.";
    const std::string escapedOrigin = "Origin 'http://&lt;b&gt;&quot;x&quot;&amp;&#39;y&#39;' is therefore not allowed access";
    const std::string thrown = "An error occurred: 'card &lt;gone&gt; &amp; &#39;lost&#39;'";
    const std::string notDir = "An error occurred: 'Not a directory'";
    // A single 304-character file name; the table expects it to be answered as not found rather
    // than as an error.
    const std::string longName = "/" + std::string(300, 'n') + ".txt";
    // DNS names end at 253 characters; a longer origin host is refused even by "*".
    const std::string longestOrigin = "http://" + std::string(253, 'h') + ":8080";
    // A 254-character host with no port, one past the longest one accepted, so even the pattern
    // "*" must refuse it.
    const std::string tooLongOrigin = "https://" + std::string(254, 'h');
    const std::string tooLongRefused = "Origin '" + tooLongOrigin + "' is therefore not allowed access";

    // Columns: name, method, target, Origin, CORS list, docroot, extra headers, version, status,
    // kind, body, fields. Errors that the router answers with its own text use the TextFields
    // layout.
    return {
        // Methods
        {"delete", "DELETE", "/", {}, "", R, {}, 11, 400, "string", badMethod, TextFields(badMethod)},
        {"put api", "PUT", "/api/Echo", {}, "", R, {}, 11, 400, "string", badMethod, TextFields(badMethod)},
        {"unknown method", "BREW", "/", {}, "", R, {}, 11, 400, "string", badMethod, TextFields(badMethod)},
        {"post file", "POST", "/", {}, "", R, {}, 11, 200, "file", home, homeFields},
        // Request-targets
        {"dot-dot segment", "GET", "/a/../b", {}, "", R, {}, 11, 400, "string", badTarget, TextFields(badTarget)},
        {"dot-dot in a name", "GET", "/a..b", {}, "", R, {}, 11, 400, "string", badTarget, TextFields(badTarget)},
        {"absolute form", "GET", "http://127.0.0.1/", {}, "", R, {}, 11, 400, "string", badTarget, TextFields(badTarget)},
        {"empty target", "GET", "", {}, "", R, {}, 11, 400, "string", badTarget, TextFields(badTarget)},
        // Queries and operations
        {"api with query", "GET", "/api/Echo?x=1", {}, "", R, {}, 11, 200, "string", echo("/api/Echo?x=1"), echoFields(echo("/api/Echo?x=1"))},
        {"api other case", "GET", "/api/echo", {}, "", R, {}, 11, 404, "string", notFound("/api/echo"), TextFields(notFound("/api/echo"))},
        {"query is no index", "GET", "/?x=1", {}, "", R, {}, 11, 404, "string", notFound("/?x=1"), TextFields(notFound("/?x=1"))},
        {"query stays in file path", "GET", "/index.html?v=2", {}, "", R, {}, 11, 404, "string", notFound("/index.html?v=2"), TextFields(notFound("/index.html?v=2"))},
        // index.html and folders
        {"root index", "GET", "/", {}, "", R, {}, 11, 200, "file", home, homeFields},
        {"folder index", "GET", "/docs/", {}, "", R, {}, 11, 200, "file", "docs", {S, Html, Length(4)}},
        {"folder without slash", "GET", "/docs", {}, "", R, {}, 11, 404, "string", notFound("/docs"), TextFields(notFound("/docs"))},
        {"file as folder", "GET", "/index.html/x", {}, "", R, {}, 11, 500, "string", notDir, TextFields(notDir)},
        // Only regular files are served
        {"device", "GET", "/zero.txt", {}, "", R, {}, 11, 404, "string", notFound("/zero.txt"), TextFields(notFound("/zero.txt"))},
        {"name too long", "GET", longName, {}, "", R, {}, 11, 404, "string", notFound(longName), TextFields(notFound(longName))},
        // HEAD: headers with GET's Content-Length, never a body
        {"head file", "HEAD", "/index.html", {}, "", R, {}, 11, 200, "empty", "", homeFields},
        {"head operation", "HEAD", "/api/Echo", {}, "", R, {}, 11, 200, "empty", "", echoFields(echo("/api/Echo"))},
        {"head missing", "HEAD", "/nothing", {}, "", R, {}, 11, 404, "empty", "", TextFields(notFound("/nothing"))},
        {"head refused origin", "HEAD", "/", "http://localhost:8080", "", R, {}, 11, 401, "empty", "", TextFields(refused)},
        // Content types by extension
        {"upper-case png", "GET", "/logo.PNG", {}, "", R, {}, 11, 200, "file", "png!", {S, "Content-Type: image/png", Length(4)}},
        {"gz", "GET", "/data.gz", {}, "", R, {}, 11, 200, "file", "gz", {S, "Content-Type: application/text", Length(2)}},
        {"no extension", "GET", "/noext", {}, "", R, {}, 11, 200, "file", "plain", {S, "Content-Type: application/text", Length(5)}},
        // DocRoot
        {"docroot with slash", "GET", "/", {}, "", std::string(R) + "/", {}, 11, 200, "file", home, homeFields},
        {"empty docroot", "GET", "/index.html", {}, "", "", {}, 11, 404, "string", notFound("/index.html"), TextFields(notFound("/index.html"))},
        {"empty docroot, absolute path", "GET", "/etc/hostname", {}, "", "", {}, 11, 404, "string", notFound("/etc/hostname"), TextFields(notFound("/etc/hostname"))},
        // Origin rule
        {"localhost with port", "GET", "/", "http://localhost:8080", "localhost", R, {}, 11, 200, "file", home,
         {S, Html, "Access-Control-Allow-Origin: http://localhost:8080", Length(home.size())}},
        {"trimmed items, first", "GET", "/api/Echo", "http://127.0.0.1:3000", " \t127.0.0.1 , local* ", R, {}, 11, 200, "string", echo("/api/Echo"), echoFields(echo("/api/Echo"))},
        {"trimmed items, second", "GET", "/api/Echo", "https://localhost", " 127.0.0.1 ,\tlocal* \n", R, {}, 11, 200, "string", echo("/api/Echo"), echoFields(echo("/api/Echo"))},
        {"empty list refuses", "GET", "/", "http://localhost:8080", "", R, {}, 11, 401, "string", refused, TextFields(refused)},
        {"empty list refuses api", "POST", "/api/Echo", "http://localhost:8080", "", R, {}, 11, 401, "string", refused, TextFields(refused)},
        {"null allowed", "GET", "/api/Echo", "null", "null", R, {}, 11, 200, "string", echo("/api/Echo"), echoFields(echo("/api/Echo"))},
        {"null refused", "GET", "/", "null", "localhost", R, {}, 11, 401, "string", "Origin 'null' is therefore not allowed access", TextFields("Origin 'null' is therefore not allowed access")},
        {"ipv6 literal is '['", "GET", "/api/Echo", "http://[::1]:8080", "[", R, {}, 11, 200, "string", echo("/api/Echo"), echoFields(echo("/api/Echo"))},
        {"ipv6 literal refused", "GET", "/", "http://[::1]:8080", "::1", R, {}, 11, 401, "string", "Origin 'http://[::1]:8080' is therefore not allowed access", TextFields("Origin 'http://[::1]:8080' is therefore not allowed access")},
        {"empty host, star", "GET", "/api/Echo", "http://", "*", R, {}, 11, 200, "string", echo("/api/Echo"), echoFields(echo("/api/Echo"))},
        {"empty host, empty item", "GET", "/api/Echo", "", "a,,b", R, {}, 11, 200, "string", echo("/api/Echo"), echoFields(echo("/api/Echo"))},
        {"empty host, trailing comma", "GET", "/", "", "a,", R, {}, 11, 401, "string", "Origin '' is therefore not allowed access", TextFields("Origin '' is therefore not allowed access")},
        {"upper-case pattern", "GET", "/", "http://localhost:8080", "LOCALHOST", R, {}, 11, 401, "string", refused, TextFields(refused)},
        {"evil-example.com", "GET", "/", "https://evil-example.com", "*.example.com", R, {}, 11, 401, "string", "Origin 'https://evil-example.com' is therefore not allowed access", TextFields("Origin 'https://evil-example.com' is therefore not allowed access")},
        {"www.example.com", "GET", "/api/Echo", "https://www.example.com", "*.example.com", R, {}, 11, 200, "string", echo("/api/Echo"), echoFields(echo("/api/Echo"))},
        {"longest origin host", "GET", "/api/Echo", longestOrigin, "x,*", R, {}, 11, 200, "string", echo("/api/Echo"), echoFields(echo("/api/Echo"))},
        {"origin host too long", "GET", "/", tooLongOrigin, "x,*", R, {}, 11, 401, "string", tooLongRefused, TextFields(tooLongRefused)},
        {"origin host too long, preflight", "OPTIONS", "/api/Echo", tooLongOrigin, "*", R, {}, 11, 200, "string", "",
         {S, "Access-Control-Allow-Headers: ", "Access-Control-Allow-Methods: POST, OPTIONS", "Access-Control-Max-Age: 86400", Length(0)}},
        // Quoted values are escaped inside text/html
        {"escaped target", "GET", "/<script>\"&'", {}, "", R, {}, 11, 404, "string", escapedTarget, TextFields(escapedTarget)},
        {"escaped origin", "GET", "/", "http://<b>\"x\"&'y'", "localhost", R, {}, 11, 401, "string", escapedOrigin, TextFields(escapedOrigin)},
        // Preflights
        {"preflight allowed", "OPTIONS", "/api/Echo", "http://localhost:8080", "localhost", R, {{"Access-Control-Request-Headers", "content-type"}}, 11, 200, "string", "",
         {S, "Access-Control-Allow-Headers: content-type", "Access-Control-Allow-Origin: http://localhost:8080", "Access-Control-Allow-Methods: POST, OPTIONS", "Access-Control-Max-Age: 86400", Length(0)}},
        {"preflight refused", "OPTIONS", "/api/Echo", "http://localhost:8080", "", R, {{"Access-Control-Request-Headers", "content-type"}}, 11, 200, "string", "",
         {S, "Access-Control-Allow-Headers: ", "Access-Control-Allow-Methods: POST, OPTIONS", "Access-Control-Max-Age: 86400", Length(0)}},
        {"preflight, empty origin allowed", "OPTIONS", "/", "", "*", R, {}, 11, 200, "string", "",
         {S, "Access-Control-Allow-Headers: ", "Access-Control-Allow-Methods: POST, OPTIONS", "Access-Control-Max-Age: 86400", Length(0)}},
        {"options without origin, api", "OPTIONS", "/api/Echo", {}, "", R, {}, 11, 200, "string", echo("/api/Echo"), echoFields(echo("/api/Echo"))},
        {"options without origin, file", "OPTIONS", "/", {}, "", R, {}, 11, 200, "file", home, homeFields},
        // Keep-alive and version
        {"http/1.0 keep-alive", "GET", "/", {}, "", R, {{"Connection", "keep-alive"}}, 10, 200, "file", home, {S, Html, Length(home.size()), "Connection: keep-alive"}},
        {"http/1.0 close", "GET", "/missing", {}, "", R, {}, 10, 404, "string", notFound("/missing"), TextFields(notFound("/missing"))},
        {"http/1.1 close", "GET", "/missing", {}, "", R, {{"Connection", "close"}}, 11, 404, "string", notFound("/missing"), {S, Html, "Connection: close", Length(notFound("/missing").size())}},
        {"preflight close", "OPTIONS", "/", "http://localhost", "localhost", R, {{"Connection", "close"}}, 11, 200, "string", "",
         {S, "Access-Control-Allow-Headers: ", "Access-Control-Allow-Origin: http://localhost", "Access-Control-Allow-Methods: POST, OPTIONS", "Access-Control-Max-Age: 86400", "Connection: close", Length(0)}},
        // Errors that escape an operation
        {"operation throws", "GET", "/api/Throw", {}, "", R, {}, 11, 500, "string", thrown, TextFields(thrown)},
        {"operation throws, keep-alive", "GET", "/api/Throw", {}, "", R, {{"Connection", "keep-alive"}}, 10, 500, "string", thrown, {S, Html, "Connection: keep-alive", Length(thrown.size())}},
        {"operation throws a non-exception", "GET", "/api/ThrowOther", {}, "", R, {}, 11, 500, "string", "An error occurred: 'unknown error'", TextFields("An error occurred: 'unknown error'")},
        // Host header (DNS rebinding)
        {"foreign host", "GET", "/", {}, "", R, {{"Host", "evil.example"}}, 11, 400, "string", badHost, TextFields(badHost)},
        {"foreign host, preflight", "OPTIONS", "/api/Echo", "http://localhost", "localhost", R, {{"Host", "evil.example:59001"}}, 11, 400, "string", badHost, TextFields(badHost)},
        {"foreign host, refused origin", "GET", "/", "http://localhost:8080", "", R, {{"Host", "evil.example"}}, 11, 400, "string", badHost, TextFields(badHost)},
        {"foreign host, bad method first", "PUT", "/", {}, "", R, {{"Host", "evil.example"}}, 11, 400, "string", badMethod, TextFields(badMethod)},
    };
}

// For version 11 and status 404 this gives "HTTP/1.1 404 Not Found\r\n"; obsolete_reason supplies
// the reason phrase Beast writes.
std::string StatusLine(const Case &c) {
    return "HTTP/" + std::to_string(c.version / 10) + "." + std::to_string(c.version % 10) + " " +
           std::to_string(c.status) + " " +
           std::string(http::obsolete_reason(static_cast<http::status>(c.status))) + "\r\n";
}

// Routes every row through a fresh router and compares the whole header block byte for byte, so
// the field order counts as well.
TEST(WebApplication, AnswersEveryRequestByTheTable) {
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> headers = c.headers;
        // Origin is added after the row's own headers, so a row never needs to list it twice.
        if (c.origin) headers.emplace_back("Origin", *c.origin);
        std::string docRoot = c.docRoot;
        // Only a docroot beginning with the marker is rewritten; the empty docroot rows keep "".
        if (docRoot.compare(0, 5, R) == 0) docRoot.replace(0, 5, Root().Path());

        const Recorded got = Route(MakeRequest(c.method, c.target, c.version, headers), c.corsRegex, docRoot);

        // Rebuilds what operator<< writes: the status line, each field with CRLF, then one empty
        // line.
        std::string expected = StatusLine(c);
        for (const auto &field : c.fields) expected += field + "\r\n";
        expected += "\r\n";
        EXPECT_EQ(got.calls, 1);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.header, expected);
        EXPECT_EQ(got.body, c.body);
    }
}

// A FIFO in DocRoot must not hold the I/O thread: open() of its read end waits for a writer.
// Should the router wait there, the test opens the write end itself after a bounded time, so
// that it fails instead of hanging.
TEST(WebApplication, AFifoIsAnsweredLikeAMissingFile) {
    // The .html name would get text/html if it were served, so a 404 shows the FIFO was refused.
    const std::string fifo = Root().Path() + "/pipe.html";
    // mkfifo fails if the name already exists, for instance when an earlier run stopped before
    // unlinking it.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    // Routes on another thread so that this one can still act if the router blocks.
    auto routed = std::async(std::launch::async,
                             [] { return Route(MakeRequest("GET", "/pipe.html", 11, {}), "", Root().Path()); });
    const bool answered = routed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!answered) {
        // A non-blocking open for writing succeeds only while a reader is waiting, that is, only
        // when the router is stuck in open(). That open returns at once, and the router's open
        // then returns too.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    // Waits for the router in every case, so the future never outlives the test.
    const Recorded got = routed.get();
    ::unlink(fifo.c_str());
    ASSERT_TRUE(answered) << "the router waited in open() for a writer";
    EXPECT_EQ(got.kind, "string");
    EXPECT_EQ(got.body, "The resource '/pipe.html' was not found.");
    // 22 is the length of "HTTP/1.1 404 Not Found", the status line without its CRLF.
    EXPECT_EQ(got.header.substr(0, 22), "HTTP/1.1 404 Not Found");
}

// A request is served when Host names a loopback address (any 127.x, [::1] or localhost in any
// case) or the listener's own IP. It is also served when Host matches the CORS list, where an
// empty Host passes only with "*". A host longer than 253 characters, port not counted, is
// refused. Names that only begin with an allowed one, such as "localhost.evil.example", are
// refused.
TEST(WebApplication, HostHeaderMustNameThisMachineOrAnAllowedSite) {
    struct HostCase {
        std::optional<std::string> host;
        std::string listenerIP;
        std::string corsRegex;
        bool served;
    };
    const HostCase cases[] = {
        {std::nullopt, "127.0.0.1", "", true},
        {"127.0.0.1:59001", "127.0.0.1", "", true},
        {"127.0.0.1", "127.0.0.1", "", true},
        {"127.5.6.7:80", "127.0.0.1", "", true},
        {"[::1]:59001", "127.0.0.1", "", true},
        {"[::1]", "::1", "", true},
        {"localhost:59001", "127.0.0.1", "", true},
        {"LocalHost", "127.0.0.1", "", true},
        {"10.1.2.3:59001", "10.1.2.3", "", true},
        {"[fd00::7]:59001", "fd00::7", "", true},
        {"10.1.2.3:59001", "127.0.0.1", "", false},
        {"128.0.0.1", "127.0.0.1", "", false},
        {"[::2]:59001", "127.0.0.1", "", false},
        {"my-host:59001", "127.0.0.1", "", false},
        {"my-host:59001", "127.0.0.1", "other, my-*", true},
        {"localhost.evil.example", "127.0.0.1", "", false},
        {"127.0.0.1.evil.example", "127.0.0.1", "", false},
        {"", "127.0.0.1", "", false},
        {"", "127.0.0.1", "*", true},
        {std::string(253, 'h') + ":59001", "127.0.0.1", "*", true},
        {std::string(254, 'h') + ":59001", "127.0.0.1", "*", false},
        {std::string(254, 'h'), "127.0.0.1", "x,*", false},
    };
    // A served request gets the echo of its target; a refused one gets the 400 text for a bad
    // Host.
    for (const HostCase &c : cases) {
        SCOPED_TRACE(c.host.value_or("(no Host)") + " listener " + c.listenerIP + " cors " + c.corsRegex);
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.host) headers.emplace_back("Host", *c.host);
        const Recorded got = Route(MakeRequest("GET", "/api/Echo", 11, headers), c.corsRegex, Root().Path(), c.listenerIP);
        EXPECT_EQ(got.body, c.served ? "target=/api/Echo" : "Illegal request-host");
    }
}

// WebSocket messages go through Execute's string form. Unknown names, a leading '?', other case
// and HTTP-only operations all give "9999".
TEST(WebApplication, WebSocketNamesReachTheirOperation) {
    const std::pair<std::string, std::string> cases[] = {
        // The operation gets the name and the parameters it reads, nothing else.
        {"Echo", "Echo:Echo?x="},
        {"Echo?x=1&y=2", "Echo:Echo?x=1"},
        {"Echo?y=2&x=a?b&x=3&x=4=5", "Echo:Echo?x=3"},
        {"echo", "9999"},
        {"", "9999"},
        {"?Echo", "9999"},
        {"Plain", "9999"},
        {"Plain?x=1", "9999"},
    };
    // A default configuration is enough here, since no HTTP checks apply to WebSocket names.
    TestApplication app(std::make_shared<GlobalConfigure>());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(*app.Execute(std::make_shared<const std::string>(c.first)), c.second);
    }
}

// The type comes from the text after the last dot of the last path part, in any case.
// "a.html.bak", "a." and names without a dot fall back to application/text, and a dot in "./web/"
// is not taken for an extension.
TEST(WebApplication, MimeTypeByExtensionInAnyCase) {
    const std::pair<const char *, const char *> cases[] = {
        {"a.htm", "text/html"}, {"a.HTML", "text/html"}, {"a.Php", "text/html"},
        {"a.css", "text/css"}, {"a.TXT", "text/plain"}, {"a.js", "application/javascript"},
        {"a.json", "application/json"}, {"a.xml", "application/xml"},
        {"a.swf", "application/x-shockwave-flash"}, {"a.flv", "video/x-flv"}, {"a.PNG", "image/png"},
        {"a.jpe", "image/jpeg"}, {"a.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"}, {"a.gif", "image/gif"},
        {"a.bmp", "image/bmp"}, {"a.ico", "image/vnd.microsoft.icon"}, {"a.tiff", "image/tiff"},
        {"a.TIF", "image/tiff"}, {"a.svg", "image/svg+xml"}, {"a.svgz", "image/svg+xml"},
        {"a.gz", "application/text"}, {"noext", "application/text"}, {"./web/noext", "application/text"},
        {"./web/a.html", "text/html"}, {"a.html.bak", "application/text"}, {"a.", "application/text"},
    };
    for (const auto &c : cases) EXPECT_EQ(WebApplication::GetMimeType(c.first), c.second) << c.first;
}

// At most one trailing slash of the base is dropped before the path is joined: "./web/" and
// "./web" give the same result, while "./web//" keeps one extra slash.
TEST(WebApplication, CatPathJoinsBaseAndPath) {
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"./web", "/a.html", "./web/a.html"},
        {"./web/", "/a.html", "./web/a.html"},
        {"./web//", "/a.html", "./web//a.html"},
        {"", "/a.html", "/a.html"},
        {"/", "/", "/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(WebApplication::CatPath(std::get<0>(c), std::get<1>(c)), std::get<2>(c)) << std::get<0>(c);
    }
}

TEST(WebApplication, OriginHostRule) {
    const std::pair<const char *, const char *> cases[] = {
        {"http://localhost:8080", "localhost"}, {"https://www.example.com/path", "www.example.com"},
        {"null", "null"}, {"http://[::1]:8080", "["}, {"", ""}, {"http://", ""},
        {"localhost:8080/x", "localhost"}, {"HTTP://LocalHost", "LocalHost"}, {"a://b://c", "b"},
    };
    for (const auto &c : cases) EXPECT_EQ(WebApplication::GetOriginHost(c.first), c.second) << c.first;
}

}  // namespace

// An operation marked as needing the card is handed over as a card call, whose answer is the
// one the operation would have given inline, HEAD and contained errors included; every other
// answer is made at once.
TEST(WebApplication, CardOperationsAreHandedOverWithTheSameAnswers) {
    // Each row pairs an inline operation with its card twin: a GET with a query, a HEAD, and an
    // operation that throws.
    struct LaterCase {
        const char *method;
        const char *inlineTarget;
        const char *cardTarget;
    };
    const LaterCase cases[] = {
        {"GET", "/api/Echo?x=1", "/api/CardEcho?x=1"},
        {"HEAD", "/api/Echo", "/api/CardEcho"},
        {"GET", "/api/Throw", "/api/CardThrow"},
    };
    for (const LaterCase &c : cases) {
        SCOPED_TRACE(c.cardTarget);
        // Both routes go through fresh routers; only the card one is expected to pass through
        // Later.
        const Recorded inlineAnswer = Route(MakeRequest(c.method, c.inlineTarget, 11, {}), "", Root().Path());
        const Recorded cardAnswer = Route(MakeRequest(c.method, c.cardTarget, 11, {}), "", Root().Path());
        EXPECT_EQ(inlineAnswer.later, 0);
        EXPECT_EQ(cardAnswer.later, 1);
        EXPECT_EQ(cardAnswer.calls, 1);
        EXPECT_EQ(cardAnswer.kind, inlineAnswer.kind);
        // The echo quotes its target, which is 4 bytes longer for the card entry.
        std::string header = inlineAnswer.header;
        std::string body = inlineAnswer.body;
        // Only echo answers quote their target; error pages from ThrowingAction are identical for
        // both entries.
        if (header.find("application/json") != std::string::npos) {
            const std::string length = "Content-Length: ";
            // The value sits between "Content-Length: " and the next CR; adding 4 to it accounts
            // for the "Card" in "/api/CardEcho".
            const auto at = header.find(length) + length.size();
            const auto end = header.find('\r', at);
            header.replace(at, end - at, std::to_string(std::stoul(header.substr(at, end - at)) + 4));
            // 9 is the length of "/api/Echo". A HEAD answer has an empty body and is skipped.
            if (!body.empty()) body.replace(body.find("/api/Echo"), 9, "/api/CardEcho");
        }
        EXPECT_EQ(cardAnswer.header, header);
        EXPECT_EQ(cardAnswer.body, body);
    }
    // Refusals and errors of the router never reach the card.
    EXPECT_EQ(Route(MakeRequest("PUT", "/api/CardEcho", 11, {}), "", Root().Path()).later, 0);
    // An Origin with an empty CORS list is refused with 401 before the operation is looked up, so
    // nothing is handed over.
    EXPECT_EQ(Route(MakeRequest("GET", "/api/CardEcho", 11, {{"Origin", "http://x"}}), "", Root().Path()).later, 0);

    // Prepare looks up a WebSocket name: with or without a query, only the exact "CardEcho" is
    // reported as a card operation.
    TestApplication app(std::make_shared<GlobalConfigure>());
    EXPECT_TRUE(app.Prepare("CardEcho").card);
    EXPECT_TRUE(app.Prepare("CardEcho?x=1").card);
    EXPECT_FALSE(app.Prepare("Echo").card);
    EXPECT_FALSE(app.Prepare("cardecho").card);
    EXPECT_FALSE(app.Prepare("?CardEcho").card);
}
