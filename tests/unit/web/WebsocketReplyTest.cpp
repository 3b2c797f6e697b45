#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "GlobalConfigure.h"
#include "LogCapture.h"
#include "WebApplication.h"
#include "WebsocketReply.h"

namespace {

struct FailingAction final : WebApplication::Action {
    WebApplication::Response operator()(WebApplication::Request &) override { return {}; }
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string>) override {
        throw std::runtime_error("card pulled");
    }
};

struct FailingOtherAction final : WebApplication::Action {
    WebApplication::Response operator()(WebApplication::Request &) override { return {}; }
    std::shared_ptr<const std::string> operator()(std::shared_ptr<const std::string>) override { throw 42; }
};

class TestApplication : public WebApplication {
public:
    TestApplication() : WebApplication(std::make_shared<GlobalConfigure>()) {
        websocketActions_.emplace("Fail", std::make_shared<FailingAction>());
        websocketActions_.emplace("FailOther", std::make_shared<FailingOtherAction>());
    }
};

std::string Reply(WebApplication &app, bool configured, bool allowed, const std::string &message) {
    return *WebsocketReply(app, configured, allowed, std::make_shared<const std::string>(message));
}

}  // namespace

TEST(WebsocketReply, UpgradeDecisionThenRouter) {
    struct Case {
        bool configured;
        bool allowed;
        std::string message;
        std::string reply;
    };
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
    LogCapture log(3);
    TestApplication app;
    EXPECT_EQ(Reply(app, true, true, "Fail?Pwd=secret"), "9999");
    EXPECT_EQ(Reply(app, true, true, "FailOther"), "9999");
    // The same router goes on answering.
    EXPECT_EQ(Reply(app, true, true, "GetVersion"), "GetVersion:1001");
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << log.Text();
    EXPECT_NE(lines[0].find("warning|"), std::string::npos);
    EXPECT_NE(lines[0].find("|error:card pulled"), std::string::npos);
    EXPECT_NE(lines[1].find("|error:unknown"), std::string::npos);
}

TEST(WebsocketReply, LogsTheActionNameWithoutParameters) {
    LogCapture log(1);
    TestApplication app;
    Reply(app, true, true, "EnCrypt?Pwd=hunter2secret");
    Reply(app, true, false, "GetVersion?x=1");
    const std::string text = log.Text();
    EXPECT_EQ(text.find("hunter2secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("x=1"), std::string::npos) << text;
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0].substr(lines[0].rfind('|') + 1), "EnCrypt");
    EXPECT_EQ(lines[1].substr(lines[1].rfind('|') + 1), "GetVersion");
}

// A message without '?' is a name as a whole, up to 16 MiB from any web page: its log record
// holds a bounded piece of it, on one line of its own.
TEST(WebsocketReply, LoggedNameIsBoundedAndStaysOnItsLine) {
    struct Case {
        bool allowed;
        std::string message;
        std::string logged;
    };
    const std::string huge(1 << 20, 'n');
    const Case cases[] = {
        {false, "Get\n12:00:00.000000|warning|1|forged", "Get\\x0A12:00:00.000000|warning|1|forged"},
        {true, "Get\r\nVersion?x=\n1", "Get\\x0D\\x0AVersion"},
        {false, huge, std::string(64, 'n') + "...(1048576 bytes)"},
        {false, huge + "?Pwd=secret", std::string(64, 'n') + "...(1048576 bytes)"},
    };
    TestApplication app;
    for (const Case &c : cases) {
        LogCapture log(1);
        EXPECT_EQ(Reply(app, true, c.allowed, c.message), c.allowed ? "9999" : "4041");
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u) << log.Text().substr(0, 400);
        EXPECT_EQ(lines[0].substr(lines[0].find('|', lines[0].find('|') + 1) + 1), c.logged);
    }
}
