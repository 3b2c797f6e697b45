/*
 * Checks the logging set-up through its output: the console line format and scope names, which
 * severities each level lets through, and the file sink's records of one JSON object per line with
 * transaction and action IDs. Each test sets LogManager up afresh and ends with a default set-up,
 * so the next test starts quiet.
 */
#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "GlobalConfigure.h"
#include "LogCapture.h"
#include "LogManager.h"

namespace logtest {

void Inner() {
    // LOG_TRACE_FUNCTION writes a trace record naming the function and makes that name the scope
    // of the later records in it; inside another traced function the name gets a "..." prefix.
    LOG_TRACE_FUNCTION();
    LOG_DEBUG << "inside";
}

struct Tracer {
    Tracer() {
        LOG_TRACE_FUNCTION();
        Inner();
        LOG_DEBUG << "after inner";
    }
};

void WriteOneOfEach() {
    LOG_SEV(trace) << "t";
    LOG_DEBUG << "d";
    LOG_SEV(info) << "i";
    LOG_WARNING << "w";
    LOG_ERROR << "e";
    LOG_SEV(fatal) << "f";
}

}  // namespace logtest

using namespace logtest;

TEST(LogManager, ConsoleLineFormat) {
    LogCapture capture(0);
    LOG_DEBUG << "a:" << 1 << ",b:" << "x";
    Tracer tracer;
    const std::string text = capture.Text();

    std::istringstream in(text);
    std::string line;
    std::vector<std::string> lines;
    const std::regex time(R"(^\d\d:\d\d:\d\d\.\d{6}\|)");
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_search(line, time)) << line;
        lines.push_back(line.substr(16));
    }
    const std::vector<std::string> want = {
        "debug||a:1,b:x",
        "trace|logtest::Tracer::Tracer|",
        "trace|...logtest::Inner|",
        "debug|...logtest::Inner|inside",
        "debug|logtest::Tracer::Tracer|after inner",
    };
    EXPECT_EQ(want, lines);
}

TEST(LogManager, LevelTable) {
    struct Case {
        int level;
        std::string passing;
    };
    // Severities rank from trace 0 to fatal 5, and a record passes when its rank is at least the
    // level: any level at or below 0 lets all six through, and 6 or above lets none through.
    const Case cases[] = {
        {-5, "tdiwef"}, {0, "tdiwef"}, {1, "diwef"}, {3, "wef"}, {5, "f"}, {6, ""}, {7, ""}, {1000, ""},
    };
    for (const Case &c : cases) {
        LogCapture capture(c.level);
        WriteOneOfEach();
        std::string got;
        // Each message is a single letter, so the last character of each line spells out which
        // severities passed.
        for (const auto &line : capture.Lines()) got += line.back();
        EXPECT_EQ(c.passing, got) << "LogLevel " << c.level;
    }
}

TEST(LogManager, WithoutConsoleSinkNothingIsFormattedOurWay) {
    // With the console sink off and level 6, nothing reaches standard output.
    LogCapture capture(6, false);
    LOG_ERROR << "never";
    EXPECT_EQ("", capture.Text());
}

TEST(LogManager, RecordsFromAnotherThreadShowNoScope) {
    LogCapture capture(0);
    // The worker thread runs no traced function, so its record has an empty scope.
    std::thread([] { LOG_DEBUG << "worker"; }).join();
    EXPECT_EQ(std::vector<std::string>{"debug||worker"}, capture.Lines());
}

