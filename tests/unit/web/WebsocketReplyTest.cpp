/*
 * Tests the WebSocket answer path: WebsocketRefusal answers an upgrade that is not configured or
 * not allowed, and WebsocketPrepare with WebsocketReply routes a message to its action by the name
 * before '?'. A TestApplication adds actions that fail either while a call is prepared or while it
 * runs. Each such failure must answer "9999" and log one warning line that leaves the message's
 * parameters out, and the router must go on answering afterwards. WebsocketName must log the same
 * bounded, escaped name on its own line, however the message is split into pieces.
 */
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "GlobalConfigure.h"
#include "LogCapture.h"
#include "StringUtil.h"
#include "WebApplication.h"
#include "WebsocketReply.h"

namespace {

// The HTTP overload answers with an empty response, and the string overload throws a
// std::exception. The warning line is expected to carry that exception's what() text.
struct FailingAction final : WebApplication::Action {
    WebApplication::Response operator()(WebApplication::Request &) override { return {}; }
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string>) override {
        throw std::runtime_error("card pulled");
    }
};

// Throws an int, not a std::exception, so the expected warning carries "unknown" instead of a
// message.
struct FailingOtherAction final : WebApplication::Action {
    WebApplication::Response operator()(WebApplication::Request &) override { return {}; }
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string>) override { throw 42; }
};

// Fails while the call is prepared rather than while it runs. The test shows that WebsocketPrepare
// then returns no card, and the warning names std::bad_alloc.
struct UnpreparedAction final : WebApplication::Action {
    WebApplication::Response operator()(WebApplication::Request &) override { return {}; }
    std::string WebsocketParameters(std::string_view) const override { throw std::bad_alloc(); }
};

class TestApplication : public WebApplication {
public:
    TestApplication() : WebApplication(std::make_shared<GlobalConfigure>()) {
        websocketActions_.emplace("Fail", std::make_shared<FailingAction>());
        websocketActions_.emplace("FailOther", std::make_shared<FailingOtherAction>());
        websocketActions_.emplace("Unprepared", ActionEntry{std::make_shared<UnpreparedAction>(), true});
    }
};

// What the session answers a whole message with.
std::string Reply(WebApplication &app, bool configured, bool allowed, const std::string &message) {
    // When a refusal is due, only `configured` picks its code, as the cases show. A configured but
    // not allowed upgrade gets "4041", and an unconfigured one gets "4021" whether or not it is
    // allowed.
    if (!configured || !allowed) return *WebsocketRefusal(configured);
    return *WebsocketReply(WebsocketPrepare(app, message));
}

}  // namespace

TEST(WebsocketReply, UpgradeDecisionThenRouter) {
    struct Case {
        bool configured;
        bool allowed;
        std::string message;
        std::string reply;
    };
    // The name is matched case-sensitively, so "getversion" and the empty message both get "9999".
    // Parameters after '?' do not change the GetVersion reply.
    const Case cases[] = {
        {true, true, "GetVersion", "GetVersion:1001"},
        {true, true, "GetVersion?x=1", "GetVersion:1001"},
        {true, true, "getversion", "9999"},
        {true, true, "", "9999"},
        {true, false, "GetVersion", "4041"},
        {true, false, "", "4041"},
        {false, false, "GetVersion", "4021"},
        {false, true, "GetVersion", "4021"},
    };
    LogCapture quiet(6);
    TestApplication app;
    for (const Case &c : cases) {
        EXPECT_EQ(Reply(app, c.configured, c.allowed, c.message), c.reply)
            << c.configured << c.allowed << " '" << c.message << "'";
    }
}

