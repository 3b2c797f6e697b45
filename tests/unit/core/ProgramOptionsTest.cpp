/*
 * Checks how ProgramOptions::LoadConfigure turns a command line into a GlobalConfigure in three
 * ways: the values a fresh configuration starts with, a table of accepted command lines with the
 * settings each must produce, and a list of command lines that must throw a boost::program_options
 * error. Each table row starts from a default GlobalConfigure and applies only its expected
 * changes through setters. The result is then compared getter by getter with what parsing
 * returned, so a new option needs a line in ExpectSame as well as a row.
 */
#include <functional>
#include <string>
#include <vector>

#include <boost/program_options/errors.hpp>
#include <gtest/gtest.h>

#include "GlobalConfigure.h"
#include "ProgramOptions.h"

namespace {

// Builds argv with the program name "tavolu" in front, as a real launch would have it, and passes
// argc as the number of pointers; the pointers stay valid because args outlives the LoadConfigure
// call.
std::shared_ptr<GlobalConfigure> Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tavolu");
    std::vector<const char *> argv;
    for (const auto &a : args) argv.push_back(a.c_str());
    return ProgramOptions::LoadConfigure(static_cast<int>(argv.size()), argv.data());
}

// SCOPED_TRACE tags every failing comparison with the row name, since one test runs all the rows
// through this function.
void ExpectSame(const GlobalConfigure &want, const GlobalConfigure &got, const std::string &name) {
    SCOPED_TRACE(name);
    EXPECT_EQ(want.GetAction(), got.GetAction());
    EXPECT_EQ(want.GetListenerIP(), got.GetListenerIP());
    EXPECT_EQ(want.GetListenerPort(), got.GetListenerPort());
    EXPECT_EQ(want.GetWorkPath(), got.GetWorkPath());
    EXPECT_EQ(want.GetDocRoot(), got.GetDocRoot());
    EXPECT_EQ(want.GetMaxThreads(), got.GetMaxThreads());
    EXPECT_EQ(want.GetCorsRegex(), got.GetCorsRegex());
    EXPECT_EQ(want.GetEnableFileLog(), got.GetEnableFileLog());
    EXPECT_EQ(want.GetEnableConsoleLog(), got.GetEnableConsoleLog());
    EXPECT_EQ(want.GetLogLevel(), got.GetLogLevel());
    EXPECT_EQ(want.GetLogPath(), got.GetLogPath());
    EXPECT_EQ(want.GetLogFilePattern(), got.GetLogFilePattern());
    EXPECT_EQ(want.GetServerDomain(), got.GetServerDomain());
    EXPECT_EQ(want.GetServerPort(), got.GetServerPort());
    EXPECT_EQ(want.GetCertFile(), got.GetCertFile());
    EXPECT_EQ(want.GetPrivateKeyFile(), got.GetPrivateKeyFile());
    EXPECT_EQ(want.GetEnableSSL(), got.GetEnableSSL());
    EXPECT_EQ(want.GetListenerSslPort(), got.GetListenerSslPort());
    EXPECT_EQ(want.GetEnableWebsocket(), got.GetEnableWebsocket());
    EXPECT_EQ(want.GetListenerWebsocketPort(), got.GetListenerWebsocketPort());
    EXPECT_EQ(want.GetKeyFile(), got.GetKeyFile());
}

// A table row: the words that follow the program name, and a function that turns a default
// GlobalConfigure into the expected one.
struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(GlobalConfigure &)> expect;  // changes from the defaults
};

}  // namespace

// Pins what a configuration holds before any option is applied; the table rows rely on these
// values, since each lists only what differs from them.
TEST(ProgramOptions, DefaultsAreTheDocumentedOnes) {
    GlobalConfigure c;
    EXPECT_EQ("console", c.GetAction());
    EXPECT_EQ("127.0.0.1", c.GetListenerIP());
    EXPECT_EQ(59001, c.GetListenerPort());
    EXPECT_EQ("", c.GetWorkPath());
    EXPECT_EQ("./web", c.GetDocRoot());
    EXPECT_EQ(15, c.GetMaxThreads());
    EXPECT_EQ("", c.GetCorsRegex());
    EXPECT_FALSE(c.GetEnableFileLog());
    EXPECT_FALSE(c.GetEnableConsoleLog());
    EXPECT_EQ(6, c.GetLogLevel());
    EXPECT_EQ("", c.GetLogPath());
    EXPECT_EQ("", c.GetLogFilePattern());
    EXPECT_EQ(GlobalConfigure::DefaultServerDomain(), c.GetServerDomain());
    EXPECT_EQ(443, c.GetServerPort());
    EXPECT_EQ("ORVServerCert.crt", c.GetCertFile());
    EXPECT_EQ("ORVServerCert.key", c.GetPrivateKeyFile());
    EXPECT_TRUE(c.GetEnableSSL());
    EXPECT_EQ(59002, c.GetListenerSslPort());
    EXPECT_TRUE(c.GetEnableWebsocket());
    EXPECT_EQ(7777, c.GetListenerWebsocketPort());
    EXPECT_EQ("", c.GetKeyFile());
}