TEST(LogManager, FileLogWritesOneJsonLinePerRecordInKeyOrder) {
    namespace fs = boost::filesystem;
    // Neither the log folder nor its sub folder exists yet; the file sink creates them, and the
    // whole unique folder is removed afterwards.
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("tavolu-log-%%%%%%%%") / "sub";
    auto configure = std::make_shared<GlobalConfigure>();
    configure->SetLogLevel(0);
    configure->SetEnableFileLog(true);
    configure->SetLogPath(dir.string());
    LogManager::Init(configure);
    LogManager::ResetLogFilePattern("test_%N.log");
    LogManager::NextTransactionID();
    LogManager::SetOrvActionID("act");
    LOG_DEBUG << "say \"hi\"\\\n\tnow";
    LogManager::ClearTransactionID();
    LOG_WARNING << "plain";
    // Turning file logging off takes effect at the next ResetLogFilePattern: that call's own trace
    // record still lands in test_0.log, but the warning after it does not.
    configure->SetEnableFileLog(false);
    LogManager::ResetLogFilePattern("unused_%N.log");
    LOG_WARNING << "not written";
    LogManager::Init(std::make_shared<GlobalConfigure>());

    std::ifstream in((dir / "test_0.log").string());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    fs::remove_all(dir.parent_path());

    // Keys come in a fixed order, the process ID is 0x followed by eight lower-case hex digits,
    // and the scope is empty for records outside a traced function.
    const std::regex record(
        R"re(^\{ "LogDateTime":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}", "LogLevel":"(\w+)", )re"
        R"re("ProcessID":"0x[0-9a-f]{8}", "Message":"(.*)", "TransactionID":"([-0-9a-f]*)", )re"
        R"re("OrvSystemID":"", "OrvActionID":"(\w*)", "Scope":"(.*)", "Daemon":"" \}$)re");
    std::vector<std::vector<std::string>> got;
    for (const auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, record)) << l;
        got.push_back({m[1], m[2], m[3], m[4], m[5]});
    }
    // Records in order: the traces of NextTransactionID and SetOrvActionID, the message, the trace
    // of ClearTransactionID, the plain warning, and the trace of the second set-up.
    ASSERT_EQ(6u, got.size());
    const std::vector<std::string> scopes = {"LogManager::NextTransactionID", "LogManager::SetOrvActionID", "",
                                             "LogManager::ClearTransactionID", "", "LogManager::ResetLogFilePattern"};
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(scopes[i], got[i][4]) << i;
    const auto &message = got[2];
    EXPECT_EQ("debug", message[0]);
    // Quotes, backslashes, newlines and tabs in the message are escaped as in JSON.
    EXPECT_EQ(R"(say \"hi\"\\\n\tnow)", message[1]);
    // A transaction ID is 36 characters long; the warning after ClearTransactionID carries neither
    // ID.
    EXPECT_EQ(36u, message[2].size());
    EXPECT_EQ("act", message[3]);
    const auto &plain = got[4];
    EXPECT_EQ("warning", plain[0]);
    EXPECT_EQ("plain", plain[1]);
    EXPECT_EQ("", plain[2]);
    EXPECT_EQ("", plain[3]);
}

TEST(LogManager, TransactionIdsAreVersion4Uuids) {
    namespace fs = boost::filesystem;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("tavolu-log-%%%%%%%%");
    auto configure = std::make_shared<GlobalConfigure>();
    // Level 1 drops the trace records of NextTransactionID, so only the two debug lines reach the
    // file, and a pattern without %N is used as the file name unchanged.
    configure->SetLogLevel(1);
    configure->SetEnableFileLog(true);
    configure->SetLogPath(dir.string());
    LogManager::Init(configure);
    LogManager::ResetLogFilePattern("id.log");
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        LogManager::NextTransactionID();
        LOG_DEBUG << "x";
    }
    LogManager::Init(std::make_shared<GlobalConfigure>());
    std::ifstream in((dir / "id.log").string());
    std::string line;
    // Version 4 UUIDs have 4 as the first digit of the third group, and 8, 9, a or b as the first
    // digit of the fourth.
    const std::regex id(R"re("TransactionID":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")re");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, id)) << line;
        ids.push_back(m[1]);
    }
    fs::remove_all(dir);
    ASSERT_EQ(2u, ids.size());
    EXPECT_NE(ids[0], ids[1]);
}

TEST(LogManager, UnwritableFileLogDropsRecords) {
    auto configure = std::make_shared<GlobalConfigure>();
    configure->SetLogLevel(1);
    configure->SetEnableFileLog(true);
    // No folder can be created under /proc, so the file sink cannot open; the record is dropped
    // without an exception.
    configure->SetLogPath("/proc/no-such-folder");
    LogManager::Init(configure);
    LogManager::ResetLogFilePattern("x.log");
    EXPECT_NO_THROW(LOG_ERROR << "dropped");
    LogManager::Init(std::make_shared<GlobalConfigure>());
}
