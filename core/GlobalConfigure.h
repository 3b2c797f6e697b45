#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The one settings object of the process. Every setting is written on the main thread before
// any other thread starts, except CorsRegex, which the allowed-site loader replaces while
// requests read it; that one value is published whole, as an immutable list, under a lock.
class GlobalConfigure {
public:
    GlobalConfigure();
    virtual ~GlobalConfigure() = default;

    const std::string &GetAction() const { return action_; }
    void SetAction(const std::string &v) { action_ = v; }
    const std::string &GetListenerIP() const { return listenerIP_; }
    void SetListenerIP(const std::string &v) { listenerIP_ = v; }
    uint16_t GetListenerPort() const { return listenerPort_; }
    void SetListenerPort(uint16_t v) { listenerPort_ = v; }
    const std::string &GetWorkPath() const { return workPath_; }
    void SetWorkPath(const std::string &v) { workPath_ = v; }
    const std::string &GetDocRoot() const { return docRoot_; }
    void SetDocRoot(const std::string &v) { docRoot_ = v; }
    int32_t GetMaxThreads() const { return maxThreads_; }
    void SetMaxThreads(int32_t v) { maxThreads_ = v; }
    // The allowed-site list: the text as set, and its wildcard patterns. A back-end may send a
    // list of a megabyte, so it is split once here and every request reads the same split.
    struct CorsList {
        std::string text;
        std::vector<std::string> patterns;
    };
    std::string GetCorsRegex() const;
    std::shared_ptr<const CorsList> GetCorsList() const;
    void SetCorsRegex(const std::string &v);
    // Comma-separated, each piece trimmed of white space; a trailing comma ends the list
    // without a further (empty) piece, while any other empty piece is a pattern of its own.
    static std::vector<std::string> SplitCorsRegex(const std::string &text);
    bool GetEnableFileLog() const { return enableFileLog_; }
    void SetEnableFileLog(bool v) { enableFileLog_ = v; }
    bool GetEnableConsoleLog() const { return enableConsoleLog_; }
    void SetEnableConsoleLog(bool v) { enableConsoleLog_ = v; }
    int32_t GetLogLevel() const { return logLevel_; }
    void SetLogLevel(int32_t v) { logLevel_ = v; }
    const std::string &GetLogPath() const { return logPath_; }
    void SetLogPath(const std::string &v) { logPath_ = v; }
    const std::string &GetLogFilePattern() const { return logFilePattern_; }
    void SetLogFilePattern(const std::string &v) { logFilePattern_ = v; }
    const std::string &GetServerDomain() const { return serverDomain_; }
    void SetServerDomain(const std::string &v) { serverDomain_ = v; }
    uint16_t GetServerPort() const { return serverPort_; }
    void SetServerPort(uint16_t v) { serverPort_ = v; }
    const std::string &GetCertFile() const { return certFile_; }
    void SetCertFile(const std::string &v) { certFile_ = v; }
    const std::string &GetPrivateKeyFile() const { return privateKeyFile_; }
    void SetPrivateKeyFile(const std::string &v) { privateKeyFile_ = v; }
    bool GetEnableSSL() const { return enableSSL_; }
    void SetEnableSSL(bool v) { enableSSL_ = v; }
    uint16_t GetListenerSslPort() const { return listenerSslPort_; }
    void SetListenerSslPort(uint16_t v) { listenerSslPort_ = v; }
    bool GetEnableWebsocket() const { return enableWebsocket_; }
    void SetEnableWebsocket(bool v) { enableWebsocket_ = v; }
    uint16_t GetListenerWebsocketPort() const { return listenerWebsocketPort_; }
    void SetListenerWebsocketPort(uint16_t v) { listenerWebsocketPort_ = v; }
    // A file that replaces the built-in run-time key tables; empty: keep the built-in ones.
    const std::string &GetKeyFile() const { return keyFile_; }
    void SetKeyFile(const std::string &v) { keyFile_ = v; }

    // The default back-end host, fixed when the service is built.
    static const char *DefaultServerDomain();

private:
    std::string action_;
    std::string listenerIP_;
    uint16_t listenerPort_;
    std::string workPath_;
    std::string docRoot_;
    int32_t maxThreads_;
    std::shared_ptr<const CorsList> corsList_;
    bool enableFileLog_;
    bool enableConsoleLog_;
    int32_t logLevel_;
    std::string logPath_;
    std::string logFilePattern_;
    std::string serverDomain_;
    uint16_t serverPort_;
    std::string certFile_;
    std::string privateKeyFile_;
    bool enableSSL_;
    uint16_t listenerSslPort_;
    bool enableWebsocket_;
    uint16_t listenerWebsocketPort_;
    std::string keyFile_;

    mutable std::mutex corsMutex_;
};