TEST(ProgramOptions, CommandLineTable) {
    // Builds an expectation that changes only the action; for example, action("kill") turns the
    // default "console" into "kill".
    auto action = [](const char *a) { return [a](GlobalConfigure &c) { c.SetAction(a); }; };
    const Case cases[] = {
        {"no arguments", {}, [](GlobalConfigure &) {}},
        {"kill switch", {"--kill"}, action("kill")},
        {"install wins over kill", {"--kill", "--install"}, action("install")},
        {"status wins over kill", {"--kill", "--status"}, action("status")},
        {"service wins over status", {"--status", "--service"}, action("service")},
        {"uninstall, start, stop order", {"--stop", "--start", "--uninstall"}, action("uninstall")},
        {"start before stop", {"--stop", "--start"}, action("start")},
        {"switch beats action text", {"--action", "kill", "--stop"}, action("stop")},
        {"console switch with action kill", {"--console", "--action", "kill"}, action("kill")},
        {"console switch alone", {"--console"}, action("console")},
        {"action url kill/", {"--action", "tavolu://kill/"}, action("kill")},
        {"action url kill", {"--action=tavolu://kill"}, action("kill")},
        {"action kill", {"--action", "kill"}, action("kill")},
        {"action url console/", {"--action", "tavolu://console/"}, action("console")},
        {"action url console", {"--action", "tavolu://console"}, action("console")},
        {"action console", {"--action", "console"}, action("console")},
        {"action upper-case KILL", {"--action", "KILL"}, action("console")},
        {"action kill with two slashes", {"--action", "tavolu://kill//"}, action("console")},
        {"action stop is not the stop switch", {"--action", "stop"}, action("console")},
        {"bare word ignored", {"kill"}, action("console")},
        {"PrivateFileKey spelling", {"--PrivateFileKey", "k.pem"},
         [](GlobalConfigure &c) { c.SetPrivateKeyFile("k.pem"); }},
        {"ports", {"--ListenerPort", "8080", "--ListenerSslPort=0", "--ListenerWebsocketPort", "65535",
                   "--ServerPort", "1"},
         [](GlobalConfigure &c) {
             // Both ends of the port range, 0 and 65535, must be accepted.
             c.SetListenerPort(8080);
             c.SetListenerSslPort(0);
             c.SetListenerWebsocketPort(65535);
             c.SetServerPort(1);
         }},
        {"bool words", {"--EnableSSL", "false", "--EnableWebsocket", "0", "--EnableConsoleLog", "yes",
                        "--EnableFileLog=on"},
         [](GlobalConfigure &c) {
             c.SetEnableSSL(false);
             c.SetEnableWebsocket(false);
             c.SetEnableConsoleLog(true);
             c.SetEnableFileLog(true);
         }},
        {"bool words off/no", {"--EnableSSL", "off", "--EnableWebsocket", "no"},
         [](GlobalConfigure &c) {
             c.SetEnableSSL(false);
             c.SetEnableWebsocket(false);
         }},
        {"unambiguous prefixes", {"--kil", "--MaxT", "4", "--Cors", "a.com", "--DocR=/srv", "--ListenerI", "::1"},
         [](GlobalConfigure &c) {
             c.SetAction("kill");
             c.SetMaxThreads(4);
             c.SetCorsRegex("a.com");
             c.SetDocRoot("/srv");
             c.SetListenerIP("::1");
         }},
        {"texts and numbers stored unchanged",
         {"--CorsRegex", " *.a.com , b.org ", "--MaxThreads", "1", "--LogLevel", "-3", "--WorkPath", "/w",
          "--LogPath", "/l", "--LogFilePattern", "p_%N.log", "--ServerDomain", "s.example", "--CertFile", "c.crt"},
         [](GlobalConfigure &c) {
             c.SetCorsRegex(" *.a.com , b.org ");
             c.SetMaxThreads(1);
             c.SetLogLevel(-3);
             c.SetWorkPath("/w");
             c.SetLogPath("/l");
             c.SetLogFilePattern("p_%N.log");
             c.SetServerDomain("s.example");
             c.SetCertFile("c.crt");
         }},
        {"key file", {"--KeyFile", "keys.txt"}, [](GlobalConfigure &c) { c.SetKeyFile("keys.txt"); }},
        {"most threads", {"--MaxThreads", "1024"}, [](GlobalConfigure &c) { c.SetMaxThreads(1024); }},
    };
    // Each row builds its own expected configuration, so one row's setters never leak into the
    // next; ASSERT_NO_THROW ends the test at the first row that throws, since there is no result
    // to compare.
    for (const Case &c : cases) {
        GlobalConfigure want;
        c.expect(want);
        std::shared_ptr<GlobalConfigure> got;
        ASSERT_NO_THROW(got = Parse(c.args)) << c.name;
        ExpectSame(want, *got, c.name);
    }
}

TEST(ProgramOptions, CommandLineErrors) {
    // The rows are ports outside 0..65535, not numeric or empty; --PrivateKeyFile, since the
    // accepted spelling is --PrivateFileKey; MaxThreads outside 1..1024 or written with a sign;
    // 4294967297, which is 2^32 + 1 and would become 1 if narrowed to 32 bits; an unknown bool
    // word; a value given to the --kill switch; an option missing its value; a prefix shared by
    // several Listener options; and an unknown short option.
    const std::vector<std::vector<std::string>> cases = {
        {"--ListenerPort", "70000"},
        {"--ListenerPort=-1"},
        {"--ListenerSslPort", "-1"},
        {"--ServerPort", "65536"},
        {"--ListenerWebsocketPort", "12ab"},
        {"--ListenerPort", ""},
        {"--PrivateKeyFile", "k.pem"},
        {"--MaxThreads", "many"},
        {"--MaxThreads", "0"},
        {"--MaxThreads=-2147483648"},
        {"--MaxThreads", "1025"},
        {"--MaxThreads", "4294967297"},
        {"--MaxThreads", "+4"},
        {"--EnableSSL", "maybe"},
        {"--kill=1"},
        {"--ListenerPort"},
        {"--Listener", "1"},
        {"-x"},
    };
    for (const auto &args : cases) {
        // args[0] names the failing row; no row is empty, so the index is in range.
        EXPECT_THROW(Parse(args), boost::program_options::error) << args[0];
    }
}
