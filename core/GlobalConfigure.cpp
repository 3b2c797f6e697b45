/*
 * Sets the default of every setting, taking the back-end host from a build-time macro with a local
 * fallback. It keeps the allowed-site list as an immutable shared snapshot, replaced whole under a
 * mutex.
 */
#include "GlobalConfigure.h"

#include <utility>

#include "StringUtil.h"

#ifndef TAVOLU_SERVER_DOMAIN
// Used when the build supplies no host of its own.
#define TAVOLU_SERVER_DOMAIN "localhost"
#endif

GlobalConfigure::GlobalConfigure()
    : action_("console"),
      listenerIP_("127.0.0.1"),
      listenerPort_(59001),
      workPath_(),
      docRoot_("./web"),
      maxThreads_(15),
      corsList_(std::make_shared<const CorsList>()),
      enableFileLog_(false),
      enableConsoleLog_(false),
      logLevel_(6),
      logPath_(),
      logFilePattern_(),
      serverDomain_(TAVOLU_SERVER_DOMAIN),
      serverPort_(443),
      certFile_("ORVServerCert.crt"),
      privateKeyFile_("ORVServerCert.key"),
      enableSSL_(true),
      listenerSslPort_(59002),
      enableWebsocket_(true),
      listenerWebsocketPort_(7777),
      keyFile_() {}

const char *GlobalConfigure::DefaultServerDomain() { return TAVOLU_SERVER_DOMAIN; }

std::string GlobalConfigure::GetCorsRegex() const { return GetCorsList()->text; }

// Callers get their own reference to the current snapshot, which stays valid even if SetCorsRegex
// replaces it right after.
std::shared_ptr<const GlobalConfigure::CorsList> GlobalConfigure::GetCorsList() const {
    std::lock_guard<std::mutex> lock(corsMutex_);
    return corsList_;
}

// The split happens before the lock: readers wait only for a pointer to change hands.
void GlobalConfigure::SetCorsRegex(const std::string &v) {
    auto list = std::make_shared<const CorsList>(CorsList{v, SplitCorsRegex(v)});
    std::lock_guard<std::mutex> lock(corsMutex_);
    corsList_ = std::move(list);
}

// Empty text gives no patterns. "a,,b," gives "a", "" and "b", because the trailing comma stops
// the loop. A lone "," gives one empty pattern. Each piece loses surrounding tabs, line breaks and
// spaces.
std::vector<std::string> GlobalConfigure::SplitCorsRegex(const std::string &text) {
    static const std::string kTrimSet = "\t\n\v\f\r ";
    std::vector<std::string> patterns;
    if (text.empty()) return patterns;
    std::string::size_type start = 0;
    for (;;) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string pattern = text.substr(start, end - start);
        patterns.push_back(std::move(StringUtil::trim(pattern, kTrimSet)));
        if (end + 1 >= text.size()) break;
        start = end + 1;
    }
    return patterns;
}