TEST(WebsocketReply, FailingOperationAnswers9999WithAWarning) {
    // Exactly three lines are expected, one for each failing call, in call order. The GetVersion
    // call that follows adds none under this capture.
    LogCapture log(3);
    TestApplication app;
    EXPECT_EQ(Reply(app, true, true, "Fail?Pwd=secret"), "9999");
    EXPECT_EQ(Reply(app, true, true, "FailOther"), "9999");
    // A call that cannot be made is answered at once.
    const auto unprepared = WebsocketPrepare(app, "Unprepared?Pwd=secret");
    EXPECT_FALSE(unprepared.card);
    EXPECT_EQ(*WebsocketReply(unprepared), "9999");
    // The same router goes on answering.
    EXPECT_EQ(Reply(app, true, true, "GetVersion"), "GetVersion:1001");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u) << log.Text();
    EXPECT_NE(lines[0].find("warning|"), std::string::npos);
    EXPECT_NE(lines[0].find("|error:card pulled"), std::string::npos);
    EXPECT_NE(lines[1].find("|error:unknown"), std::string::npos);
    EXPECT_NE(lines[2].find("|error:std::bad_alloc"), std::string::npos);
    // The "secret" password parameter of two of the messages must never reach the log.
    EXPECT_EQ(log.Text().find("secret"), std::string::npos);
}

// The name's record is the same however the message arrives in pieces, and is that of the whole
// message: the name without parameters (they carry passwords), a bounded piece of it with its
// length (a message without '?' is a name as a whole, up to 16 MiB from any web page), and on
// one line of its own.
TEST(WebsocketName, LoggedNameIsTheSameInAnyPiecesAndStaysOnItsLine) {
    struct Case {
        std::string message;
        std::string logged;
    };
    const std::string huge(1 << 20, 'n');
    // 63 bytes followed by a three-byte UTF-8 character, 66 bytes in all. A cut at 64 bytes would
    // split the character, so only the 63 'n' are kept and the full length is appended.
    const std::string wide = std::string(63, 'n') + "\xe7\x8e\x8b";
    const Case cases[] = {
        {"EnCrypt?Pwd=hunter2secret", "EnCrypt"},
        {"GetVersion?x=1?y", "GetVersion"},
        {"GetVersion", "GetVersion"},
        {"", ""},
        {"?GetVersion", ""},
        {"Get\n12:00:00.000000|warning|1|forged", "Get\\x0A12:00:00.000000|warning|1|forged"},
        {"Get\r\nVersion?x=\n1", "Get\\x0D\\x0AVersion"},
        {std::string(64, 'n'), std::string(64, 'n')},
        {std::string(65, 'n'), std::string(64, 'n') + "...(65 bytes)"},
        // A cut never splits a character, also when the piece that ends it comes later.
        {wide + "?x", std::string(63, 'n') + "...(66 bytes)"},
        {huge, std::string(64, 'n') + "...(1048576 bytes)"},
        {huge + "?Pwd=secret", std::string(64, 'n') + "...(1048576 bytes)"},
    };
    for (const Case &c : cases) {
        // The last size, one more than the message, feeds the whole message in a single Add. An
        // empty message gets no Add at all.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{16384},
                                        c.message.size() + 1}) {
            SCOPED_TRACE(c.message.substr(0, 80) + " in pieces of " + std::to_string(piece));
            LogCapture log(1);
            WebsocketName name;
            for (std::size_t at = 0; at < c.message.size(); at += piece) name.Add(std::string_view(c.message).substr(at, piece));
            name.Log();
            const auto lines = log.Lines();
            ASSERT_EQ(lines.size(), 1u) << log.Text().substr(0, 400);
            // Takes everything after the second '|', which is the record's text once the fields in
            // front of it are skipped.
            EXPECT_EQ(lines[0].substr(lines[0].find('|', lines[0].find('|') + 1) + 1), c.logged);
            // The one-shot log_piece of the name, cut at the first '?' (or the whole message if
            // there is none), must equal what the pieces built up to.
            EXPECT_EQ(StringUtil::log_piece(std::string_view(c.message).substr(0, c.message.find('?'))), c.logged);
        }
    }
    // A record starts the next message afresh.
    LogCapture log(1);
    WebsocketName name;
    name.Add("EnCrypt?Pwd=1");
    name.Log();
    // Log must have reset the name. Otherwise "GetVersion" would be appended to the previous
    // "EnCrypt".
    name.Add("GetVersion");
    name.Log();
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(lines[1].rfind('|') + 1), "GetVersion");
}
