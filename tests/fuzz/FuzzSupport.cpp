/*
 * Harness helpers: abort on a broken promise, logging that formats and discards, router settings
 * over a temporary document folder, scripting of the fake PC/SC card, and request building. The
 * document folder is made once per process, shared by every later RouterSettings call and removed
 * by an exit handler.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include "FakeWinscard.h"
#include "GlobalConfigure.h"
#include "LogManager.h"

namespace fuzz {

namespace {

// Empty until the first RouterSettings call; non-empty means the folder exists and must be removed
// at exit.
std::string docRoot;

void RemoveDocRoot() {
    // The error_code overload keeps a failed removal at exit from throwing.
    std::error_code ec;
    if (!docRoot.empty()) std::filesystem::remove_all(docRoot, ec);
}

void WriteFile(const std::filesystem::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

}  // namespace

void Fail(const std::string &what) {
    std::fprintf(stderr, "fuzz harness: %s\n", what.c_str());
    std::abort();
}

void QuietLogs() {
    auto configure = std::make_shared<GlobalConfigure>();
    configure->SetEnableConsoleLog(false);
    configure->SetEnableFileLog(false);
    configure->SetLogLevel(0);
    LogManager::Init(configure);
    // A backend without streams: the front end still formats each record.
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    auto sink = boost::make_shared<Sink>();
    sink->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
    boost::log::core::get()->add_sink(sink);
}

std::shared_ptr<GlobalConfigure> RouterSettings() {
    if (docRoot.empty()) {
        // mkdtemp replaces the XXXXXX in place and creates the folder relative to the working
        // folder, hence the absolute() below.
        char name[] = "fuzz-docroot-XXXXXX";
        if (::mkdtemp(name) == nullptr) Fail("no document folder");
        docRoot = std::filesystem::absolute(name).string();
        // Registered once, since this block runs only while docRoot is empty.
        std::atexit(RemoveDocRoot);
        WriteFile(docRoot + "/index.html", "<html>tavolu</html>");
        WriteFile(docRoot + "/a.txt", "text");
        WriteFile(docRoot + "/empty.json", "");
        std::filesystem::create_directory(docRoot + "/sub");
        WriteFile(docRoot + "/sub/index.html", "<p>sub</p>");
    }
    auto configure = std::make_shared<GlobalConfigure>();
    configure->SetListenerIP("127.0.0.1");
    configure->SetDocRoot(docRoot);
    configure->SetCorsRegex("*.tavolu.test, localhost,127.0.0.?");
    return configure;
}

void Script(const CardScript &script) {
    ResetFake();
    FakeAccess f;
    // Two readers give "Reader 00" and "Reader 01"; ten or more give names like "Reader 010".
    for (int i = 0; i < script.readers; ++i) f->readers.push_back("Reader 0" + std::to_string(i));
    f->protocol = script.t0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    // Failures are set as the PC/SC error codes a real reader would return.
    if (script.connectFails) f->connectResult = SCARD_E_NO_SMARTCARD;
    if (script.transmitFails) f->transmitResult = SCARD_W_REMOVED_CARD;
    f->atr = script.atr;
    f->responses = script.responses;
}

WebApplication::Request MakeRequest(boost::beast::http::verb method, const std::string &target,
                                    const std::string &body) {
    // 11 is HTTP/1.1 in Beast's version encoding.
    WebApplication::Request request{method, target, 11};
    request.set(boost::beast::http::field::host, "127.0.0.1");
    request.body() = body;
    // Sets the body-length headers from the body, as a real client would.
    request.prepare_payload();
    return request;
}

}  // namespace fuzz
