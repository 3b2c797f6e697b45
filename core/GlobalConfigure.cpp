#include "GlobalConfigure.h"

#ifndef TAVOLU_SERVER_DOMAIN
#define TAVOLU_SERVER_DOMAIN "localhost"
#endif

GlobalConfigure::GlobalConfigure()
    : action_("console"),
      listenerIP_("127.0.0.1"),
      listenerPort_(59001),
      workPath_(),
      docRoot_("./web"),
      maxThreads_(15),
      corsRegex_(),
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

std::string GlobalConfigure::GetCorsRegex() const {
    std::lock_guard<std::mutex> lock(corsMutex_);
    return corsRegex_;
}

void GlobalConfigure::SetCorsRegex(const std::string &v) {
    std::lock_guard<std::mutex> lock(corsMutex_);
    corsRegex_ = v;
}
